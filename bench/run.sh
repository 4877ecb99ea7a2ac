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
  echo "bench_core: the loop gave different bytes from one run to the next" >&2
if [ -x "$build/bench/bench_opencv" ]; then
  echo "bench_opencv ..." >&2
  "$build/bench/bench_opencv" "$photo" >>"$work/figures.txt"
else
  echo "bench_opencv not built (no OpenCV): its rows stay empty" >&2
fi

if [ -x "$build/bench/lentavo-bench" ] && command -v gimp-console >/dev/null; then
  echo "GIMP bench (one session; the uncached floor alone takes about half a minute) ..." >&2
  profile=$work/profile
  mkdir -p "$profile/plug-ins" "$profile/gradients" "$profile/brushes" "$profile/patterns"
  cp "$build/src/gimp-lentavo" "$build/bench/lentavo-bench" "$profile/plug-ins/"
  report=$work/gimp-report.txt
  GIMP2_DIRECTORY=$profile LENTAVO_BENCH_PHOTO=$photo timeout 900 gimp-console -i -d -f \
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
  }' "$work/figures.txt"
