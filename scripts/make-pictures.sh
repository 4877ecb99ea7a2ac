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

# A row joined: four photos 35 degrees apart at an inclination of 12, the
# row's inclination from all of them, the photos mapped at it and placed by
# the shifts found (each a step lower, to show where it lies), and the
# panorama blended by lentavo --join.
for k in 0 1 2 3; do
  "$scene" --width 900 --height 600 --viewangle 60 --yaw $((k * 35)) --inclination 12 --out "$tmp/row$k.ppm"
done
"$lentavo" --join "$tmp/row.png" --view-angle 60 --inclination auto --offsets "$tmp/row.txt" \
  "$tmp"/row0.ppm "$tmp"/row1.ppm "$tmp"/row2.ppm "$tmp"/row3.ppm > "$tmp/row-report.txt"
incl=$(sed -n 's/^inclination=\([-0-9.]*\) view_angle=.*/\1/p' "$tmp/row-report.txt")
"$lentavo" --view-angle 60 --inclination "$incl" -d "$tmp/mapped" "$tmp"/row[0-3].ppm
width=$(identify -format '%w' "$tmp/row.png")
height=$(identify -format '%h' "$tmp/row.png")
placed=(convert -size "${width}x$((height + 3 * 60))" xc:'#303030')
k=0
while read -r name x y residual; do
  placed+=("$tmp/mapped/${name%.ppm}.png" -geometry "+${x%.*}+$((${y%.*} + 60 * k))" -composite)
  k=$((k + 1))
done < "$tmp/row.txt"
"${placed[@]}" "$tmp/placed.png"
convert "$tmp/placed.png" -resize 900x -depth 8 "$out/row-placed.png"
convert "$tmp/row.png" -background '#303030' -flatten -resize 900x "$out/row-joined.png"
for k in 0 1 2 3; do convert "$tmp/row$k.ppm" -resize 220x "$tmp/thumb$k.png"; done
convert "$tmp"/thumb[0-3].png -bordercolor '#303030' -border 4 +append "$out/row-photos.png"
ls -l "$out"

# The roll and the sphere, with the command-line tool: a photo rolled 4
# degrees and inclined 25 up, and its spherical mapping, level in the one
# resampling; then photos of two rows (-10 and +20 degrees, 30 degrees
# apart in yaw) laid on one sphere by whole-pixel moves from their GPano
# windows and the yaw alone.
"$scene" --width 1200 --height 800 --viewangle 65 --inclination 25 --roll 4 --out "$tmp/rolled.ppm"
small "$tmp/rolled.ppm" "$out/rolled-photo.png"
"$lentavo" --sphere --inclination 25 --roll 4 --view-angle 65 -o "$tmp/rolled-sphere.png" "$tmp/rolled.ppm"
small "$tmp/rolled-sphere.png" "$out/rolled-sphere.png"
gpano() { exiv2 -q -K "Xmp.GPano.$2" -Pv "$1"; }
layers=() lefts=() tops=()
for incl in -10 20; do
  for yaw in 0 30 60; do
    "$scene" --width 1200 --height 800 --viewangle 65 --yaw "$yaw" --inclination "$incl" --out "$tmp/row.ppm"
    "$lentavo" --sphere --inclination "$incl" --view-angle 65 -o "$tmp/row-$incl-$yaw.png" "$tmp/row.ppm"
    # The yaw moves the window along the sphere by f pixels a radian.
    shift=$(awk -v y="$yaw" 'BEGIN { f = 600 / (sin(32.5 * atan2(0, -1) / 180) / cos(32.5 * atan2(0, -1) / 180)); printf "%d", y * atan2(0, -1) / 180 * f + 0.5 }')
    layers+=("$tmp/row-$incl-$yaw.png")
    lefts+=($(( $(gpano "$tmp/row-$incl-$yaw.png" CroppedAreaLeftPixels) + shift )))
    tops+=("$(gpano "$tmp/row-$incl-$yaw.png" CroppedAreaTopPixels)")
  done
done
minl=$(printf '%s\n' "${lefts[@]}" | sort -n | head -1)
mint=$(printf '%s\n' "${tops[@]}" | sort -n | head -1)
args=()
for i in "${!layers[@]}"; do
  args+=("${layers[$i]}" -geometry "+$(( lefts[i] - minl ))+$(( tops[i] - mint ))" -composite)
done
convert -size 3000x1900 xc:'#808080' "${args[@]}" -trim +repage "$tmp/rows.png"
convert "$tmp/rows.png" -alpha off -depth 8 -resize 720x "$out/rows-on-sphere.png"

# Three rows joined on the sphere and a photo of the sky: five, four and
# three upright photos at inclinations -40, 5 and 45, and one aimed 0.7
# degrees off the zenith, given first, each row's inclination and rolls from
# the photos, the sky's by its overlaps with the top row, blended by lentavo
# --join --sphere.
"$scene" --width 600 --height 900 --viewangle 60 --yaw 150 --inclination 89.3 --roll 20 --out "$tmp/sky.ppm"
rows=("$tmp/sky.ppm")
for row in "-40 0 35 5" "5 20 40 4" "45 30 50 3"; do
  read -r incl first step count <<< "$row"
  for ((k = 0; k < count; k++)); do
    "$scene" --width 600 --height 900 --viewangle 60 --yaw $((first + k * step)) --inclination "$incl" \
      --roll "$(awk -v k="$k" 'BEGIN { printf "%.2f", 0.5 * sin(1.7 * k) }')" --out "$tmp/r$incl-$k.ppm"
    rows+=("$tmp/r$incl-$k.ppm")
  done
done
"$lentavo" --join "$tmp/rows-joined.png" --sphere --view-angle 60 "${rows[@]}" > "$tmp/rows-report.txt"
convert "$tmp/rows-joined.png" -background '#303030' -flatten -resize 900x -depth 8 "$out/rows-joined.png"
ls -l "$out/rows-joined.png"
