#!/usr/bin/env bash
# lentavo --join against Hugin's chain (pto_gen, cpfind, autooptimiser with
# pitch and yaw freed, pano_modify, nona, verdandi) on one rendered row:
# PHOTOS photos of WIDTH x 2/3 WIDTH pixels, view angle 60, inclination 12,
# 30 degrees apart, JPEG 92.  Prints each tool's time and peak memory and
# the yaw steps and inclination each found; asserts nothing.
# Usage: bench/row_join.sh [BUILD_DIR] [PHOTOS] [WIDTH]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
photos=${2:-4}
width=${3:-2400}
height=$((width * 2 / 3))
work=$(mktemp -d -t lentavo-join-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
for cmd in pto_gen cpfind pto_var autooptimiser pano_modify nona verdandi; do
  command -v "$cmd" >/dev/null || { echo "bench/row_join.sh: needs $cmd (hugin-tools)" >&2; exit 1; }
done
files=()
for k in $(seq 0 $((photos - 1))); do
  "$build/tools/lentavo-scene" --width "$width" --height "$height" --viewangle 60 --inclination 12 \
    --yaw $((k * 30)) --supersample 2 --out "p$k.ppm"
  vips copy "p$k.ppm" "p$k.jpg[Q=92]"
  rm "p$k.ppm"
  files+=("p$k.jpg")
done
timed() {  # NAME COMMAND...: seconds and peak kilobytes
  local name=$1
  shift
  /usr/bin/time -f "$name %e %M" -o "$work/.time" "$@" >/dev/null 2>&1
  cat "$work/.time"
}
echo "photos=$photos size=${width}x$height load=$(cut -d' ' -f1 /proc/loadavg)"
echo "== lentavo (seconds, peak KB)"
timed lentavo "$build/cli/lentavo" --join row.tif --view-angle 60 --inclination auto --offsets row.txt "${files[@]}"
"$build/cli/lentavo" --join row.tif --view-angle 60 --inclination auto "${files[@]}" 2>/dev/null |
  sed -n 's/^inclination=\([-0-9.]*\) view_angle.*/inclination \1 (truth 12)/p; s/.*yaw_step=\([-0-9.]*\).*/yaw step \1 (truth 30)/p'
echo "== Hugin's chain (seconds, peak KB)"
timed pto_gen pto_gen -o p.pto -f 60 "${files[@]}"
timed cpfind cpfind --linearmatch -o p.pto p.pto
pto_var --opt "$(seq -s, 1 $((photos - 1)) | sed 's/\([0-9]*\)/y\1/g'),$(seq -s, 0 $((photos - 1)) | sed 's/\([0-9]*\)/p\1/g')" \
  -o p.pto p.pto >/dev/null 2>&1
timed autooptimiser autooptimiser -n -o opt.pto p.pto
pano_modify --projection=1 --fov=AUTO --canvas=AUTO --crop=AUTO -o opt.pto opt.pto >/dev/null 2>&1
timed nona nona -m TIFF_m -o out opt.pto
timed verdandi verdandi -o pano.tif out*.tif
grep '^i ' opt.pto | awk '{ for (i = 1; i <= NF; ++i) { if ($i ~ /^y/) y = substr($i, 2); if ($i ~ /^p/) p = substr($i, 2) }
  if (NR > 1) printf "yaw step %.4f (truth 30)\n", y - prev; printf "pitch %.4f (truth 12)\n", p; prev = y }'
