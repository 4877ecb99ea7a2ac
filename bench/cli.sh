#!/usr/bin/env bash
# The command-line tool as a whole process on a 24-megapixel JPEG, one photo
# and a folder of 20, on all cores, against libvips reading and writing the
# same files without mapping and against `vips mapim` with a prepared
# cylindrical map.  Prints medians of RUNS runs (default 5) in milliseconds;
# asserts nothing.  Usage: bench/cli.sh [BUILD_DIR] [RUNS], after
# `cmake --build BUILD_DIR`.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
tool=$build/cli/lentavo
work=$(mktemp -d -t lentavo-cli-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
command -v vips >/dev/null || { echo "bench/cli.sh: needs vips (libvips-tools)" >&2; exit 1; }
cores=$(nproc)

"$build/tools/lentavo-scene" --width 6000 --height 4000 --supersample 1 --out "$work/scene.ppm"
vips copy "$work/scene.ppm" "$work/photo.jpg[Q=92]"
# The core's own time on the decoded photo, from the core's benchmark.
vips copy "$work/photo.jpg" "$work/decoded.ppm"
core_ms=$("$build/bench/bench_core" "$work/decoded.ppm" | awk '$1 == "core_apply_median_ms" { print $2 }')
rm "$work/scene.ppm" "$work/decoded.ppm"
mkdir "$work/folder" "$work/out"
for i in $(seq -w 1 20); do cp "$work/photo.jpg" "$work/folder/p$i.jpg"; done

# The cylinder at 65 degrees as a map for mapim: output (x, y) reads source
# (f tan a + cx, (y - cy) / cos a + cy), a = (x - cx) / f.
cx=3000 cy=2000
f=$(awk -v cx=$cx 'BEGIN { printf "%.10f", cx / (sin(32.5 * atan2(1, 1) / 45) / cos(32.5 * atan2(1, 1) / 45)) }')
k=$(awk -v f="$f" 'BEGIN { printf "%.12f", 45 / atan2(1, 1) / f }')
m=$work/map
mkdir "$m"
vips xyz "$m/xy.v" 6000 4000
vips extract_band "$m/xy.v" "$m/x.v" 0
vips extract_band "$m/xy.v" "$m/y.v" 1
vips linear -- "$m/x.v" "$m/deg.v" "$k" "$(awk -v k="$k" -v cx=$cx 'BEGIN { printf "%.12f", -k * cx }')"
vips math "$m/deg.v" "$m/tan.v" tan
vips math "$m/deg.v" "$m/cos.v" cos
vips linear "$m/tan.v" "$m/sx.v" "$f" "$cx"
vips linear -- "$m/y.v" "$m/dy.v" 1 "-$cy"
vips divide "$m/dy.v" "$m/cos.v" "$m/q.v"
vips linear "$m/q.v" "$m/sy.v" 1 "$cy"
vips bandjoin "$m/sx.v $m/sy.v" "$work/map.v"
rm -rf "$m"

# Median wall time of a command, in milliseconds.
median() {
  local times=() t0 t1
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir "$work/out"
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

folder_vips() {  # $1: output suffix with options
  ls "$work/folder" | xargs -P "$cores" -I{} vips copy "$work/folder/{}" "$work/out/{}$1"
}
folder_mapim() {
  ls "$work/folder" | xargs -P "$cores" -I{} vips mapim "$work/folder/{}" "$work/out/{}.png[compression=2]" "$work/map.v"
}

row() { printf '| %-66s | %8s |\n' "$1" "$2"; }
echo "6000 x 4000 JPEG, whole processes, $cores cores, medians of $runs runs"
echo
row "one photo" "ms"
row "---" "---:"
row "vips copy, PNG (default level 6)" "$(median vips copy "$work/photo.jpg" "$work/out/o.png")"
row "vips copy, PNG at level 2 (the tool's level)" "$(median vips copy "$work/photo.jpg" "$work/out/o.png[compression=2]")"
row "vips copy, RGBA PNG at level 2" "$(median sh -c "vips bandjoin_const '$work/photo.jpg' '$work/out/o.png[compression=2]' 255")"
row "vips copy, TIFF LZW" "$(median vips copy "$work/photo.jpg" "$work/out/o.tif[compression=lzw,predictor=horizontal]")"
row "vips mapim, prepared cylinder map, PNG at level 2" "$(median vips mapim "$work/photo.jpg" "$work/out/o.png[compression=2]" "$work/map.v")"
row "core alone: apply_in_place, cylinder 65, one thread (bench_core)" "$core_ms"
row "lentavo, cylinder 65, PNG" "$(median "$tool" --view-angle 65 -o "$work/out/o.png" "$work/photo.jpg")"
row "lentavo, cylinder 65, TIFF" "$(median "$tool" --view-angle 65 -o "$work/out/o.tif" "$work/photo.jpg")"
row "lentavo, cone 10, PNG" "$(median "$tool" --view-angle 65 --inclination 10 -o "$work/out/o.png" "$work/photo.jpg")"
row "lentavo, perspective 10, PNG" "$(median "$tool" --view-angle 65 --inclination 10 --perspective -o "$work/out/o.png" "$work/photo.jpg")"
echo
row "folder of 20" "ms"
row "---" "---:"
row "vips copy, PNG at level 2, $cores at once" "$(median folder_vips ".png[compression=2]")"
row "vips copy, TIFF LZW, $cores at once" "$(median folder_vips ".tif[compression=lzw,predictor=horizontal]")"
row "vips mapim, prepared cylinder map, PNG at level 2, $cores at once" "$(median folder_mapim)"
row "lentavo -d, cylinder 65, PNG" "$(median "$tool" --view-angle 65 -d "$work/out" "$work"/folder/*.jpg)"
row "lentavo -d, cylinder 65, TIFF" "$(median "$tool" --view-angle 65 -f tiff -d "$work/out" "$work"/folder/*.jpg)"
row "lentavo -d, cone 10, PNG" "$(median "$tool" --view-angle 65 --inclination 10 -d "$work/out" "$work"/folder/*.jpg)"

# Peak resident memory of the tool (the kernel's maximum RSS of the process)
# against what the run must hold: the photo as the transform reads it (with
# its alpha channel) and the output.  The ratio is of the peak above the
# process's own (the tool on a 60 x 40 photo: libraries, threads).
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
vips black "$work/tiny.v" 60 40 --bands 3
vips copy "$work/tiny.v" "$work/tiny.jpg"
mem_row() {  # $1: label, $2: output file, then the command; $3 .. the command
  local label=$1 out=$2 kb base w h b
  shift 2
  kb=$(peak_kb "$@")
  base=$(peak_kb "$tool" --view-angle 65 -o "$work/out/tiny.png" "$work/tiny.jpg")
  w=$(vipsheader -f width "$out") h=$(vipsheader -f height "$out") b=$(vipsheader -f bands "$out")
  awk -v kb="$kb" -v base="$base" -v ow="$w" -v oh="$h" -v ob="$b" -v label="$label" 'BEGIN {
    need = (6000 * 4000 * 4 + ow * oh * ob) / 1048576
    printf "| %-50s | %8.0f | %8.0f | %8.0f | %6.3f |\n", label, kb / 1024, base / 1024, need,
           (kb - base) / 1024 / need }'
}
echo
printf '| %-50s | %8s | %8s | %8s | %6s |\n' "peak memory, one 6000 x 4000 RGB JPEG" "RSS MB" "own MB" "box+out" "ratio"
printf '| %-50s | %8s | %8s | %8s | %6s |\n' "---" "---:" "---:" "---:" "---:"
for j in 1 "$cores"; do
  mem_row "lentavo -j $j, cylinder 65, PNG" "$work/out/m.png" "$tool" -j "$j" --view-angle 65 -o "$work/out/m.png" "$work/photo.jpg"
  rm -f "$work/out/m.png"
  mem_row "lentavo -j $j, cylinder 65, --classic, PNG" "$work/out/m.png" "$tool" -j "$j" --classic --view-angle 65 -o "$work/out/m.png" "$work/photo.jpg"
  rm -f "$work/out/m.png"
  mem_row "lentavo -j $j, cylinder 65, TIFF" "$work/out/m.tif" "$tool" -j "$j" --view-angle 65 -o "$work/out/m.tif" "$work/photo.jpg"
  rm -f "$work/out/m.tif"
  mem_row "lentavo -j $j, cone 10, PNG" "$work/out/c.png" "$tool" -j "$j" --view-angle 65 --inclination 10 -o "$work/out/c.png" "$work/photo.jpg"
  rm -f "$work/out/c.png"
done

# A 16-bit 30000 x 20000 photo: mapped within the bound, or refused with
# the bound in the message.
vips black "$work/big.v" 30000 20000 --bands 3
vips cast "$work/big.v" "$work/big16.v" ushort
vips copy "$work/big16.v" "$work/big16.png[compression=1,bitdepth=16]" --interpretation rgb16
rm "$work/big16.v"
rm "$work/big.v"
vipsheader "$work/big16.png" | sed 's/^/  /'
echo
echo "16-bit 30000 x 20000 RGB cylinder:"
/usr/bin/time -f "peak RSS %M kB, exit %x" "$tool" --view-angle 65 -o "$work/out/big.png" "$work/big16.png" 2>&1 | sed 's/^/  /'
