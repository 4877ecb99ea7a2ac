#!/usr/bin/env bash
# One command from a fresh clone: installs the Debian packages, builds,
# installs the plug-in into your GIMP 2.10 profile and maps a sample photo
# (or your own: scripts/setup.sh PHOTO [VIEWANGLE]) in headless GIMP and
# with the lentavo command.  The before/after pictures land in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
cmake --install build

mkdir -p out
photo=${1:-}
viewangle=${2:-65}
if [ -z "$photo" ]; then
  photo=out/sample.ppm
  build/tools/lentavo-scene --width 1200 --height 800 --viewangle "$viewangle" --out "$photo"
fi
convert "$photo" out/before.png
scripts/map-photo.sh build/src/gimp-lentavo "$photo" out/after-cylinder.png "$viewangle" 0 0
build/cli/lentavo --view-angle "$viewangle" -o out/after-cylinder-cli.png "$photo"
echo "Mapped $photo onto a cylinder (view angle $viewangle):"
echo "  out/before.png  -> out/after-cylinder.png (in GIMP)"
echo "                  -> out/after-cylinder-cli.png (lentavo, without GIMP)"
