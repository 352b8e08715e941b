#!/usr/bin/env python3
"""Writes the pictures the PNG writer's filter and deflate are chosen on, as
FIT files through our GDAL driver: two photographs that Debian ships with
SciPy (a raccoon's face, RGB, 1024 x 768; a staircase, grey), a
DEM-like f32 surface (quick-looked with --scale), and a 4096 x 4096 RGB
gradient with noise.

Usage: png_pictures.py OUTDIR   (GDAL_DRIVER_PATH must name build/lib/gdalplugins)
"""
import os
import sys
import warnings

os.environ["GDAL_SKIP"] = "FIT"
import numpy as np
from osgeo import gdal

warnings.filterwarnings("ignore")
import scipy.misc  # noqa: E402  face() and ascent() ship with python3-scipy 1.10


def write(path, bands, gdal_type, tile=512):
    height, width = bands[0].shape
    mem = gdal.GetDriverByName("MEM").Create("", width, height, len(bands), gdal_type)
    for i, band in enumerate(bands):
        mem.GetRasterBand(i + 1).WriteArray(band)
    if len(bands) == 3:
        for i, colour in enumerate((gdal.GCI_RedBand, gdal.GCI_GreenBand, gdal.GCI_BlueBand)):
            mem.GetRasterBand(i + 1).SetColorInterpretation(colour)
    driver = gdal.GetDriverByName("LIBFIT")
    out = driver.CreateCopy(path, mem, options=[f"BLOCKXSIZE={tile}", f"BLOCKYSIZE={tile}"])
    if out is None:
        sys.exit(f"cannot write {path}")
    out = None


def main():
    folder = sys.argv[1]
    rng = np.random.default_rng(7)
    # At its own size: a tiled copy would repeat within deflate's window.
    face = scipy.misc.face()
    write(f"{folder}/photo_rgb.fit", [face[:, :, k] for k in range(3)], gdal.GDT_Byte)
    write(f"{folder}/photo_grey.fit", [scipy.misc.ascent().astype(np.uint8)], gdal.GDT_Byte)
    y, x = np.mgrid[0:2048, 0:2048] / 2048.0
    dem = 800 * np.sin(3 * x) * np.cos(2 * y) + 300 * np.sin(11 * x + 5 * y)
    for octave in range(1, 7):
        noise = rng.standard_normal((2 ** (octave + 2), 2 ** (octave + 2)))
        dem += 200 / octave * np.kron(noise, np.ones((2048 // noise.shape[0],) * 2))
    write(f"{folder}/dem_f32.fit", [dem.astype(np.float32)], gdal.GDT_Float32)
    y, x = np.mgrid[0:4096, 0:4096]
    bands = []
    for k in range(3):
        ramp = (x * (k + 1) + y * (3 - k)) / 32.0 % 256
        bands.append(np.clip(ramp + rng.normal(0, 6, ramp.shape), 0, 255).astype(np.uint8))
    write(f"{folder}/gradient_noise_rgb.fit", bands, gdal.GDT_Byte)


main()
