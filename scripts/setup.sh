#!/usr/bin/env bash
# One command from a fresh clone: installs the Debian packages, builds,
# installs the plug-in into your GIMP 2.10 profile and the lentavo command
# into ~/.local/bin, and maps a photo onto a cylinder with both, in the
# precise rendering: a rendered sample, or your own photo at the view angle
# its EXIF gives (as the lentavo command reads it) or the one you pass:
#   scripts/setup.sh [PHOTO [VIEWANGLE]]
# The before/after pictures land in out/.  LENTAVO_JOBS: build jobs (default:
# every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"${LENTAVO_JOBS:-$(nproc)}"
cmake --install build

mkdir -p out
photo=${1:-}
viewangle=${2:-}
if [ -z "$photo" ]; then
  photo=out/sample.ppm
  viewangle=65
  build/tools/lentavo-scene --width 1200 --height 800 --viewangle "$viewangle" --out "$photo"
fi
convert "$photo" out/before.png

# The command first: with no view angle given it reads the photo's EXIF and
# says which angle it used and where from, which GIMP then gets too.
angle=()
[ -n "$viewangle" ] && angle=(--view-angle "$viewangle")
if ! report=$(build/cli/lentavo -v "${angle[@]}" -o out/after-cylinder.png "$photo" 2>&1); then
  echo "$report" >&2
  echo "Give the camera's horizontal view angle in degrees: scripts/setup.sh $photo DEGREES" >&2
  exit 1
fi
used=$(sed -n 's/.* view angle \([0-9.]*\) (\([^)]*\)).*/\1/p' <<< "$report" | head -1)
from=$(sed -n 's/.* view angle [0-9.]* (\([^)]*\)).*/\1/p' <<< "$report" | head -1)
scripts/map-photo.sh build/src/gimp-lentavo "$photo" out/after-cylinder-gimp.png "$used" 0 0 precise

echo "Mapped $photo onto a cylinder at a view angle of $used degrees (from $from):"
echo "  out/before.png -> out/after-cylinder.png       (the lentavo command, without GIMP)"
echo "                 -> out/after-cylinder-gimp.png  (the plug-in in GIMP: the same mapping, the"
echo "                    same pixels for the sample; GIMP decodes a JPEG a level or two apart)"
case ":$PATH:" in
  *":$HOME/.local/bin:"*) ;;
  *) echo "Note: ~/.local/bin, where lentavo is installed, is not on your PATH in this shell;"
     echo "      open a new terminal (Debian adds it at login once it exists) or run:"
     echo "      export PATH=\"\$HOME/.local/bin:\$PATH\"" ;;
esac
