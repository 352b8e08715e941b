#!/usr/bin/env python3
"""Python's faulthandler, enabled before GDAL loads the LIBFIT driver or after
it, leaves the driver's SIGBUS guard in charge of the plug-in's mapped views.
A file opened with USE_MEMMAP=YES shrinks to a quarter, then eight threads
read every band of it: the reads of what the file still holds give its
pixels, every other read fails with "FILE changed while it was read", and
the process goes on.

usage: faulthandler_test.py  (GDAL_DRIVER_PATH names the driver's folder)
"""
import os
import subprocess
import sys
import tempfile
import threading

os.environ["GDAL_SKIP"] = "FIT"

WIDTH, HEIGHT, BANDS, TILE, THREADS = 512, 4096, 3, 128, 8


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def pattern(numpy, band):
    rows, columns = numpy.mgrid[0:HEIGHT, 0:WIDTH]
    return ((rows * 7 + columns * 3 + band * 41) % 251).astype(numpy.uint8)


def write_fit(gdal, numpy, path):
    source = gdal.GetDriverByName("MEM").Create("", WIDTH, HEIGHT, BANDS, gdal.GDT_Byte)
    for band in range(BANDS):
        source.GetRasterBand(band + 1).WriteArray(pattern(numpy, band))
    options = ["INTERLEAVE=BIP", "BLOCKXSIZE=%d" % TILE, "BLOCKYSIZE=%d" % TILE]
    if gdal.GetDriverByName("LIBFIT").CreateCopy(path, source, options=options) is None:
        fail("cannot write " + path)


def child(when, folder):
    """Reads the shrunk file; faulthandler enabled before GDAL or after the open."""
    import faulthandler

    if when == "before":
        faulthandler.enable()
    import numpy
    from osgeo import gdal

    path = os.path.join(folder, "shrinks.fit")
    write_fit(gdal, numpy, path)
    dataset = gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_READONLY, allowed_drivers=["LIBFIT"],
                          open_options=["USE_MEMMAP=YES"])
    if dataset is None:
        fail("cannot open " + path)
    if when == "after":
        faulthandler.enable()
    # Cut at a page: past the end of a file, the rest of its last page reads as
    # zeros through a mapping, with no fault that could tell.
    kept = os.path.getsize(path) // 4 // 4096 * 4096
    os.truncate(path, kept)
    # Each band makes its block cache at its first read: one pixel each first,
    # so that the threads do not race GDAL to make it.
    for band in range(BANDS):
        dataset.GetRasterBand(band + 1).ReadAsArray(0, 0, 1, 1)

    expected = [pattern(numpy, band) for band in range(BANDS)]
    lock = threading.Lock()
    tally = {"exact": 0, "wrong": 0, "changed": 0, "other": []}

    def reader(t):
        messages = []
        gdal.PushErrorHandler(lambda _, __, message: messages.append(message))
        # Each thread its own rows of blocks: GDAL does not guard one block
        # that two threads want at once.
        for y in range(t * HEIGHT // THREADS, (t + 1) * HEIGHT // THREADS, TILE):
            for band in range(BANDS):
                del messages[:]
                got = dataset.GetRasterBand(band + 1).ReadAsArray(0, y, WIDTH, TILE)
                with lock:
                    if got is not None:
                        exact = numpy.array_equal(got, expected[band][y:y + TILE])
                        tally["exact" if exact else "wrong"] += 1
                    elif any(path + " changed while it was read" in m for m in messages):
                        tally["changed"] += 1
                    else:
                        tally["other"].append(" / ".join(messages))
        gdal.PopErrorHandler()

    threads = [threading.Thread(target=reader, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if tally["wrong"] or tally["other"]:
        fail("%d wrong strips, other failures: %s" % (tally["wrong"], tally["other"][:3]))
    # A strip of 128 rows of BIP tiles is 196,608 bytes; the file keeps a
    # quarter of 32 strips a band, and a strip that reaches past it fails.
    strip = WIDTH * TILE * BANDS
    whole = (kept - 80) // strip
    if tally["exact"] != whole * BANDS or tally["changed"] != (HEIGHT // TILE - whole) * BANDS:
        fail("expected %d exact and %d changed strips, got %s" %
             (whole * BANDS, (HEIGHT // TILE - whole) * BANDS, tally))
    print("the process went on:", tally["exact"], "strips read,", tally["changed"],
          "failed as changed")


def main():
    if len(sys.argv) == 3:
        child(sys.argv[1], sys.argv[2])
        return
    for when in ("before", "after"):
        with tempfile.TemporaryDirectory() as folder:
            run = subprocess.run([sys.executable, __file__, when, folder], capture_output=True,
                                 text=True, timeout=120)
        if run.returncode != 0 or "the process went on" not in run.stdout:
            fail("faulthandler enabled %s: status %d\n%s%s" %
                 (when, run.returncode, run.stdout, run.stderr[-3000:]))
        print("faulthandler enabled %s: %s" % (when, run.stdout.strip()))


if __name__ == "__main__":
    main()
