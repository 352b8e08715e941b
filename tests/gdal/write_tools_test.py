#!/usr/bin/env python3
"""The tools that write through Create, with -of LIBFIT: gdalwarp, gdal_calc.py,
gdal_merge.py and gdal_rasterize write FIT files that hold the pixels and the
placement of their GTiff output. rasterio's 'w' writes through the driver's
Create, not its buffered writer; its 'r+' edits the CRS without touching the
FIT file's bytes, and a window write changes only that window's tiles and the
header's range. Create writes to /vsimem/ and rasterio's MemoryFile too.

usage: write_tools_test.py SOURCE_DIR  (GDAL_DRIVER_PATH names the driver's folder)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

os.environ["GDAL_SKIP"] = "FIT"  # before GDAL loads, here and in the tools

import numpy as np  # noqa: E402
from osgeo import gdal, osr  # noqa: E402

gdal.UseExceptions()
results = {"passed": 0, "failed": 0}


def check(name, condition, detail=""):
    if condition:
        results["passed"] += 1
        print("ok  ", name)
    else:
        results["failed"] += 1
        print("FAIL", name, detail)


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        print(" ".join(command), "\n", done.stdout, done.stderr)
    return done.returncode == 0


def make_source(path, bands=3, dtype=gdal.GDT_UInt16, x0=500000.0, size=(230, 170)):
    ds = gdal.GetDriverByName("GTiff").Create(path, size[0], size[1], bands, dtype)
    ds.SetGeoTransform([x0, 30, 0, 4600000, 0, -30])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    rng = np.random.default_rng(bands)
    for b in range(1, bands + 1):
        ds.GetRasterBand(b).WriteArray(rng.integers(1, 4000, size=(size[1], size[0])))
    ds = None


def same_as_gtiff(name, fit_path, tif_path):
    fit = gdal.OpenEx(fit_path, allowed_drivers=["LIBFIT"])
    tif = gdal.OpenEx(tif_path, allowed_drivers=["GTiff"])
    check(name + ": LIBFIT wrote it", fit.GetDriver().ShortName == "LIBFIT")
    check(name + ": same size", (fit.RasterXSize, fit.RasterYSize, fit.RasterCount) ==
          (tif.RasterXSize, tif.RasterYSize, tif.RasterCount))
    check(name + ": same pixels", np.array_equal(fit.ReadAsArray(), tif.ReadAsArray()))
    check(name + ": same geotransform", np.allclose(fit.GetGeoTransform(), tif.GetGeoTransform()),
          (fit.GetGeoTransform(), tif.GetGeoTransform()))
    fit_srs, tif_srs = fit.GetSpatialRef(), tif.GetSpatialRef()
    check(name + ": same CRS", (fit_srs is None and tif_srs is None) or
          (fit_srs is not None and tif_srs is not None and fit_srs.IsSame(tif_srs)))


def tools(folder):
    src = os.path.join(folder, "src.tif")
    make_source(src)
    for fmt, ext in (("LIBFIT", "fit"), ("GTiff", "tif")):
        out = os.path.join(folder, "warped." + ext)
        run("gdalwarp", "-q", "-t_srs", "EPSG:4326", "-r", "near", "-of", fmt, src, out)
    same_as_gtiff("gdalwarp", os.path.join(folder, "warped.fit"),
                  os.path.join(folder, "warped.tif"))

    for fmt, ext in (("LIBFIT", "fit"), ("GTiff", "tif")):
        out = os.path.join(folder, "calc." + ext)
        run("gdal_calc.py", "--quiet", "-A", src, "--A_band", "2", "--calc", "A*3+1",
            "--type", "UInt16", "--format", fmt, "--outfile", out)
    same_as_gtiff("gdal_calc.py", os.path.join(folder, "calc.fit"),
                  os.path.join(folder, "calc.tif"))

    east = os.path.join(folder, "east.tif")
    make_source(east, x0=500000.0 + 230 * 30)
    for fmt, ext in (("LIBFIT", "fit"), ("GTiff", "tif")):
        out = os.path.join(folder, "merged." + ext)
        run("gdal_merge.py", "-q", "-of", fmt, "-o", out, src, east)
    same_as_gtiff("gdal_merge.py", os.path.join(folder, "merged.fit"),
                  os.path.join(folder, "merged.tif"))

    shape = os.path.join(folder, "field.geojson")
    with open(shape, "w") as f:
        f.write('{"type": "FeatureCollection", "features": [{"type": "Feature", "properties": '
                '{"v": 7}, "geometry": {"type": "Polygon", "coordinates": [[[2, 2], [40, 5], '
                '[30, 35], [4, 28], [2, 2]]]}}]}')
    for fmt, ext in (("LIBFIT", "fit"), ("GTiff", "tif")):
        out = os.path.join(folder, "burnt." + ext)
        run("gdal_rasterize", "-q", "-a", "v", "-ts", "120", "90", "-ot", "Byte", "-of", fmt,
            shape, out)
    same_as_gtiff("gdal_rasterize", os.path.join(folder, "burnt.fit"),
                  os.path.join(folder, "burnt.tif"))


def header_words(path):
    with open(path, "rb") as f:
        head = f.read(80)
    return [int.from_bytes(head[i:i + 4], "big") for i in range(0, 56, 4)]


def rasterio_write(folder):
    import rasterio
    from rasterio.windows import Window

    path = os.path.join(folder, "rio.fit")
    rng = np.random.default_rng(3)
    data = rng.integers(0, 65535, size=(3, 300, 201), dtype=np.uint16)
    profile = dict(driver="LIBFIT", width=201, height=300, count=3, dtype="uint16",
                   crs="EPSG:32633", transform=rasterio.Affine(10, 0, 500000, 0, -10, 4600000),
                   blockxsize=64, blockysize=64)
    with rasterio.open(path, "w", **profile) as dst:
        check("rasterio 'w' writes through Create", type(dst).__name__ == "DatasetWriter",
              type(dst).__name__)
        windows = [(x, y) for y in range(0, 300, 50) for x in range(0, 201, 70)]
        for band in (2, 3, 1):
            for i in rng.permutation(len(windows)):
                x, y = windows[i]
                w = Window(x, y, min(70, 201 - x), min(50, 300 - y))
                dst.write(data[band - 1, y:y + 50, x:x + 70], band, window=w)
    with rasterio.open(path) as back:
        check("rasterio 'w': pixels", np.array_equal(back.read(), data))
        check("rasterio 'w': CRS", back.crs.to_epsg() == 32633)
        check("rasterio 'w': transform", back.transform == profile["transform"])
    words = header_words(path)
    check("rasterio 'w': BIP tiles of 64 x 64", words[6] == 1 and words[9:11] == [64, 64], words)


def virtual_targets():
    import rasterio
    from rasterio.io import MemoryFile

    data = np.arange(3 * 70 * 90, dtype=np.uint16).reshape(3, 70, 90)
    with MemoryFile(ext=".fit") as memory:
        with memory.open(driver="LIBFIT", width=90, height=70, count=3, dtype="uint16",
                         blockxsize=32, blockysize=32) as dst:
            dst.write(data)
        with memory.open() as back:
            check("rasterio's MemoryFile takes a FIT file written through Create",
                  back.driver == "LIBFIT" and np.array_equal(back.read(), data))
    ds = gdal.GetDriverByName("LIBFIT").Create("/vsimem/made/a.fit", 40, 30, 1, gdal.GDT_Byte)
    ds.GetRasterBand(1).Fill(9)
    ds = None
    back = gdal.OpenEx("/vsimem/made/a.fit", allowed_drivers=["LIBFIT"])
    check("Create to /vsimem/", back is not None and
          int(back.GetRasterBand(1).ReadAsArray().min()) == 9)
    back = None
    gdal.Unlink("/vsimem/made/a.fit")


def rasterio_update(folder, sample):
    import rasterio
    from rasterio.windows import Window

    path = os.path.join(folder, "edit.fit")
    shutil.copy(sample, path)
    before = open(path, "rb").read()
    with rasterio.open(path, "r+") as dst:
        check("rasterio 'r+' opens in place", type(dst).__name__ == "DatasetWriter",
              type(dst).__name__)
        dst.crs = "EPSG:32633"
    check("rasterio 'r+': a CRS edit leaves the FIT file's bytes", open(path, "rb").read() == before)
    with rasterio.open(path) as src:
        check("rasterio 'r+': the CRS is kept beside", src.crs.to_epsg() == 32633)
        old = src.read()

    # Band 2 (stored channel 1 of a BSQ file of 32 x 32 tiles), a window in tiles (1, 1) and (1, 2).
    patch = np.full((20, 40), 65000, dtype=np.uint16)
    with rasterio.open(path, "r+") as dst:
        dst.write(patch, 2, window=Window(40, 35, 40, 20))
    after = open(path, "rb").read()
    expected = old.copy()
    expected[1, 35:55, 40:80] = 65000
    with rasterio.open(path) as src:
        check("rasterio 'r+': the window is written", np.array_equal(src.read(), expected))
    low, high = struct.unpack(">dd", after[56:72])
    check("rasterio 'r+': the header's range is the samples'",
          (low, high) == (expected.min(), expected.max()), (low, high))
    words = header_words(path)
    across, down = (160 + 31) // 32, (100 + 31) // 32
    tile_bytes = 32 * 32 * 2
    changed_tiles = {1 * across * down + r * across + c for r in (1,) for c in (1, 2)}
    differs = [i for i in range(len(after)) if after[i] != before[i]]
    outside = [i for i in differs if not (56 <= i < 72) and
               (i < 80 or (i - 80) // tile_bytes not in changed_tiles)]
    check("rasterio 'r+': only the window's tiles and the range change",
          len(after) == len(before) and not outside and differs, outside[:5])
    check("rasterio 'r+': the layout stays", words == header_words(sample))


def main():
    sample = os.path.join(sys.argv[1], "samples", "u16_bsq.fit")
    folder = tempfile.mkdtemp(prefix="fit-write-tools-")
    try:
        tools(folder)
        rasterio_write(folder)
        virtual_targets()
        rasterio_update(folder, sample)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("%d passed, %d failed" % (results["passed"], results["failed"]))
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
