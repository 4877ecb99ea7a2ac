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

# Each table's commands run in turn, one run of each per round, RUNS
# rounds, so that a change in the machine's load falls on all of them
# alike.  A row's figures are the medians of its wall time in milliseconds
# and of its peak resident memory in MB (the largest process's, for xargs
# the largest of its children).
labels=() commands=() refs=()
add() { labels+=("$1"); refs+=("$2"); commands+=("$3"); }  # label, reference row (-1: itself), command
median_of() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
run_table() {
  local n=${#commands[@]} i r t0 t1
  for ((i = 0; i < n; i++)); do : >"$work/t$i"; : >"$work/m$i"; done
  for ((r = 0; r < runs; r++)); do
    for ((i = 0; i < n; i++)); do
      rm -rf "$work/out" && mkdir "$work/out"
      t0=$(date +%s%N)
      eval "pin /usr/bin/time -o '$work/rss' -f %M ${commands[$i]}" >/dev/null 2>&1
      t1=$(date +%s%N)
      echo $(((t1 - t0) / 1000000)) >>"$work/t$i"
      tail -n 1 "$work/rss" >>"$work/m$i"
    done
  done
  local t p rt rp ref
  for ((i = 0; i < n; i++)); do
    t=$(median_of <"$work/t$i")
    p=$(median_of <"$work/m$i" | awk '{ printf "%.0f", $1 / 1024 }')
    ref=${refs[$i]}
    [ "$ref" -ge 0 ] || ref=$i
    rt=$(median_of <"$work/t$ref")
    rp=$(median_of <"$work/m$ref" | awk '{ printf "%.0f", $1 / 1024 }')
    row "${labels[$i]}" "$t" "$(awk -v a="$t" -v b="$rt" 'BEGIN { printf "%.2f", a / b }')" "$p" \
      "$(awk -v a="$p" -v b="$rp" 'BEGIN { printf "%.2f", a / b }')"
  done
  labels=() commands=() refs=()
}

folder_mapim() {  # $1: interpolator; one process per photo, as many at once as cores
  ls "$work/folder" | xargs -P "$cores" -I{} vips mapim "$work/folder/{}" "$work/out/{}.png[compression=2]" \
    "$work/map.v" --interpolate "$1"
}
export -f folder_mapim
export work cores

row() { printf '| %-52s | %7s | %6s | %7s | %6s |\n' "$@"; }

echo "6000 x 4000 JPEG (Q 92), whole processes on cores $cpus ($cores), medians of $runs rounds;"
echo "ratios to vips mapim with the same rendering's interpolator (bilinear: classic, bicubic: precise)"
echo
q() { printf '%q' "$1"; }
photo=$(q "$work/photo.jpg") out=$(q "$work/out") map=$(q "$work/map.v") lt=$(q "$tool")
row "one photo" "ms" "time x" "peak MB" "mem x"
row "---" "---:" "---:" "---:" "---:"
add "vips mapim, bilinear, PNG level 2" -1 "vips mapim $photo $out/o.png[compression=2] $map --interpolate bilinear"
add "lentavo --classic, cylinder 65, PNG" 0 "$lt --classic --view-angle 65 -o $out/o.png $photo"
add "vips mapim, bicubic, PNG level 2" -1 "vips mapim $photo $out/o.png[compression=2] $map --interpolate bicubic"
add "lentavo (precise), cylinder 65, PNG" 2 "$lt --view-angle 65 -o $out/o.png $photo"
[ -z "$old" ] || add "before: lentavo (precise), cylinder 65, PNG" 2 "$(q "$old") -j $cores --view-angle 65 -o $out/o.png $photo"
add "lentavo (precise), cylinder 65, TIFF" 2 "$lt --view-angle 65 -o $out/o.tif $photo"
add "lentavo (precise), cone 10, PNG" 2 "$lt --view-angle 65 --inclination 10 -o $out/o.png $photo"
run_table
row "core alone: classic cylinder, one thread (bench_core)" "$core_ms" "" "" ""
echo
folder=$(q "$work")/folder/*.jpg
row "folder of 20" "ms" "time x" "peak MB" "mem x"
row "---" "---:" "---:" "---:" "---:"
add "vips mapim, bilinear, $cores processes at once" -1 "bash -c 'folder_mapim bilinear'"
add "lentavo -d --classic, cylinder 65, PNG" 0 "$lt --classic --view-angle 65 -d $out $folder"
add "vips mapim, bicubic, $cores processes at once" -1 "bash -c 'folder_mapim bicubic'"
add "lentavo -d (precise), cylinder 65, PNG" 2 "$lt --view-angle 65 -d $out $folder"
[ -z "$old" ] || add "before: lentavo -d (precise), cylinder 65, PNG" 2 "$(q "$old") -j $cores --view-angle 65 -d $out $folder"
add "lentavo -d (precise), cylinder 65, TIFF" 2 "$lt --view-angle 65 -f tiff -d $out $folder"
run_table
echo
echo "(a folder's mapim peak is one process's; $cores of them run at once)"
