#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what a user gets: the
# host libraries private in lib/fit, every installed binary resolving its
# libraries inside the prefix (no build tree, no LD_LIBRARY_PATH), gdalinfo
# finding the driver in the installed plugin folder, fithost reading a file.
# Then the choice of plugin folder: GDAL's own for GDAL's prefix, the option's
# when set.
set -euo pipefail
source_dir=$1 build=$2 gdalinfo=$3 sample=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }

unset LD_LIBRARY_PATH FIT_PLUGIN_PATH FITHOST_PLUGIN
cmake --install "$build" --prefix "$prefix" >/dev/null

for lib in kCommon kthrlib kixlib kraster kPrj; do
  [[ -f $prefix/lib/fit/lib$lib.so ]] || fail "lib$lib.so is not in lib/fit"
  [[ ! -e $prefix/lib/lib$lib.so ]] || fail "lib$lib.so is in lib, beside other software's"
done
driver=$prefix/lib/gdalplugins/gdal_LIBFIT.so
[[ -f $driver && -f $prefix/lib/libfit.so && -x $prefix/bin/fithost ]] || fail "missing files"

# Every library the prefix's binaries need resolves, ours from the prefix.
for binary in "$driver" "$prefix/lib/libfit.so" "$prefix/bin/fithost" "$prefix"/lib/fit/*.so; do
  deps=$(ldd "$binary")
  if grep -q "not found" <<<"$deps"; then echo "$deps"; fail "$binary misses a library"; fi
  ours=$(grep -E 'lib(fit|kCommon|kthrlib|kixlib|kraster|kPrj)\.so' <<<"$deps" || true)
  if grep -v "=> $prefix/" <<<"$ours" | grep -q .; then echo "$ours"; fail "$binary uses outside libraries"; fi
done

info=$(GDAL_SKIP=FIT GDAL_DRIVER_PATH=$prefix/lib/gdalplugins "$gdalinfo" "$sample" 2>&1)
grep -q '^Driver: LIBFIT/' <<<"$info" || { echo "$info"; fail "gdalinfo did not use the driver"; }
"$prefix/bin/fithost" info "$sample" >/dev/null || fail "the installed fithost cannot read $sample"

# In GDAL's plugin folder the driver is not one folder below libfit.so: it
# finds it one folder above the host libraries its RPATH names.
elsewhere=$prefix/lib/x86_64-linux-gnu/gdalplugins
mkdir -p "$elsewhere"
cp "$driver" "$elsewhere/"
info=$(LD_LIBRARY_PATH=$prefix/lib/fit GDAL_SKIP=FIT GDAL_DRIVER_PATH=$elsewhere \
       "$gdalinfo" "$sample" 2>&1)
grep -q '^Driver: LIBFIT/' <<<"$info" || { echo "$info"; fail "the driver did not find libfit.so"; }

# Where configure puts the driver: GDAL's plugin folder for GDAL's own prefix.
configure() {
  rm -rf "$work/configure"
  cmake -S "$source_dir" -B "$work/configure" -DFIT_BUILD_TESTS=OFF -DFIT_BUILD_BENCH=OFF "$@" |
    sed -n 's/^-- GDAL driver installs into //p'
}
if gdal_prefix=$(gdal-config --prefix 2>/dev/null); then
  chosen=$(configure -DCMAKE_INSTALL_PREFIX="$gdal_prefix")
  [[ $chosen == /* ]] || chosen=$gdal_prefix/$chosen
  [[ $chosen == */gdalplugins && -d $chosen ]] || fail "GDAL's prefix gives $chosen"
  echo "GDAL's prefix installs the driver into $chosen"
fi
chosen=$(configure -DCMAKE_INSTALL_PREFIX="$prefix" -DFIT_GDAL_PLUGIN_DIR=/opt/gis/plugins)
[[ $chosen == /opt/gis/plugins ]] || fail "the option gives $chosen"
echo "install into $prefix passed"
