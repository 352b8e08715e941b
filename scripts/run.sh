#!/usr/bin/env bash
# Builds the project, then converts a sample image to PNG and prints its info.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
"$here/scripts/build.sh" "$here/build"
mkdir -p "$here/out"
"$here/build/bin/fithost" convert "$here/samples/rgb_bip_u8.fit" "$here/out/rgb_bip_u8.png"
"$here/build/bin/fithost" info "$here/samples/rgb_bip_u8.fit"
echo "wrote $here/out/rgb_bip_u8.png"
