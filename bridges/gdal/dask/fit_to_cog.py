#!/usr/bin/env python3
"""Converts FIT files to cloud-optimised GeoTIFFs on a Dask cluster.

Each worker reads its files through the LIBFIT GDAL driver, so the workers'
environment needs GDAL_DRIVER_PATH naming the driver's folder (unless the
driver is installed in GDAL's own plugin folder) and GDAL_SKIP=FIT, which
keeps GDAL's built-in FIT driver out.

    python3 fit_to_cog.py --scheduler tcp://scheduler:8786 --out /data/cog /data/fit/*.fit

Without --scheduler it starts a LocalCluster on this machine. A file that
fails is reported on stderr with GDAL's reason and leaves nothing in the
output folder; the others are converted, and the exit status is 1.
"""
import argparse
import os
import shutil
import sys
import tempfile


def convert(path, out_dir, open_options=()):
    """Writes OUT_DIR/<name>.tif from the FIT file at path. Returns what a
    caller checks: the input, the output (None when the conversion failed),
    the error (None when it succeeded), the driver that read the input and
    the process that did the work. A failure leaves nothing in out_dir."""
    from osgeo import gdal

    gdal.UseExceptions()
    name = os.path.splitext(os.path.basename(path))[0] + ".tif"
    out = os.path.join(out_dir, name)
    result = {"input": path, "output": None, "error": None, "driver": None, "pid": os.getpid()}
    # Written in a folder of its own beside the output, and moved into place
    # with its sidecar once complete: whatever GDAL leaves of a failed
    # conversion (the COG, an .aux.xml) goes with the folder.
    work = tempfile.mkdtemp(prefix=".fit_to_cog-", dir=out_dir)
    try:
        source = gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_READONLY,
                             allowed_drivers=["LIBFIT"], open_options=list(open_options))
        result["driver"] = source.GetDriver().ShortName
        partial = os.path.join(work, name)
        gdal.Translate(partial, source, format="COG", creationOptions=["COMPRESS=DEFLATE"])
        source = None
        if os.path.exists(partial + ".aux.xml"):
            os.replace(partial + ".aux.xml", out + ".aux.xml")
        os.replace(partial, out)
        result["output"] = out
    except Exception as error:  # GDAL's error, or the file system's
        result["error"] = str(error) or type(error).__name__
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return result


def convert_all(client, paths, out_dir, open_options=(), workers=None):
    """Submits one conversion a file; with workers, file i goes to worker
    i % len(workers). Returns the results in the order of paths, one for
    each input, a failed one with its error: one bad input stops no other."""
    futures = []
    for i, path in enumerate(paths):
        where = {"workers": [workers[i % len(workers)]]} if workers else {}
        futures.append(client.submit(convert, path, out_dir, tuple(open_options), pure=False,
                                     **where))
    results = []
    for path, future in zip(paths, futures):
        try:
            results.append(future.result())
        except Exception as error:  # the task itself was lost, such as with its worker
            results.append({"input": path, "output": None, "error": str(error) or
                            type(error).__name__, "driver": None, "pid": None})
    return results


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
    failed = 0
    with Client(args.scheduler or cluster) as client:
        for result in convert_all(client, args.files, args.out, options):
            if result["error"] is None:
                print(result["output"])
            else:
                failed += 1
                print("fit_to_cog: %s: %s" % (result["input"], result["error"]), file=sys.stderr)
    if cluster:
        cluster.close()
    if failed:
        print("fit_to_cog: %d of %d files failed" % (failed, len(args.files)), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
