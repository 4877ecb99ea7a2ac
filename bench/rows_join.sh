#!/usr/bin/env bash
# lentavo --join --sphere against Hugin's chain (pto_gen, cpfind, autooptimiser
# with yaw, pitch and roll freed, pano_modify, nona equirectangular,
# verdandi) on one rendered set of three rows: 5, 4 and 3 photos of WIDTH x
# 2/3 WIDTH pixels at inclinations -30, 5 and 40, view angle 70, 40, 45 and
# 50 degrees apart, rolls up to 0.5 degree, JPEG 92.  Prints each tool's
# time and peak memory and each one's errors against the truth: yaw steps,
# inclinations and rolls; asserts nothing.
# Usage: bench/rows_join.sh [BUILD_DIR] [WIDTH]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
width=${2:-2400}
height=$((width * 2 / 3))
work=$(mktemp -d -t lentavo-rows-bench.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work"
for cmd in pto_gen cpfind pto_var autooptimiser pano_modify nona verdandi; do
  command -v "$cmd" >/dev/null || { echo "bench/rows_join.sh: needs $cmd (hugin-tools)" >&2; exit 1; }
done
files=()
: > truth.txt
for row in "-30 0 40 5" "5 20 45 4" "40 30 50 3"; do
  read -r incl first step count <<< "$row"
  for ((k = 0; k < count; k++)); do
    name="r${incl}_$k"
    roll=$(awk -v k="$k" -v i="$incl" 'BEGIN { printf "%.2f", 0.5 * sin(1.7 * k + i) }')
    # Four at a time: a 24-megapixel scene takes a while.
    ("$build/tools/lentavo-scene" --width "$width" --height "$height" --viewangle 70 --yaw $((first + k * step)) \
      --inclination "$incl" --roll "$roll" --supersample 2 --out "$name.ppm" &&
      vips copy "$name.ppm" "$name.jpg[Q=92]" && rm "$name.ppm") &
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
    files+=("$name.jpg")
    echo "$name.jpg $((first + k * step)) $incl $roll" >> truth.txt
  done
done
wait
timed() {  # NAME COMMAND...: seconds and peak kilobytes; standard output to NAME.out
  local name=$1
  shift
  /usr/bin/time -f "$name %e %M" -o "$work/.time" "$@" >"$work/$name.out" 2>/dev/null || echo "$name failed"
  cat "$work/.time"
  [ "$name" = lentavo ] || cat "$work/.time" >> "$work/hugin-times"
}
echo "photos=${#files[@]} size=${width}x$height load=$(cut -d' ' -f1 /proc/loadavg)"
echo "== lentavo (seconds, peak KB)"
timed lentavo "$build/cli/lentavo" --join pano.tif --sphere --view-angle 70 --offsets pano.txt "${files[@]}"
mv lentavo.out report.txt
f=$(sed -n 's/.*pixels_per_radian=\([0-9.]*\).*/\1/p' report.txt)
sed -n 's/^row \([0-9]\): inclination=\([-0-9.]*\).*/row \1 inclination \2/p' report.txt
# Each photo's yaw and inclination as the tool reports them.
sed -n 's/^\([^ ]*\): row=[0-9]* yaw=\([-0-9.]*\) inclination=\([-0-9.]*\) roll=.*/\1 \2 \3/p' report.txt | sort > lentavo.txt
echo "== Hugin's chain (seconds, peak KB)"
timed pto_gen pto_gen -o p.pto -f 70 "${files[@]}"
timed cpfind cpfind --multirow -o p.pto p.pto
n=${#files[@]}
pto_var --opt "$(seq -s, 1 $((n - 1)) | sed 's/\([0-9]*\)/y\1/g'),$(seq -s, 0 $((n - 1)) | sed 's/\([0-9]*\)/p\1/g'),$(seq -s, 0 $((n - 1)) | sed 's/\([0-9]*\)/r\1/g')" \
  -o p.pto p.pto >/dev/null 2>&1
timed autooptimiser autooptimiser -n -o opt.pto p.pto
pano_modify --projection=2 --fov=AUTO --canvas=AUTO --crop=AUTO -o opt.pto opt.pto >/dev/null 2>&1
timed nona nona -m TIFF_m -o out opt.pto
timed verdandi verdandi -o hpano.tif out*.tif
awk '{ t += $2; if ($3 > m) m = $3 } END { printf "hugin total %.2f %d\n", t, m }' hugin-times
paste -d' ' <(cut -d' ' -f1 truth.txt) <(grep '^i ' opt.pto | awk '{ for (i = 1; i <= NF; ++i) {
    if ($i ~ /^y/) y = substr($i, 2); if ($i ~ /^p/) p = substr($i, 2) } print y, p }') | sort > hugin.txt
# Against the truth up to a turn of the whole: the angle between every two
# photos' optical axes, the largest error.
pairs() {  # NAME FILE (name yaw pitch, sorted)
  join <(sort truth.txt) "$2" | awk -v who="$1" '
    function axis(y, p, v) { y *= atan2(0, -1) / 180; p *= atan2(0, -1) / 180
      v[1] = cos(p) * sin(y); v[2] = sin(p); v[3] = cos(p) * cos(y) }
    function angle(a1, a2, a3, b1, b2, b3, d) { d = a1 * b1 + a2 * b2 + a3 * b3; if (d > 1) d = 1
      return atan2(sqrt(1 - d * d), d) * 180 / atan2(0, -1) }
    { axis($2, $3, t); axis($5, $6, m); n++; for (i = 1; i <= 3; ++i) { T[n, i] = t[i]; M[n, i] = m[i] } }
    END { for (a = 1; a <= n; ++a) for (b = a + 1; b <= n; ++b) {
            e = angle(T[a,1], T[a,2], T[a,3], T[b,1], T[b,2], T[b,3]) - angle(M[a,1], M[a,2], M[a,3], M[b,1], M[b,2], M[b,3])
            if (e < 0) e = -e; if (e > w) w = e }
          printf "%s: largest error of the angle between two photos'"'"' axes %.4f degree (%.2f px at f)\n", who, w, w * atan2(0, -1) / 180 * f }' f="$f"
}
pairs lentavo lentavo.txt
pairs hugin hugin.txt
echo "load=$(cut -d' ' -f1 /proc/loadavg)"
