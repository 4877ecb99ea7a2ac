#!/usr/bin/env bash
# Runs the benchmarks on a 6000 x 4000 photo and prints one table of medians.
# Builds nothing: usage bench/run.sh [BUILD_DIR] (default: build), after
# `cmake --build BUILD_DIR`.  Times depend on the machine's load; nothing here
# passes or fails on a time.  LENTAVO_BENCH_RAW=FILE keeps every figure, with
# each run's times, in FILE.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d -t lentavo-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

photo=$work/photo.ppm
if "$build/tools/lentavo-scene" --width 6000 --height 4000 --supersample 1 --out "$photo" 2>"$work/scene.err"; then
  photo_from="the rendered scene"
else
  echo "scene renderer failed ($(head -c 200 "$work/scene.err")); using the core's pattern" >&2
  "$build/bench/bench_core" --write-pattern "$photo"
  photo_from="the core's pattern"
fi

echo "bench_core ..." >&2
"$build/bench/bench_core" "$photo" >"$work/figures.txt" ||
  echo "bench_core: a transform was refused or a loop gave different bytes from one run to the next" >&2
if [ -x "$build/bench/bench_opencv" ]; then
  echo "bench_opencv ..." >&2
  "$build/bench/bench_opencv" "$photo" >>"$work/figures.txt"
else
  echo "bench_opencv not built (no OpenCV): its rows stay empty" >&2
fi

if [ -x "$build/bench/lentavo-bench" ] && command -v gimp-console >/dev/null; then
  echo "GIMP bench (one session of several minutes; the uncached floor alone takes about half a minute) ..." >&2
  profile=$work/profile
  mkdir -p "$profile/plug-ins" "$profile/gradients" "$profile/brushes" "$profile/patterns"
  cp "$build/src/gimp-lentavo" "$build/bench/lentavo-bench" "$profile/plug-ins/"
  report=$work/gimp-report.txt
  GIMP2_DIRECTORY=$profile LENTAVO_BENCH_PHOTO=$photo timeout 2400 gimp-console -i -d -f \
    -b "(lentavo-bench-run RUN-NONINTERACTIVE \"$report\")" -b '(gimp-quit 0)' \
    >"$work/gimp.log" 2>&1 || true
  if grep -q '^done 1$' "$report" 2>/dev/null; then
    cat "$report" >>"$work/figures.txt"
  else
    echo "the GIMP bench gave no complete report; GIMP's output:" >&2
    cat "$work/gimp.log" >&2
    [ -f "$report" ] && cat "$report" >&2
  fi
else
  echo "lentavo-bench or gimp-console missing: the GIMP rows stay empty" >&2
fi

if [ -n "${LENTAVO_BENCH_RAW:-}" ]; then cp "$work/figures.txt" "$LENTAVO_BENCH_RAW"; fi

