#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libproj-dev
          libtiff-dev libpng-dev libcli11-dev nlohmann-json3-dev libxxhash-dev
          libgeotiff-dev libgdal-dev gdal-bin python3-gdal python3-distributed
          python3-rasterio python3-numpy)
if [[ "${1:-}" == "--all" ]]; then
  # Sanitizer and fuzzing builds use clang and its runtime; the test script
  # checks the sources with clang-format and clang-tidy.
  packages+=(clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14)
fi
if [[ "${1:-}" == "--bench" ]]; then
  # The whole-process benchmarks (bench/limits.sh) time with hyperfine; the
  # PNG writer's pictures (bench/png_pictures.py) take SciPy's photographs.
  packages+=(hyperfine python3-scipy python3-numpy)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
