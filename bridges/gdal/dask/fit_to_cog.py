#!/usr/bin/env python3
"""Converts FIT files to cloud-optimised GeoTIFFs on a Dask cluster.

Each worker reads its files through the LIBFIT GDAL driver, so the workers'
environment needs GDAL_DRIVER_PATH naming the driver's folder (unless the
driver is installed in GDAL's own plugin folder) and GDAL_SKIP=FIT, which
keeps GDAL's built-in FIT driver out.

    python3 fit_to_cog.py --scheduler tcp://scheduler:8786 --out /data/cog /data/fit/*.fit

Without --scheduler it starts a LocalCluster on this machine.
"""
import argparse
import os
import sys


def convert(path, out_dir, open_options=()):
    """Writes OUT_DIR/<name>.tif from the FIT file at path; returns what a
    caller checks: the output, the driver that read the input, and the
    process that did the work."""
    from osgeo import gdal

    gdal.UseExceptions()
    source = gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_READONLY, allowed_drivers=["LIBFIT"],
                         open_options=list(open_options))
    name = os.path.splitext(os.path.basename(path))[0] + ".tif"
    out = os.path.join(out_dir, name)
    # Written beside the output and renamed on success, so a failed
    # conversion leaves no half-written COG under the final name.
    partial = out + ".partial"
    try:
        gdal.Translate(partial, source, format="COG", creationOptions=["COMPRESS=DEFLATE"])
    except Exception:
        if os.path.exists(partial):
            os.remove(partial)
        raise
    os.replace(partial, out)
    return {"output": out, "driver": source.GetDriver().ShortName, "pid": os.getpid()}


def convert_all(client, paths, out_dir, open_options=(), workers=None):
    """Submits one conversion a file; with workers, file i goes to worker
    i % len(workers). Returns the results in the order of paths."""
    futures = []
    for i, path in enumerate(paths):
        where = {"workers": [workers[i % len(workers)]]} if workers else {}
        futures.append(client.submit(convert, path, out_dir, tuple(open_options), pure=False,
                                     **where))
    return client.gather(futures)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--out", required=True, help="folder for the COGs")
    parser.add_argument("--allow-missing", action="store_true",
                        help="read tiles a file lacks as zeros instead of failing")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    os.environ.setdefault("GDAL_SKIP", "FIT")
    from dask.distributed import Client, LocalCluster

    os.makedirs(args.out, exist_ok=True)
    options = ["ALLOW_MISSING=YES"] if args.allow_missing else []
    cluster = None if args.scheduler else LocalCluster()
    with Client(args.scheduler or cluster) as client:
        for result in convert_all(client, args.files, args.out, options):
            print(result["output"])
    if cluster:
        cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
