#!/usr/bin/env python3
"""A Dask LocalCluster of two worker processes with two threads each converts
FIT files to COGs through the LIBFIT driver; every COG must hold its FIT
file's pixels, georeferencing and band colours. One input lacks tiles and is
converted with ALLOW_MISSING=YES; without it, its conversion must fail, be
reported and leave nothing, while the good inputs beside it are converted.

usage: dask_cog_test.py SOURCE_DIR  (GDAL_DRIVER_PATH names the driver's folder)
"""
import glob
import os
import shutil
import sys
import tempfile

os.environ["GDAL_SKIP"] = "FIT"  # before GDAL loads, here and in the workers


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def open_fit(path, options=()):
    from osgeo import gdal

    return gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_READONLY, allowed_drivers=["LIBFIT"],
                       open_options=list(options))


def check_same(fit_path, cog_path, options=()):
    from osgeo import gdal

    fit = open_fit(fit_path, options)
    cog = gdal.OpenEx(cog_path, gdal.OF_RASTER, allowed_drivers=["GTiff"])
    if cog.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE") != "COG":
        fail(cog_path + " is not a COG")
    if (cog.RasterXSize, cog.RasterYSize, cog.RasterCount) != (fit.RasterXSize, fit.RasterYSize,
                                                               fit.RasterCount):
        fail(cog_path + " differs in size")
    if cog.GetGeoTransform() != fit.GetGeoTransform():
        fail(cog_path + " differs in georeferencing")
    for k in range(1, fit.RasterCount + 1):
        a, b = fit.GetRasterBand(k), cog.GetRasterBand(k)
        if a.ReadRaster() != b.ReadRaster():
            fail("%s band %d differs from %s" % (cog_path, k, fit_path))
        if a.GetColorInterpretation() != b.GetColorInterpretation():
            fail("%s band %d has another colour" % (cog_path, k))


def main(source_dir):
    sys.path.insert(0, os.path.join(source_dir, "bridges", "gdal", "dask"))
    import fit_to_cog
    from dask.distributed import Client, LocalCluster
    from osgeo import gdal

    gdal.UseExceptions()
    work = tempfile.mkdtemp()
    try:
        inputs = []
        for i in range(3):  # nine files from the samples
            for sample in sorted(glob.glob(os.path.join(source_dir, "samples", "*.fit"))):
                copy = os.path.join(work, "%d_%s" % (i, os.path.basename(sample)))
                shutil.copyfile(sample, copy)
                inputs.append(copy)
        partial = os.path.join(work, "partial.fit")
        data = open(os.path.join(source_dir, "samples", "u16_bsq.fit"), "rb").read()
        open(partial, "wb").write(data[: len(data) // 2])
        out = os.path.join(work, "cog")
        os.makedirs(out)

        with LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            workers = sorted(client.scheduler_info()["workers"])
            if len(workers) != 2:
                fail("the cluster has %d workers" % len(workers))
            results = fit_to_cog.convert_all(client, inputs, out, workers=workers)
            results += fit_to_cog.convert_all(client, [partial], out, ["ALLOW_MISSING=YES"])
            if any(r["error"] for r in results):
                fail("a conversion failed: %s" % results)

            # Bad inputs among good ones: each bad one is reported with its
            # reason, the good ones are converted, and nothing partial is left.
            mixed = os.path.join(work, "mixed")
            os.makedirs(mixed)
            not_fit = os.path.join(work, "not_fit.fit")
            open(not_fit, "wb").write(b"not a FIT file\n")
            batch = [inputs[0], partial, inputs[1], not_fit, os.path.join(work, "absent.fit"),
                     inputs[2]]
            mixed_results = fit_to_cog.convert_all(client, batch, mixed, workers=workers)
            errors = [r["error"] for r in mixed_results]
            if [e is None for e in errors] != [True, False, True, False, False, True]:
                fail("the mixed batch gave %s" % mixed_results)
            if "is missing from" not in errors[1]:
                fail("the refusal of a file that lacks tiles says: %s" % errors[1])
            made = sorted(os.listdir(mixed))
            wanted = sorted(os.path.basename(r["output"]) for r in mixed_results if r["output"])
            if made != wanted:
                fail("the mixed batch left %s, not %s" % (made, wanted))

        if {r["driver"] for r in results} != {"LIBFIT"}:
            fail("a worker read with another driver: %s" % results)
        if len({r["pid"] for r in results} - {os.getpid()}) != 2:
            fail("the conversions did not run in both worker processes")
        for path, result in zip(inputs, results):
            check_same(path, result["output"])
        check_same(partial, results[-1]["output"], ["ALLOW_MISSING=YES"])
        print("%d FIT files converted to COG on %d workers" % (len(results), len(workers)))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main(sys.argv[1])
