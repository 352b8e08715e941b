#!/usr/bin/env python3
"""Draws the ratios of a fit_bench summary (--fit_csv) as a PNG bar chart.

Standard library only (matplotlib is not assumed): a small raster canvas, a
5x7 bitmap font and a PNG encoder over zlib.

usage: plot.py summary.csv out.png
"""
import csv
import struct
import sys
import zlib

# 5x7 glyphs, one string of 5 characters per row; '#' is ink.
FONT = {
    "A": [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "B": ["#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "],
    "C": [" ####", "#    ", "#    ", "#    ", "#    ", "#    ", " ####"],
    "D": ["#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "],
    "E": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    "F": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "],
    "G": [" ####", "#    ", "#    ", "#  ##", "#   #", "#   #", " ### "],
    "H": ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "I": [" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "J": ["  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "],
    "K": ["#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"],
    "L": ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    "M": ["#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"],
    "N": ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    "O": [" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "P": ["#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "],
    "Q": [" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"],
    "R": ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    "S": [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    "U": ["#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "V": ["#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "],
    "W": ["#   #", "#   #", "#   #", "# # #", "# # #", "## ##", "#   #"],
    "X": ["#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"],
    "Y": ["#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "],
    "Z": ["#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"],
    "0": [" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "],
    "1": ["  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "2": [" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"],
    "3": ["#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "],
    "4": ["   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "],
    "5": ["#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "],
    "6": ["  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "],
    "7": ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
    "8": [" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "],
    "9": [" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "],
    "/": ["    #", "    #", "   # ", "  #  ", " #   ", "#    ", "#    "],
    ".": ["     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "],
    ":": ["     ", " ##  ", " ##  ", "     ", " ##  ", " ##  ", "     "],
    "-": ["     ", "     ", "     ", "#####", "     ", "     ", "     "],
    "(": ["   # ", "  #  ", " #   ", " #   ", " #   ", "  #  ", "   # "],
    ")": [" #   ", "  #  ", "   # ", "   # ", "   # ", "  #  ", " #   "],
    "=": ["     ", "     ", "#####", "     ", "#####", "     ", "     "],
    "<": ["   # ", "  #  ", " #   ", "#    ", " #   ", "  #  ", "   # "],
    ">": [" #   ", "  #  ", "   # ", "    #", "   # ", "  #  ", " #   "],
    ",": ["     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "],
    " ": ["     "] * 7,
}

WHITE, BLACK, GREY = (255, 255, 255), (0, 0, 0), (200, 200, 200)
RED, BLUE, ORANGE, GREEN = (200, 30, 30), (50, 100, 200), (240, 150, 40), (60, 160, 80)
SLATE = (110, 110, 130)


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = bytearray(WHITE * (width * height))

    def rect(self, x0, y0, x1, y1, colour):
        x0, x1 = max(0, int(x0)), min(self.width, int(x1))
        y0, y1 = max(0, int(y0)), min(self.height, int(y1))
        row = bytes(colour) * max(0, x1 - x0)
        for y in range(y0, y1):
            start = (y * self.width + x0) * 3
            self.pixels[start:start + len(row)] = row

    def text(self, x, y, string, colour=BLACK, scale=2):
        for ch in string.upper():
            glyph = FONT.get(ch, FONT[" "])
            for gy, line in enumerate(glyph):
                for gx, ink in enumerate(line):
                    if ink == "#":
                        self.rect(x + gx * scale, y + gy * scale, x + (gx + 1) * scale,
                                  y + (gy + 1) * scale, colour)
            x += 6 * scale

    def png(self):
        raw = b"".join(b"\0" + bytes(self.pixels[y * self.width * 3:(y + 1) * self.width * 3])
                       for y in range(self.height))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def text_width(string, scale=2):
    return len(string) * 6 * scale


def panel(canvas, x0, y0, width, rows, series, top, target, title, target_label):
    """Horizontal bars: rows of (label, [values]), one colour per series."""
    label_width = 150
    bar_height, gap = 10, 10
    plot_x0, plot_x1 = x0 + label_width, x0 + width - 10
    row_height = bar_height * len(series) + gap
    canvas.text(x0, y0, title)
    y = y0 + 30
    plot_y0 = y
    scale_x = (plot_x1 - plot_x0) / top
    for tick in [i * 0.2 for i in range(int(top / 0.2) + 1)]:
        tx = plot_x0 + tick * scale_x
        canvas.rect(tx, plot_y0, tx + 1, plot_y0 + row_height * len(rows), GREY)
    for label, values in rows:
        canvas.text(x0, y + (row_height - gap) // 2 - 7, label)
        for i, value in enumerate(values):
            if value > 0:
                by = y + i * bar_height
                end = plot_x0 + min(value, top) * scale_x
                canvas.rect(plot_x0, by, end, by + bar_height - 1, series[i][1])
                # The value itself, so that a bar cut at the axis end still tells.
                text = "%.2f" % value
                tx = end + 4 if end + 4 + text_width(text, 1) < plot_x1 else end - text_width(text, 1) - 4
                canvas.text(tx, by + 1, text, BLACK, 1)
        y += row_height
    plot_y1 = y
    canvas.rect(plot_x0, plot_y0, plot_x0 + 1, plot_y1, BLACK)
    canvas.rect(plot_x0, plot_y1, plot_x1, plot_y1 + 1, BLACK)
    for tick in [i * 0.4 for i in range(int(top / 0.4 + 1e-9) + 1)]:
        tx = plot_x0 + tick * scale_x
        text = "%.1f" % tick
        canvas.text(tx - text_width(text) // 2, plot_y1 + 6, text)
    tx = plot_x0 + target * scale_x
    for dy in range(plot_y0, plot_y1, 8):
        canvas.rect(tx - 1, dy, tx + 1, dy + 5, RED)
    canvas.text(tx + 4, plot_y0 - 16, target_label, RED)
    ly = plot_y1 + 30
    lx = plot_x0
    for name, colour in series:
        canvas.rect(lx, ly, lx + 14, ly + 14, colour)
        canvas.text(lx + 20, ly, name)
        lx += 40 + text_width(name)
    return ly + 20


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        data = list(csv.DictReader(f))
    # Rows of the read-ahead benchmarks alone (slow storage, costly decodes)
    # have no decode ratios.
    decode_rows = [(r["case"], [float(r["decode_mmap0"]), float(r["decode_mmap1"])]) for r in data
                   if float(r["decode_mmap0"]) > 0 or float(r["decode_mmap1"]) > 0]
    # Summaries written before the floor column have no such field.
    ra_rows = [(r["case"], [float(r["readahead_ratio"]), float(r.get("readahead_floor") or 0)])
               for r in data]
    # Axes end at 2.0: the targets lie near 1, and a bar beyond is cut there
    # and labelled with its value.
    top_decode = top_ra = 2.0

    height = 20 + 30 + len(data) * 30 + 80
    canvas = Canvas(1400, height)
    panel(canvas, 20, 20, 760, decode_rows, [("MMAP OFF", BLUE), ("MMAP ON", ORANGE)],
          top_decode, 0.8, "DECODE / BASELINE THROUGHPUT", "0.8")
    panel(canvas, 820, 20, 560, ra_rows, [("READ-AHEAD ON / OFF", GREEN), ("FLOOR", SLATE)],
          top_ra, 0.6,
          "READ-AHEAD WALL TIME ON / OFF", "0.6")
    with open(sys.argv[2], "wb") as f:
        f.write(canvas.png())


if __name__ == "__main__":
    main()
