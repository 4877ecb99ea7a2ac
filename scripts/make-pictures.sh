#!/usr/bin/env bash
# Makes the README's pictures with the plug-in itself: sample photos from
# the scene renderer, mapped in headless GIMP (the estimate's pictures with
# the command-line tool).  Usage: make-pictures.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=docs/images
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
scene=$build/tools/lentavo-scene
plugin=$build/src/gimp-lentavo
small() { convert "$1" -resize 560x "$2"; }

"$scene" --width 1200 --height 800 --viewangle 65 --out "$tmp/level.ppm"
"$scene" --width 1200 --height 800 --viewangle 65 --inclination 15 --out "$tmp/tilted.ppm"
small "$tmp/level.ppm" "$out/level-photo.png"
small "$tmp/tilted.ppm" "$out/tilted-photo.png"

scripts/map-photo.sh "$plugin" "$tmp/level.ppm" "$tmp/cyl.png" 65 0 0
small "$tmp/cyl.png" "$out/level-cylinder.png"
scripts/map-photo.sh "$plugin" "$tmp/tilted.ppm" "$tmp/persp.png" 65 15 1
small "$tmp/persp.png" "$out/tilted-straightened.png"
if scripts/map-photo.sh "$plugin" "$tmp/tilted.ppm" "$tmp/cone.png" 65 15 0 2>/dev/null; then
  small "$tmp/cone.png" "$out/tilted-cone.png"
fi

# A detail of each rendering at 100 %: the cone at 15 degrees, where lines
# 20 degrees off the axis cross the circles of constant elevation.
for r in classic precise; do
  if scripts/map-photo.sh "$plugin" "$tmp/tilted.ppm" "$tmp/cone-$r.png" 65 15 0 "$r" 2>/dev/null; then
    convert "$tmp/cone-$r.png" -crop 240x160+180+250 +repage "$out/detail-cone-$r.png"
  fi
done

# The inclination from the photo: the straight edges the estimate used,
# drawn over a photo whose verticals converge, and the photo straightened
# by the command-line tool at the inclination it estimated.
lentavo=$build/cli/lentavo
"$scene" --width 1200 --height 800 --viewangle 65 --yaw 15 --inclination 18 --out "$tmp/leaning.ppm"
# ImageMagick puts pixel centres on integers, the estimate at +0.5.
draw=$("$build/tools/lentavo-lines" "$tmp/leaning.ppm" 65 |
  awk '{ printf "line %.2f,%.2f %.2f,%.2f ", $1 - 0.5, $2 - 0.5, $3 - 0.5, $4 - 0.5 }')
convert "$tmp/leaning.ppm" -stroke '#00d000' -strokewidth 4 -draw "$draw" "$tmp/lines.png"
small "$tmp/lines.png" "$out/estimate-lines.png"
"$lentavo" --perspective --inclination auto --view-angle 65 -o "$tmp/upright.png" "$tmp/leaning.ppm"
small "$tmp/upright.png" "$out/estimate-straightened.png"
ls -l "$out"