awk -v photo_from="$photo_from" '
  /^#/ { next }
  { v[$1] = $2 }
  function ms(k) { return (k in v) ? sprintf("%10.1f", v[k]) : sprintf("%10s", "-") }
  function ratio(a, b) { return (a in v && b in v && v[b] > 0) ? sprintf("%10.2f", v[a] / v[b]) : sprintf("%10s", "-") }
  function row(label, k) { printf "%-62s %s\n", label, ms(k) }
  function rrow(label, a, b) { printf "%-62s %s\n", label, ratio(a, b) }
  END {
    printf "6000 x 4000 photo from %s, view angle 65; medians of 5 runs (ms)\n\n", photo_from
    printf "cylindrical mapping\n"
    row("core alone, one thread: run_cylinder on RGBA", "core_rgba_median_ms")
    row("core alone, one thread: run_cylinder on RGB", "core_rgb_median_ms")
    row("core alone, whole in-place run on RGB (alpha, loop, cut)", "core_apply_median_ms")
    row("  the loop over column-major buffers, RGBA (no strided copies)", "core_rgba_colmajor_median_ms")
    row("OpenCV CylindricalWarper, one thread: maps + remap, RGBA", "opencv_rgba_median_ms")
    row("OpenCV CylindricalWarper, one thread: maps + remap, RGB", "opencv_rgb_median_ms")
    row("OpenCV remap alone, RGBA", "opencv_rgba_remap_median_ms")
    row("OpenCV remap alone, RGB", "opencv_rgb_remap_median_ms")
    row("plug-in in GIMP on the RGB photo (adds alpha in its run)", "plugin_rgb_median_ms")
    row("plug-in in GIMP on the RGBA photo", "plugin_rgba_median_ms")
    row("floor: columns through pixel regions, RGB", "floor_rgb_median_ms")
    row("floor: columns through pixel regions, RGBA", "floor_rgba_median_ms")
    row("floor: add alpha + columns, RGB photo (like the plug-in)", "floor_alpha_rgb_median_ms")
    row("  of which gimp_layer_add_alpha", "add_alpha_median_ms")
    row("  gimp_layer_resize to the mapped columns, RGBA", "resize_median_ms")
    row("  600 gimp_progress_update calls", "progress_median_ms")
    row("floor without a sized tile cache, RGB (one run)", "floor_nocache_rgb_median_ms")
    row("a refused call of the plug-in (start-up and round trip)", "call_refused_median_ms")
    printf "\nratios\n"
    rrow("core / OpenCV, RGBA (maps + remap)", "core_rgba_median_ms", "opencv_rgba_median_ms")
    rrow("core / OpenCV, RGB (maps + remap)", "core_rgb_median_ms", "opencv_rgb_median_ms")
    rrow("plug-in / floor, RGB photo, alpha step in both", "plugin_rgb_median_ms", "floor_alpha_rgb_median_ms")
    rrow("plug-in / floor, RGBA photo", "plugin_rgba_median_ms", "floor_rgba_median_ms")
    rrow("plug-in on RGB / floor on RGB (alpha only in the plug-in)", "plugin_rgb_median_ms", "floor_rgb_median_ms")
    rrow("floor without / with a sized tile cache, RGB", "floor_nocache_rgb_median_ms", "floor_rgb_median_ms")
    if ("plugin_rgb_hash" in v && "core_apply_hash" in v)
      printf "\nplug-in result %s, core in place %s; same bytes: %s\n", v["plugin_rgb_result"],
             v["core_apply_size"], (v["plugin_rgb_hash"] == v["core_apply_hash"] ? "yes" : "NO")

    printf "\nperspective correction, inclination 10, output %s (ms)\n", size("persp_size")
    row("core alone, one thread: run_perspective on RGBA", "core_persp_rgba_median_ms")
    row("core alone, whole in-place run on RGB (resize, alpha, loop, cut)", "core_persp_apply_median_ms")
    row("plug-in in GIMP on the RGB photo", "plugin_persp_median_ms")
    row("floor: the same rows through pixel regions, same frame steps", "floor_persp_median_ms")
    row("  the frame with the core loop, run from the bench process", "inproc_persp_median_ms")
    row("GIMP perspective transform, linear, same corners", "gimp_persp_median_ms")
    rrow("plug-in / floor", "plugin_persp_median_ms", "floor_persp_median_ms")
    rrow("plug-in / GIMP perspective transform", "plugin_persp_median_ms", "gimp_persp_median_ms")
    rrow("  in-process frame with the loop / floor", "inproc_persp_median_ms", "floor_persp_median_ms")
    same("perspective", "plugin_persp", "core_persp_apply")

    cone("10", "cone10")
    cone("30", "cone30")
  }
  function size(k) { return (k in v) ? v[k] : "-" }
  function same(label, p, c) {
    if ((p "_hash") in v && (c "_hash") in v)
      printf "%s: plug-in result %s, core in place %s; same bytes: %s\n", label, v[p "_result"],
             v[c "_size"], (v[p "_hash"] == v[c "_hash"] ? "yes" : "NO")
  }
  function cone(incl, tag) {
    printf "\nconical mapping, inclination %s, output %s, band capacity %s, enlarges %s (ms)\n",
           incl, size(tag "_size"), size(tag "_band_capacity"), size(tag "_enlarges")
    row("core alone, one thread: run_cone on RGBA (bands read in place)", "core_" tag "_rgba_median_ms")
    row("core alone, whole in-place run on RGB (alpha, loop, cut)", "core_" tag "_apply_median_ms")
    row("plug-in in GIMP on the RGB photo", "plugin_" tag "_median_ms")
    row("floor: the same bands and columns through pixel regions", "floor_" tag "_median_ms")
    if ((tag "_band_mpixels") in v)
      printf "%-62s %10s\n", "  source pixels read per run through bands (millions)", v[tag "_band_mpixels"]
    rrow("plug-in / floor", "plugin_" tag "_median_ms", "floor_" tag "_median_ms")
    rrow("core cone / core cylinder, RGBA loop", "core_" tag "_rgba_median_ms", "core_rgba_median_ms")
    rrow("core cone / core cylinder, whole in-place run", "core_" tag "_apply_median_ms", "core_apply_median_ms")
    same("cone " incl, "plugin_" tag, "core_" tag "_apply")
  }' "$work/figures.txt"
