#!/usr/bin/env bash
# fithost convert to new files against cp to new files, and FIT to FIT
# against GDAL's tiled GeoTIFF writer (bench/README.md, "Outputs to new
# files"). Builds the Release tree, makes the files, then times every command
# with hyperfine in rounds: each round runs every command in turn, so that a
# change in the machine's load falls on all of them; the medians are taken
# over all rounds. Every output is removed before each run, so each is a new
# file, and once its command is timed, so that its writeback does not fall on the next.
#   bench/new_files.sh [FOLDER]   files go in FOLDER (default: a new temporary
#                                 folder, removed at exit); about 3 minutes
# FIT_BENCH_BUILD sets the build folder (default build-release), FIT_NEW_ROUNDS
# the rounds (default 3), FIT_NEW_RUNS the runs per command in a round
# (default 5), FIT_NEW_BEFORE another fithost binary timed beside this one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FIT_BENCH_BUILD:-$here/build-release}
rounds=${FIT_NEW_ROUNDS:-3}
runs=${FIT_NEW_RUNS:-5}
before=${FIT_NEW_BEFORE:-}
if [ $# -ge 1 ]; then
  dir=$1
  mkdir -p "$dir"
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi
export GDAL_SKIP=FIT

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target fithost fit fit_make_file make_rgb_fit >/dev/null
bin=$build/bin
fithost=$bin/fithost

# Pseudo-random samples (nothing compresses), 256 x 256 tiles unless named.
[ -f "$dir/rgb.fit" ] || "$bin/fit_make_file" "$dir/rgb.fit" 8192x8192 u8 BIP 3 256x256
[ -f "$dir/f32.fit" ] || "$bin/fit_make_file" "$dir/f32.fit" 8192x8192 f32 BIP 3 256x256
[ -f "$dir/l16.fit" ] || "$bin/fit_make_file" "$dir/l16.fit" 2048x2048 u8 BSQ 16 512x512
# The gradient with 4 bits of noise that the PNG figures have always used.
[ -f "$dir/rgb4k.fit" ] || "$bin/make_rgb_fit" "$dir/rgb4k.fit" 4096 256
# The same images as tiled, pixel-interleaved GeoTIFFs, for gdal_translate.
[ -f "$dir/rgb.tif" ] || "$fithost" convert -q "$dir/rgb.fit" "$dir/rgb.tif"
[ -f "$dir/f32.tif" ] || "$fithost" convert -q "$dir/f32.fit" "$dir/f32.tif"
mkdir -p "$dir/out"
o=$dir/out

# Each command writes a file of its own, removed before every run.
names=()
cmds=()
add() {
  names+=("$1")
  cmds+=("$2")
}
# Small outputs first, each beside the earlier build's when there is one: the
# large ones leave the most writeback behind them.
before_add() {
  if [ -n "$before" ]; then add "before_$1" "$before convert -q $2 $o/before_$1${3}"; fi
}
add cp_l16 "cp $dir/l16.fit $o/cp_l16"
add tif_l16 "$fithost convert -q $dir/l16.fit $o/tif_l16.tif"
before_add tif_l16 "$dir/l16.fit" .tif
add cp_rgb4k "cp $dir/rgb4k.fit $o/cp_rgb4k"
add png_rgb4k "$fithost convert -q $dir/rgb4k.fit $o/png_rgb4k.png"
before_add png_rgb4k "$dir/rgb4k.fit" .png
add cp_rgb "cp $dir/rgb.fit $o/cp_rgb"
add tif_rgb "$fithost convert -q $dir/rgb.fit $o/tif_rgb.tif"
before_add tif_rgb "$dir/rgb.fit" .tif
add fit_rgb "$fithost convert -q $dir/rgb.fit $o/fit_rgb.fit"
before_add fit_rgb "$dir/rgb.fit" .fit
add gtiff_rgb "gdal_translate -q -of GTiff -co TILED=YES $dir/rgb.tif $o/gtiff_rgb.tif"
add cp_f32 "cp $dir/f32.fit $o/cp_f32"
add fit_f32 "$fithost convert -q $dir/f32.fit $o/fit_f32.fit"
before_add fit_f32 "$dir/f32.fit" .fit
add gtiff_f32 "gdal_translate -q -of GTiff -co TILED=YES $dir/f32.tif $o/gtiff_f32.tif"

args=()
for i in "${!cmds[@]}"; do
  args+=(--prepare "rm -f $o/${names[$i]} $o/${names[$i]}.tif $o/${names[$i]}.fit $o/${names[$i]}.png"
    -n "${names[$i]}" "${cmds[$i]}")
done
for round in $(seq "$rounds"); do
  echo "round $round of $rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  # Each command's outputs go once it is timed: dirty pages left behind would
  # be written back while the next command runs.
  hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$dir/round$round.json" \
    --cleanup "rm -f $o/*" "${args[@]}" >/dev/null
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$dir" "$rounds" <<'EOF'
import json, statistics, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
times = {}
for r in range(1, rounds + 1):
    for result in json.load(open(f"{folder}/round{r}.json"))["results"]:
        times.setdefault(result["command"], []).extend(result["times"])
median = {name: statistics.median(t) * 1000 for name, t in times.items()}
# What each output is measured against, and its target.
against = {
    "tif_rgb": ("cp_rgb", 2.0), "fit_rgb": ("cp_rgb", 2.5), "fit_f32": ("cp_f32", 2.5),
    "tif_l16": ("cp_l16", 2.0), "png_rgb4k": ("cp_rgb4k", 5.0),
}
gdal = {"fit_rgb": ("gtiff_rgb", 0.6), "fit_f32": ("gtiff_f32", 0.6)}
for name, ms in median.items():
    line = f"{name:18s} {ms:9.1f} ms"
    key = name.removeprefix("before_")
    if key in against:
        base, target = against[key]
        line += f"  {ms / median[base]:5.2f} x {base} (target {target})"
    if key in gdal:
        base, target = gdal[key]
        line += f"  {ms / median[base]:5.2f} x {base} (target {target})"
    print(line)
EOF
