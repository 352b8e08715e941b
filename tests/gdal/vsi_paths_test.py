#!/usr/bin/env python3
"""FIT files on GDAL's virtual file systems, read through the LIBFIT driver
from Python as users do: /vsizip/ (a deflated member in a sub-folder),
/vsitar/, /vsigzip/, /vsimem/, rasterio's MemoryFile and zip:// paths, and
/vsicurl/ against a local HTTP server that answers range requests. Every
pixel must equal the source's. A truncated remote file tells its missing
tiles, fails their reads, and reads them as zeros with ALLOW_MISSING=YES.

usage: vsi_paths_test.py SOURCE_DIR  (GDAL_DRIVER_PATH names the driver's folder)
"""
import gzip
import os
import shutil
import sys
import tarfile
import tempfile
import zipfile

os.environ["GDAL_SKIP"] = "FIT"  # before GDAL loads
# A fresh answer for each file the server holds, and no listing of its folder.
os.environ["GDAL_DISABLE_READDIR_ON_OPEN"] = "EMPTY_DIR"
os.environ["CPL_VSIL_CURL_ALLOWED_EXTENSIONS"] = ".fit"

import numpy  # noqa: E402
from osgeo import gdal  # noqa: E402

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL:", message)


def source_array():
    # 3 bands of 100 x 70 UInt16, different in every sample and band.
    index = numpy.arange(3 * 70 * 100, dtype=numpy.uint32).reshape(3, 70, 100)
    return ((index * 37 + 11) % 65521).astype(numpy.uint16)


def write_fit(path, array, tile=32):
    bands, height, width = array.shape
    mem = gdal.GetDriverByName("MEM").Create("", width, height, bands, gdal.GDT_UInt16)
    for k in range(bands):
        mem.GetRasterBand(k + 1).WriteArray(array[k])
    out = gdal.Translate(path, mem, format="LIBFIT",
                         creationOptions=["BLOCKXSIZE=%d" % tile, "BLOCKYSIZE=%d" % tile])
    check(out is not None, "writing " + path)
    out = None


def read_all(path, options=()):
    dataset = gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_READONLY, allowed_drivers=["LIBFIT"],
                          open_options=list(options))
    if dataset is None:
        return None
    return dataset.ReadAsArray()


class Errors:
    """The CPLErrors raised while it is active, as (class, message)."""

    def __enter__(self):
        self.seen = []
        gdal.PushErrorHandler(lambda c, n, m: self.seen.append((c, m)))
        return self

    def __exit__(self, *args):
        gdal.PopErrorHandler()

    def text(self, level):
        return "\n".join(m for c, m in self.seen if c == level)


def local_archives(work, fit_path, expected):
    with zipfile.ZipFile(os.path.join(work, "a.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.write(fit_path, "sub/dir/a.fit")
    with tarfile.open(os.path.join(work, "a.tar"), "w") as t:
        t.add(fit_path, "sub/a.fit")
    with open(fit_path, "rb") as raw, gzip.open(os.path.join(work, "a.fit.gz"), "wb") as gz:
        shutil.copyfileobj(raw, gz)
    with open(fit_path, "rb") as raw:
        gdal.FileFromMemBuffer("/vsimem/vsi_paths/a.fit", raw.read())
    zip_path = "/vsizip/" + os.path.join(work, "a.zip") + "/sub/dir/a.fit"
    for path, options in [(zip_path, []), (zip_path, ["READ_AHEAD=YES"]),
                          ("/vsitar/" + os.path.join(work, "a.tar") + "/sub/a.fit", []),
                          ("/vsigzip/" + os.path.join(work, "a.fit.gz"), []),
                          ("/vsimem/vsi_paths/a.fit", [])]:
        got = read_all(path, options)
        check(got is not None and numpy.array_equal(got, expected), "pixels of %s %s" % (path,
                                                                                         options))
    with Errors() as errors:
        got = read_all(zip_path, ["USE_MEMMAP=YES"])
    check(got is not None and numpy.array_equal(got, expected), "pixels of a zip member mapped")
    check("positioned reads" in errors.text(gdal.CE_Warning),
          "USE_MEMMAP on a zip member warns: %s" % errors.seen)
    gdal.Unlink("/vsimem/vsi_paths/a.fit")


def rasterio_paths(work, fit_path, expected):
    import rasterio
    from rasterio.io import MemoryFile

    with open(fit_path, "rb") as raw:
        data = raw.read()
    with MemoryFile(data, ext=".fit") as memory, memory.open() as dataset:
        check(dataset.driver == "LIBFIT", "rasterio's MemoryFile opens with LIBFIT")
        check(numpy.array_equal(dataset.read(), expected), "pixels of rasterio's MemoryFile")
    with rasterio.open("zip://" + os.path.join(work, "a.zip") + "!sub/dir/a.fit") as dataset:
        check(numpy.array_equal(dataset.read(), expected), "pixels of rasterio's zip:// path")


def remote(work, fit_path, expected):
    sys.path.insert(0, os.path.join(SOURCE_DIR, "bridges", "gdal", "bench"))
    import range_server

    truncated = os.path.join(work, "truncated.fit")
    with open(fit_path, "rb") as raw, open(truncated, "wb") as out:
        out.write(raw.read(os.path.getsize(fit_path) * 2 // 3))
    server, url = range_server.start(work)
    try:
        for options in ([], ["READ_AHEAD=YES"], ["USE_MEMMAP=YES"]):
            got = read_all("/vsicurl/%s/a.fit" % url, options)
            check(got is not None and numpy.array_equal(got, expected),
                  "pixels over /vsicurl/ %s" % options)
        path = "/vsicurl/%s/truncated.fit" % url
        with Errors() as errors:
            dataset = gdal.OpenEx(path, gdal.OF_RASTER, allowed_drivers=["LIBFIT"])
            check(dataset is not None, "the truncated remote file opens")
            check("tiles are missing from" in errors.text(gdal.CE_Warning),
                  "the missing tiles are told: %s" % errors.seen)
            check(dataset.ReadAsArray() is None, "a read of missing tiles fails")
        kept = read_all(path, ["ALLOW_MISSING=YES"])
        check(kept is not None, "ALLOW_MISSING reads the truncated remote file")
        if kept is not None:
            # The file keeps whole tile rows of BIP tiles: rows 0 to 31 of 70
            # are whole, past the last kept tile everything is zero.
            check(numpy.array_equal(kept[:, :32, :], expected[:, :32, :]), "kept tiles exact")
            check(not kept[:, 64:, :].any(), "missing tiles read as zeros")
    finally:
        server.shutdown()


def main():
    gdal.UseExceptions()
    work = tempfile.mkdtemp()
    try:
        expected = source_array()
        fit_path = os.path.join(work, "a.fit")
        write_fit(fit_path, expected)
        gdal.DontUseExceptions()
        local_archives(work, fit_path, expected)
        rasterio_paths(work, fit_path, expected)
        remote(work, fit_path, expected)
    finally:
        shutil.rmtree(work)
    if FAILURES:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    SOURCE_DIR = sys.argv[1]
    main()
