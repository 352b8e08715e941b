#!/usr/bin/env python3
"""Remote reads through the LIBFIT driver against GDAL's GTiff driver.

Makes a 4096 x 4096 3-band u8 image twice, as a BIP FIT file in 256 x 256
tiles and as an uncompressed GTiff in 256 x 256 tiles (pixel interleaved),
serves both from a local HTTP server that answers range requests and waits
DELAY ms before each answer, and copies each with `gdal_translate -of GTiff`
from /vsicurl/, the FIT file without options and with READ_AHEAD=YES. The
runs alternate, ROUNDS times; the table gives the median of each and its
ratio to the GTiff's. Both files' copies must hold the same pixels.

usage: remote_read.py BUILD_DIR [--rounds N] [--delay-ms MS]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def make_image(folder, side=4096):
    import numpy
    from osgeo import gdal

    y, x = numpy.mgrid[0:side, 0:side]
    mem = gdal.GetDriverByName("MEM").Create("", side, side, 3, gdal.GDT_Byte)
    for k in range(3):
        mem.GetRasterBand(k + 1).WriteArray(((x * (k + 1) + y * 7 + (x * y >> 5)) % 251)
                                            .astype(numpy.uint8))
    tiles = ["BLOCKXSIZE=256", "BLOCKYSIZE=256"]
    gdal.Translate(os.path.join(folder, "img.fit"), mem, format="LIBFIT",
                   creationOptions=["INTERLEAVE=BIP"] + tiles)
    gdal.Translate(os.path.join(folder, "img.tif"), mem, format="GTiff",
                   creationOptions=["TILED=YES", "INTERLEAVE=PIXEL", "COMPRESS=NONE"] + tiles)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--delay-ms", type=float, default=20)
    args = parser.parse_args()
    # The same vsicurl settings for both files: no listing of the server's
    # folder, both extensions allowed, GDAL's default cache, and ranges fetched
    # by parallel requests where a driver asks for several at once.
    env = dict(os.environ, GDAL_SKIP="FIT",
               GDAL_DRIVER_PATH=os.path.join(os.path.abspath(args.build), "lib", "gdalplugins"),
               GDAL_DISABLE_READDIR_ON_OPEN="EMPTY_DIR",
               CPL_VSIL_CURL_ALLOWED_EXTENSIONS=".fit,.tif", GDAL_HTTP_MULTIRANGE="PARALLEL",
               VSI_CACHE="FALSE")
    os.environ.update(env)
    sys.path.insert(0, HERE)
    import range_server

    with tempfile.TemporaryDirectory() as work:
        served = os.path.join(work, "served")
        os.mkdir(served)
        make_image(served)
        server, url = range_server.start(served, args.delay_ms / 1000.0)
        out = os.path.join(work, "out.tif")
        runs = {
            "GTiff": ["gdal_translate", "-q", "-of", "GTiff", "/vsicurl/%s/img.tif" % url, out],
            "FIT": ["gdal_translate", "-q", "-of", "GTiff", "/vsicurl/%s/img.fit" % url, out],
            "FIT, READ_AHEAD=YES": ["gdal_translate", "-q", "-of", "GTiff", "-oo",
                                    "READ_AHEAD=YES", "/vsicurl/%s/img.fit" % url, out],
        }
        sums = {}
        for name, command in runs.items():
            subprocess.run(command, env=env, check=True)
            checks = subprocess.run(["gdalinfo", "-checksum", out], env=env, check=True,
                                    capture_output=True, text=True).stdout
            sums[name] = [line for line in checks.splitlines() if "Checksum=" in line]
        if len({tuple(v) for v in sums.values()}) != 1:
            sys.exit("the copies differ: %s" % sums)
        times = {name: [] for name in runs}
        for _ in range(args.rounds):
            for name, command in runs.items():
                start = time.perf_counter()
                subprocess.run(command, env=env, check=True)
                times[name].append(time.perf_counter() - start)
        server.shutdown()
    base = statistics.median(times["GTiff"])
    print("| Source over /vsicurl/ (%g ms a request) | Median (s) | Ratio to GTiff |"
          % args.delay_ms)
    print("|---|---|---|")
    for name, values in times.items():
        median = statistics.median(values)
        print("| %s | %.3f | %.2f |" % (name, median, median / base))


if __name__ == "__main__":
    main()
