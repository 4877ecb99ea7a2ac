#!/usr/bin/env bash
# The preview's latency in the real dialog: the full GIMP under Xvfb opens a
# 6000 x 4000 photo and runs the plug-in interactively once per transform;
# bench/preview_latency (an X client) drags the view angle's scale by 50
# steps in each dialog and times every step from the key press to the
# redrawn preview.  Prints the median and the worst step per transform, and
# the core's share of a step.  Asserts nothing.
# Usage: bench/preview_latency.sh [BUILD_DIR] (default: build), after
# `cmake --build BUILD_DIR`; LENTAVO_KEEP=1 keeps the work folder (GIMP's log).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
for tool in gimp xvfb-run; do
  command -v "$tool" >/dev/null || { echo "$tool not found: it is required" >&2; exit 1; }
done
client=$build/bench/preview_latency
for f in "$build/src/gimp-lentavo" "$build/tools/lentavo-scene" "$client"; do
  [ -x "$f" ] || { echo "$f not built" >&2; exit 1; }
done
work=$(mktemp -d -t lentavo-latency.XXXXXX)
trap '[ -n "${LENTAVO_KEEP:-}" ] || rm -rf "$work"' EXIT

photo=$work/photo.ppm
"$build/tools/lentavo-scene" --width 6000 --height 4000 --supersample 1 --out "$photo" 2>"$work/scene.err" ||
  { echo "scene renderer failed: $(head -c 200 "$work/scene.err")" >&2; exit 1; }

# One batch command for all dialogs: a cancelled run is an error to
# Script-Fu, which catch turns into a value.
script="(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$photo\" \"$photo\")))
               (layer (car (gimp-image-get-active-layer img))))"
for t in cylinder perspective cone; do
  script+="
  (gimp-procedural-db-set-data \"plug_in_template\" 28 $("$client" blob "$t"))
  (catch #f (gimp-lentavo RUN-INTERACTIVE img layer 0 0 0 0 0 0 0))"
done
batch=(-b "$script)")
batch+=(-b '(gimp-quit 0)')

profile=$work/profile
mkdir -p "$profile/plug-ins" "$profile/gradients" "$profile/brushes" "$profile/patterns"
cp "$build/src/gimp-lentavo" "$profile/plug-ins/"
export GIMP2_DIRECTORY=$profile LANGUAGE=en LC_ALL=C.UTF-8
figures=$work/figures.txt
echo "dragging the view angle in three dialogs (about a minute) ..." >&2
timeout 600 xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  gimp -n -d -f -s "${@:3}" > "$1/gimp.log" 2>&1 &
  gimp_pid=$!
  "$2" drive "$1/figures.txt" cylinder perspective cone
  wait "$gimp_pid"
' latency "$work" "$client" "${batch[@]}" || true
"$client" core "$photo" >> "$figures"

[ -s "$figures" ] || { echo "no figures; GIMP's output:" >&2; tail -30 "$work/gimp.log" >&2; exit 1; }
awk '
  /^#/ { print; next }
  { v[$1] = $2 }
  END {
    printf "\npreview latency on a 6000 x 4000 photo, 50 steps of the view angle (40 to 90) (ms)\n"
    printf "%-14s %14s %14s %14s %14s\n", "transform", "dialog median", "dialog worst", "core median", "core worst"
    n = split("cylinder perspective cone", t, " ")
    for (i = 1; i <= n; i++)
      printf "%-14s %14s %14s %14s %14s\n", t[i], v["dialog_" t[i] "_median_ms"], v["dialog_" t[i] "_worst_ms"],
             v["core_" t[i] "_median_ms"], v["core_" t[i] "_worst_ms"]
  }' "$figures"
