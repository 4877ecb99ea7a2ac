#!/usr/bin/env bash
# The command-line tool as a whole process on a 24-megapixel JPEG, one photo
# and a folder of 20, against `vips mapim` with a map of the same cylinder
# computed beforehand (bilinear beside the classic rendering, bicubic beside
# the precise one), every command confined to the same cores.  Prints the
# medians of RUNS runs (default 5) of the wall time and of the peak resident
# memory, and their ratios to mapim's; asserts nothing.
#   bench/cli.sh [BUILD_DIR] [RUNS]     after `cmake --build BUILD_DIR`
# LENTAVO_BENCH_CPUS=LIST (taskset's form, default 0-4 where the process may
# run on five cores, else every core it may run on) sets the cores;
# LENTAVO_BENCH_OLD=TOOL adds rows for another build of the tool (before).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
tool=$build/cli/lentavo
work=$(mktemp -d -t lentavo-cli-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
command -v vips >/dev/null || { echo "bench/cli.sh: needs vips (libvips-tools)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench/cli.sh: needs /usr/bin/time (the time package)" >&2; exit 1; }
cpus=${LENTAVO_BENCH_CPUS:-}
if [ -z "$cpus" ]; then
  if taskset -c 0-4 true 2>/dev/null && [ "$(taskset -c 0-4 nproc)" = 5 ]; then cpus=0-4; else cpus=$(taskset -pc $$ | sed 's/.*: //'); fi
fi
pin() { taskset -c "$cpus" "$@"; }
old=${LENTAVO_BENCH_OLD:-}
cores=$(pin nproc)

"$build/tools/lentavo-scene" --width 6000 --height 4000 --supersample 1 --out "$work/scene.ppm"
vips copy "$work/scene.ppm" "$work/photo.jpg[Q=92]"
# The core's own time on the decoded photo, from the core's benchmark: the
# classic cylinder on one thread.
vips copy "$work/photo.jpg" "$work/decoded.ppm"
core_ms=$(LENTAVO_BENCH_RUNS=$runs pin "$build/bench/bench_core" "$work/decoded.ppm" |
          awk '$1 == "core_cyl_u8_one_median_ms" { print $2 }')
rm "$work/scene.ppm" "$work/decoded.ppm"
mkdir "$work/folder" "$work/out"
for i in $(seq -w 1 20); do cp "$work/photo.jpg" "$work/folder/p$i.jpg"; done

# The cylinder at 65 degrees as a map for mapim: output pixel centre
# (x + 0.5, y + 0.5) reads source (f tan a + cx, (y + 0.5 - cy) / cos a + cy),
# a = (x + 0.5 - cx) / f, less half a pixel for mapim's pixel-corner
# coordinates.
cx=3000 cy=2000
f=$(awk -v cx=$cx 'BEGIN { printf "%.10f", cx / (sin(32.5 * atan2(1, 1) / 45) / cos(32.5 * atan2(1, 1) / 45)) }')
k=$(awk -v f="$f" 'BEGIN { printf "%.12f", 45 / atan2(1, 1) / f }')
m=$work/map
mkdir "$m"
vips xyz "$m/xy.v" 6000 4000
vips extract_band "$m/xy.v" "$m/x.v" 0
vips extract_band "$m/xy.v" "$m/y.v" 1
vips linear -- "$m/x.v" "$m/deg.v" "$k" "$(awk -v k="$k" -v cx=$cx 'BEGIN { printf "%.12f", k * (0.5 - cx) }')"
vips math "$m/deg.v" "$m/tan.v" tan
vips math "$m/deg.v" "$m/cos.v" cos
vips linear "$m/tan.v" "$m/sx.v" "$f" "$(awk -v cx=$cx 'BEGIN { print cx - 0.5 }')"
vips linear -- "$m/y.v" "$m/dy.v" 1 "$(awk -v cy=$cy 'BEGIN { print 0.5 - cy }')"
vips divide "$m/dy.v" "$m/cos.v" "$m/q.v"
vips linear "$m/q.v" "$m/sy.v" 1 "$(awk -v cy=$cy 'BEGIN { print cy - 0.5 }')"
vips bandjoin "$m/sx.v $m/sy.v" "$work/map.v"
rm -rf "$m"

# Runs a command RUNS times on the cores; prints the median wall time in
# milliseconds and the median peak resident memory in MB (the largest
# process's, for xargs the largest of its children).
measure() {
  local times=() peaks=() t0 t1
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir "$work/out"
    t0=$(date +%s%N)
    pin /usr/bin/time -o "$work/rss" -f %M "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
    peaks+=($(tail -n 1 "$work/rss"))
  done
  local t p
  t=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  p=$(printf '%s\n' "${peaks[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.0f", a[int((NR + 1) / 2)] / 1024 }')
  echo "$t $p"
}

folder_mapim() {  # $1: interpolator; one process per photo, as many at once as cores
  ls "$work/folder" | xargs -P "$cores" -I{} vips mapim "$work/folder/{}" "$work/out/{}.png[compression=2]" \
    "$work/map.v" --interpolate "$1"
}
export -f folder_mapim
export work cores

row() { printf '| %-52s | %7s | %6s | %7s | %6s |\n' "$@"; }
# $1 label, $2 "ms MB" of the command, $3 "ms MB" of the reference
ratio_row() {
  read -r t p <<<"$2"
  read -r rt rp <<<"$3"
  row "$1" "$t" "$(awk -v a="$t" -v b="$rt" 'BEGIN { printf "%.2f", a / b }')" "$p" \
    "$(awk -v a="$p" -v b="$rp" 'BEGIN { printf "%.2f", a / b }')"
}

echo "6000 x 4000 JPEG (Q 92), whole processes on cores $cpus ($cores), medians of $runs runs;"
echo "ratios to vips mapim with the same rendering's interpolator (bilinear: classic, bicubic: precise)"
echo
one_bl=$(measure vips mapim "$work/photo.jpg" "$work/out/o.png[compression=2]" "$work/map.v" --interpolate bilinear)
one_bc=$(measure vips mapim "$work/photo.jpg" "$work/out/o.png[compression=2]" "$work/map.v" --interpolate bicubic)
row "one photo" "ms" "time x" "peak MB" "mem x"
row "---" "---:" "---:" "---:" "---:"
ratio_row "vips mapim, bilinear, PNG level 2" "$one_bl" "$one_bl"
ratio_row "lentavo --classic, cylinder 65, PNG" "$(measure "$tool" --classic --view-angle 65 -o "$work/out/o.png" "$work/photo.jpg")" "$one_bl"
ratio_row "vips mapim, bicubic, PNG level 2" "$one_bc" "$one_bc"
ratio_row "lentavo (precise), cylinder 65, PNG" "$(measure "$tool" --view-angle 65 -o "$work/out/o.png" "$work/photo.jpg")" "$one_bc"
[ -z "$old" ] || ratio_row "before: lentavo (precise), cylinder 65, PNG" "$(measure "$old" -j "$cores" --view-angle 65 -o "$work/out/o.png" "$work/photo.jpg")" "$one_bc"
ratio_row "lentavo (precise), cylinder 65, TIFF" "$(measure "$tool" --view-angle 65 -o "$work/out/o.tif" "$work/photo.jpg")" "$one_bc"
ratio_row "lentavo (precise), cone 10, PNG" "$(measure "$tool" --view-angle 65 --inclination 10 -o "$work/out/o.png" "$work/photo.jpg")" "$one_bc"
row "core alone: classic cylinder, one thread (bench_core)" "$core_ms" "" "" ""
echo
fold_bl=$(measure bash -c 'folder_mapim bilinear')
fold_bc=$(measure bash -c 'folder_mapim bicubic')
row "folder of 20" "ms" "time x" "peak MB" "mem x"
row "---" "---:" "---:" "---:" "---:"
ratio_row "vips mapim, bilinear, $cores processes at once" "$fold_bl" "$fold_bl"
ratio_row "lentavo -d --classic, cylinder 65, PNG" "$(measure "$tool" --classic --view-angle 65 -d "$work/out" "$work"/folder/*.jpg)" "$fold_bl"
ratio_row "vips mapim, bicubic, $cores processes at once" "$fold_bc" "$fold_bc"
ratio_row "lentavo -d (precise), cylinder 65, PNG" "$(measure "$tool" --view-angle 65 -d "$work/out" "$work"/folder/*.jpg)" "$fold_bc"
[ -z "$old" ] || ratio_row "before: lentavo -d (precise), cylinder 65, PNG" "$(measure "$old" -j "$cores" --view-angle 65 -d "$work/out" "$work"/folder/*.jpg)" "$fold_bc"
ratio_row "lentavo -d (precise), cylinder 65, TIFF" "$(measure "$tool" --view-angle 65 -f tiff -d "$work/out" "$work"/folder/*.jpg)" "$fold_bc"
echo
echo "(a folder's mapim peak is one process's; $cores of them run at once)"
