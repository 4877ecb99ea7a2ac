#!/usr/bin/env bash
# Runs the benchmarks on a 6000 x 4000 photo and prints one table of medians
# and ratios, all measured in this one run.  Builds nothing:
#   bench/run.sh [BUILD_DIR [OLD_PLUGIN]]
# after `cmake --build BUILD_DIR` (default: build).  OLD_PLUGIN is a
# gimp-lentavo binary from before the GEGL host (the same procedure name),
# timed in sessions of its own; without it the "before" rows stay empty.
# Times depend on the machine's load; nothing here passes or fails on a time.
# LENTAVO_BENCH_PHOTO=FILE uses that photo instead of rendering one;
# LENTAVO_BENCH_RUNS (default 5) runs of the core and OpenCV;
# LENTAVO_BENCH_GIMP_RUNS (default 3) runs in each GIMP session;
# LENTAVO_BENCH_GIMP_THREADS ("5 2" by default) GIMP's num-processors, one
# session each;
# LENTAVO_BENCH_BIG=WIDTHxHEIGHT (30000x20000, say) adds a session on a
# layer of that size at the first of those thread counts: the cylinder,
# the plain floor and the lens distortion filter once each (about 10 GB);
# LENTAVO_BENCH_OLD_DEPTHS ("u8" by default, "u8 u16" for both) the photo's
# depths the old plug-in is timed on;
# LENTAVO_BENCH_GIMP_ONLY=1 runs only the GIMP sessions;
# LENTAVO_BENCH_RAW=FILE keeps every figure, with each run's times;
# LENTAVO_BENCH_FROM=FILE prints the table from such a file, measuring nothing.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
old_plugin=${2:-}
[ -z "$old_plugin" ] || old_plugin=$(cd "$(dirname "$old_plugin")" && pwd)/$(basename "$old_plugin")
work=$(mktemp -d -t lentavo-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
all=$(nproc)
gimp_runs=${LENTAVO_BENCH_GIMP_RUNS:-3}
gimp_threads=${LENTAVO_BENCH_GIMP_THREADS:-5 2}
big=${LENTAVO_BENCH_BIG:-}
unset LENTAVO_BENCH_BIG
old_depths=${LENTAVO_BENCH_OLD_DEPTHS:-u8}
export LENTAVO_BENCH_RUNS=${LENTAVO_BENCH_RUNS:-5}
measure() {
  figures=$work/figures.txt
  : >"$figures"

  photo=$work/photo.ppm
  if [ -n "${LENTAVO_BENCH_PHOTO:-}" ]; then
    photo=$LENTAVO_BENCH_PHOTO
    photo_from=$photo
  elif "$build/tools/lentavo-scene" --width 6000 --height 4000 --supersample 1 --out "$photo" 2>"$work/scene.err"; then
    photo_from="the rendered scene"
  else
    echo "scene renderer failed ($(head -c 200 "$work/scene.err")); using the core's pattern" >&2
    "$build/bench/bench_core" --write-pattern "$photo"
    photo_from="the core's pattern"
  fi
  echo "photo_from $photo_from" >>"$figures"
  echo "gimp_runs $gimp_runs" >>"$figures"
  echo "gimp_threads $gimp_threads" >>"$figures"
  echo "core_runs $LENTAVO_BENCH_RUNS" >>"$figures"

  if [ -z "${LENTAVO_BENCH_GIMP_ONLY:-}" ]; then
    echo "bench_core ($all threads and 1) ..." >&2
    "$build/bench/bench_core" "$photo" --threads "$all" >>"$figures" ||
      echo "bench_core: a transform was refused or gave different bytes between runs or thread counts" >&2
    for c in cyl cone10 cone30 persp10; do
      for d in u8 u16; do "$build/bench/bench_core" "$photo" --peak "$c" "$d" --threads "$all" >>"$figures"; done
    done
    echo "bench_lens ..." >&2
    "$build/bench/bench_lens" "$photo" >>"$figures" || echo "bench_lens: lensfun has no profile for its lens" >&2
    if [ -x "$build/bench/bench_opencv" ]; then
      echo "bench_opencv ..." >&2
      "$build/bench/bench_opencv" "$photo" --threads "$all" >>"$figures"
    else
      echo "bench_opencv not built (no OpenCV): its rows stay empty" >&2
    fi
  fi

  # One GIMP session: WHICH (new: the plug-in, floors and lens distortion;
  # old: the plug-in only), TAG, GIMP's num-processors, the plug-in binary,
  # the photo's depths timed.
  session() {
    local which=$1 tag=$2 threads=$3 plugin=$4 depths=$5 size=${6:-}
    local profile=$work/profile-$which-$tag report=$work/report-$which-$tag.txt
    mkdir -p "$profile/plug-ins" "$profile/gradients" "$profile/brushes" "$profile/patterns"
    cp "$plugin" "$profile/plug-ins/gimp-lentavo"
    cp "$build/bench/lentavo-bench" "$profile/plug-ins/"
    # The preference itself: the PDB's gimprc_set would only store an
    # unknown token beside it.
    echo "(num-processors $threads)" >"$profile/gimprc"
    echo "GIMP session: $which plug-in, num-processors $threads ..." >&2
    GIMP2_DIRECTORY=$profile LENTAVO_BENCH_PHOTO=$photo LENTAVO_BENCH_WHICH=$which LENTAVO_BENCH_TAG=$tag \
      LENTAVO_BENCH_BIG=$size \
      LENTAVO_BENCH_DEPTHS=$depths LENTAVO_BENCH_RUNS=$gimp_runs timeout 2400 gimp-console -i -d -f \
      -b "(lentavo-bench-run RUN-NONINTERACTIVE \"$report\")" -b '(gimp-quit 0)' >"$work/gimp-$which-$tag.log" 2>&1 || true
    if grep -q '^done 1$' "$report" 2>/dev/null; then
      cat "$report" >>"$figures"
    else
      echo "the GIMP session ($which, $tag) gave no complete report; GIMP's output:" >&2
      tail -40 "$work/gimp-$which-$tag.log" >&2
      [ -f "$report" ] && cat "$report" >&2
    fi
  }

  if [ -x "$build/bench/lentavo-bench" ] && command -v gimp-console >/dev/null; then
    for n in $gimp_threads; do session new "t$n" "$n" "$build/src/gimp-lentavo" "u8 u16"; done
    if [ -n "$big" ]; then
      set -- $gimp_threads
      echo "big $big" >>"$figures"
      session new big "$1" "$build/src/gimp-lentavo" u8 "$big"
    fi
    if [ -n "$old_plugin" ]; then
      # The plug-in before runs on one thread whatever the preference, works
      # on 16-bit layers through 8-bit copies, and takes half a minute for
      # a cone at 30: only its 8-bit figures by default, which keeps the
      # run short on a small machine.
      for n in $gimp_threads; do session old "t$n" "$n" "$old_plugin" "$old_depths"; done
    else
      echo "no old plug-in given: the before rows stay empty" >&2
    fi
  else
    echo "lentavo-bench or gimp-console missing: the GIMP rows stay empty" >&2
  fi

  if [ -n "${LENTAVO_BENCH_RAW:-}" ]; then cp "$figures" "$LENTAVO_BENCH_RAW"; fi
}

if [ -n "${LENTAVO_BENCH_FROM:-}" ]; then
  # Only the table, from the figures of an earlier run (LENTAVO_BENCH_RAW).
  figures=$LENTAVO_BENCH_FROM
  all=$(awk '$1 == "core_threads" { print $2 }' "$figures")
  gimp_threads=$(awk '$1 == "gimp_threads" { $1 = ""; print substr($0, 2) }' "$figures")
else
  measure
fi

awk -v all="$all" -v gimp_threads="$gimp_threads" '
  /^#/ { next }
  { k = $1; $1 = ""; v[k] = substr($0, 2) }
  function has(k) { return (k in v) && v[k] != "" }
  function ms(k) { return has(k) ? sprintf("%10.0f", v[k]) : sprintf("%10s", "-") }
  function val(k) { return has(k) ? v[k] + 0 : -1 }
  function q(a, b) { return (a >= 0 && b > 0) ? sprintf("%10.2f", a / b) : sprintf("%10s", "-") }
  function row(label, a, b) { printf "  %-58s %s %s\n", label, ms(a), ms(b) }
  function rrow(label, a1, b1, a2, b2) { printf "  %-58s %s %s\n", label, q(a1, b1), q(a2, b2) }
  function m(k) { return val(k "_median_ms") }
  function head(title) { printf "\n%-60s %10s %10s\n", title, "all (" all ")", "one" }
  END {
    names["cyl"] = "cylindrical mapping, view angle 65"
    names["cone10"] = "conical mapping, inclination 10"
    names["cone30"] = "conical mapping, inclination 30"
    names["persp10"] = "perspective correction, inclination 10"
    order[1] = "cyl"; order[2] = "cone10"; order[3] = "cone30"; order[4] = "persp10"
    bits["u8"] = "8-bit"; bits["u16"] = "16-bit"
    printf "6000 x 4000 RGB photo from %s; medians (ms) of %s runs in GIMP, %s of the core\n", v["photo_from"],
           v["gimp_runs"], v["core_runs"]
    printf "In GIMP: one gimp-console session per column and plug-in, many calls each, no start-up counted;\n"
    printf "ratios with a target hold it when they are at most 1.00.\n"
    gimp_table()
    for (o = 1; o <= 4; o++) {
      t = order[o]
      for (d = 0; d < 2; d++) {
        dp = d ? "u16" : "u8"; c = t "_" dp
        head(names[t] ", " bits[dp])
        row("core alone: alpha and run in memory", "core_" c "_all_median_ms", "core_" c "_one_median_ms")
      }
    }

    head("16-bit time / (2 x 8-bit time)                [target]")
    for (o = 1; o <= 4; o++) {
      t = order[o]
      rrow(names[t] ": core alone", m("core_" t "_u16_all"), 2 * m("core_" t "_u8_all"),
           m("core_" t "_u16_one"), 2 * m("core_" t "_u8_one"))
    }

    head("core alone vs OpenCV CylindricalWarper (maps + remap)")
    split("rgb_u8 rgba_u8 rgb_u16", cv, " ")
    for (i = 1; i <= 3; i++) {
      row("core: cylinder plan and run, " cv[i], "corecv_" cv[i] "_all_median_ms", "corecv_" cv[i] "_one_median_ms")
      row("OpenCV: buildMaps + remap, " cv[i], "opencv_" cv[i] "_all_median_ms", "opencv_" cv[i] "_one_median_ms")
      row("  of which remap", "opencv_" cv[i] "_all_remap_median_ms", "opencv_" cv[i] "_one_remap_median_ms")
      rrow("core / OpenCV, " cv[i] "                        [target]", m("corecv_" cv[i] "_all"),
           m("opencv_" cv[i] "_all"), m("corecv_" cv[i] "_one"), m("opencv_" cv[i] "_one"))
    }

    printf "\n%-60s %10s %10s %10s\n", "one thread, turn by turn (bench_opencv), ms", "rgb_u8", "rgba_u8", "rgb_u16"
    split("opencv_linear opencv_linear_remap classic_cyl opencv_cubic opencv_cubic_remap precise_cyl precise_cone10", one, " ")
    split("OpenCV: buildMaps + remap, bilinear|OpenCV: remap of prebuilt maps, bilinear|core: classic cylinder|OpenCV: buildMaps + remap, bicubic|OpenCV: remap of prebuilt maps, bicubic|core: precise cylinder|core: precise cone, 10", onename, "|")
    for (i = 1; i <= 7; i++)
      printf "  %-58s %s %s %s\n", onename[i], ms("one_rgb_u8_" one[i] "_median_ms"), ms("one_rgba_u8_" one[i] "_median_ms"),
             ms("one_rgb_u16_" one[i] "_median_ms")
    split("classic_cyl_to_linear|classic_cyl_to_linear_remap|precise_cyl_to_cubic|precise_cyl_to_cubic_remap|precise_cone10_to_cyl", oner, "|")
    split("classic cylinder / bilinear maps + remap       [target]|classic cylinder / bilinear prebuilt remap|precise cylinder / bicubic maps + remap       [target]|precise cylinder / bicubic prebuilt remap|precise cone 10 / precise cylinder (1.5)     [target]", onerl, "|")
    for (i = 1; i <= 5; i++)
      printf "  %-58s %10s %10s %10s\n", onerl[i], s("one_rgb_u8_ratio_" oner[i]), s("one_rgba_u8_ratio_" oner[i]),
             s("one_rgb_u16_ratio_" oner[i])
    printf "  %-58s %10s %10s\n", "precise through the lens / without (1.2)      [target]", "1 thread", "6 threads"
    printf "  %-58s %10s %10s\n", "  cylinder", s("ratio_cylinder_lens_t1"), s("ratio_cylinder_lens_t6")
    printf "  %-58s %10s %10s\n", "  cone, 10", s("ratio_cone10_lens_t1"), s("ratio_cone10_lens_t6")

    printf "\n%-60s %10s %10s %10s\n", "cost against pixel count, core alone, all cores", "ms", "ms/Mpx", "vs 6000"
    split("3000 6000 12000", sz, " ")
    split("conescale_%s conescale_%s_loop cylscale_%s_loop", kinds, " ")
    split("conical mapping at 10, alpha and run|  its loop alone|  the cylinder loop alone", kname, "|")
    for (j = 1; j <= 3; j++) {
      base_k = sprintf(kinds[j], "6000")
      base = (m(base_k) >= 0) ? m(base_k) / val("conescale_6000_mpixels") : -1
      for (i = 1; i <= 3; i++) {
        k = sprintf(kinds[j], sz[i])
        mp = val("conescale_" sz[i] "_mpixels")
        per = (m(k) >= 0 && mp > 0) ? m(k) / mp : -1
        printf "  %-58s %s %s %s\n", kname[j] ", " sz[i] " x " (sz[i] * 2 / 3), ms(k "_median_ms"),
               (per >= 0 ? sprintf("%10.1f", per) : sprintf("%10s", "-")), q(per, base)
      }
    }
    printf "  (ms per source megapixel against 6000 x 4000 [target]: 1.00 is cost growing with the pixel count)\n"

    printf "\n%-60s %10s %10s\n", "peak memory (MB)", "8-bit", "16-bit"
    for (o = 1; o <= 4; o++) {
      t = order[o]
      printf "  %-58s %10s %10s\n", names[t] ": core alone, peak RSS (photo loaded: " mb("corepeak_" t "_u8_before_kb") "/" \
             mb("corepeak_" t "_u16_before_kb") ")", mb("corepeak_" t "_u8_kb"), mb("corepeak_" t "_u16_kb")
    }

    printf "\nchecks\n"
    for (o = 1; o <= 4; o++)
      for (d = 0; d < 2; d++) {
        dp = d ? "u16" : "u8"; c = order[o] "_" dp
        printf "  %-30s all = one thread: core %s\n", c, s("core_" c "_same_threads")
      }
    split(s("core_cyl_u8_digest"), dg, " ")
    printf "  output size: OpenCV %s, core cylinder %s\n", s("opencv_rgb_u8_all_size"), dg[2]
  }
  # The GIMP sessions, one column per thread count of gimp_threads.
  function gcols(title,   i) {
    printf "\n%-60s", title
    for (i = 1; i <= ng; i++) printf " %10s", gt[i] " thr"
    printf "\n"
  }
  function grow(label, k,   i) {
    printf "  %-58s", label
    for (i = 1; i <= ng; i++) printf " %s", ms(sprintf(k, "t" gt[i]) "_median_ms")
    printf "\n"
  }
  # Ratio of two keys (each with %s for the tag) times a factor of the second.
  function gratio(label, a, b, f,   i) {
    printf "  %-58s", label
    for (i = 1; i <= ng; i++) printf " %s", q(m(sprintf(a, "t" gt[i])), f * m(sprintf(b, "t" gt[i])))
    printf "\n"
  }
  function gimp_table(   d, dp, o, t, c, pk, i, st, sum, n, j, x) {
    ng = split(gimp_threads, gt, " ")
    if (ng == 0) return
    gnames["cyl"] = "cylinder"; gnames["cone10"] = "cone 10"; gnames["cone30"] = "cone 30"
    gnames["persp10"] = "perspective 10"; gnames["sphere"] = "sphere"
    for (d = 0; d < 2; d++) {
      dp = d ? "u16" : "u8"
      gcols("In GIMP, " bits[dp] " (ms)")
      grow("plain floor: read the layer, write the shadow, merge", "plain_" dp "_%s")
      grow("GIMP lens distortion filter", "lens_" dp "_%s")
      for (o = 1; o <= 5; o++) {
        t = o <= 4 ? order[o] : "sphere"
        if (t != "sphere") {
          grow(gnames[t] ", classic", "new_" t "_" dp "_%s")
          gratio("  / (1.15 x plain floor)                   [target]", "new_" t "_" dp "_%s", "plain_" dp "_%s", 1.15)
          gratio("  / lens distortion                        [target]", "new_" t "_" dp "_%s", "lens_" dp "_%s", 1)
          if (has("old_" t "_" dp "_t" gt[1] "_median_ms")) {
            grow("  plug-in before (old binary)", "old_" t "_" dp "_%s")
            gratio("  after / before", "new_" t "_" dp "_%s", "old_" t "_" dp "_%s", 1)
          }
        }
        grow(gnames[t] ", precise", "new_p" t "_" dp "_%s")
        gratio("  / (1.15 x plain floor)                   [target]", "new_p" t "_" dp "_%s", "plain_" dp "_%s", 1.15)
        gratio("  / lens distortion                        [target]", "new_p" t "_" dp "_%s", "lens_" dp "_%s", 1)
      }
      # The host steps that give the layer the cylinder output.
      for (j = 0; j < 2; j++) {
        n = split(j ? "tiny alpha resize write update" : "resize alpha write update", st, " ")
        gcols("host steps, cylinder output, " bits[dp] ": " (j ? "via one pixel (plug-in)" : "resize, alpha"))
        for (i = 1; i <= n; i++) grow(st[i], "steps_" (j ? "new" : "old") "_" dp "_" st[i] "_%s")
        printf "  %-58s", "sum of the medians"
        for (c = 1; c <= ng; c++) {
          sum = 0
          for (i = 1; i <= n && sum >= 0; i++) {
            x = m("steps_" (j ? "new" : "old") "_" dp "_" st[i] "_t" gt[c])
            sum = x < 0 ? -1 : sum + x
          }
          printf " %s", (sum >= 0 ? sprintf("%10.0f", sum) : sprintf("%10s", "-"))
        }
        printf "\n"
      }
    }
    pk = "t" gt[1]
    printf "\n%-60s %10s %10s\n", "peak memory (MB) at " gt[1] " threads", "8-bit", "16-bit"
    printf "  %-58s %10s %10s\n", "GIMP lens distortion filter: GIMP growth", mb("lens_u8_" pk "_gimp_growth_kb"),
           mb("lens_u16_" pk "_gimp_growth_kb")
    for (o = 1; o <= 5; o++) {
      t = o <= 4 ? order[o] : "sphere"
      for (j = 0; j < 2; j++) {
        if (t == "sphere" && !j) continue
        c = (j ? "new_p" : "new_") t
        printf "  %-58s %10s %10s\n", gnames[t] (j ? ", precise" : ", classic") ": plug-in VmHWM + GIMP growth",
               mb2(c "_u8_" pk), mb2(c "_u16_" pk)
        printf "  %-58s %10s %10s\n", "  above the lens distortion filter growth [target 128]",
               above(c "_u8_" pk, "lens_u8_" pk), above(c "_u16_" pk, "lens_u16_" pk)
      }
    }
    if (has("big_cyl_big_median_ms")) {
      printf "\n%-60s %10s %10s\n", "layer of " v["big"] ", 8-bit, " gt[1] " threads, one run", "ms", "MB"
      printf "  %-58s %s %10s\n", "plain floor (GIMP growth)", ms("big_plain_big_median_ms"), mb("big_plain_big_gimp_growth_kb")
      printf "  %-58s %s %10s\n", "GIMP lens distortion filter (GIMP growth)", ms("big_lens_big_median_ms"), mb("big_lens_big_gimp_growth_kb")
      printf "  %-58s %s %10s\n", "cylinder, classic (plug-in VmHWM + GIMP growth)", ms("big_cyl_big_median_ms"), mb2("big_cyl_big")
      printf "  %-58s %s %10s\n", "  / (1.5 x lens distortion) [target]; MB above the filter [target 128]",
             q(m("big_cyl_big"), 1.5 * m("big_lens_big")), above("big_cyl_big", "big_lens_big")
    }
    printf "\nchecks in GIMP\n"
    for (i = 1; i <= ng; i++)
      printf "  %-58s %10s\n", "num-processors read in the session " gt[i] ", most plug-in threads (cylinder 8-bit)",
             s("new_num_processors_t" gt[i]) ", " s("new_cyl_u8_t" gt[i] "_threads_max")
    for (o = 1; o <= 5; o++)
      for (d = 0; d < 2; d++) {
        dp = d ? "u16" : "u8"; t = o <= 4 ? order[o] : "sphere"
        printf "  %-16s %-6s classic = core: %-4s  same bytes on %s and %s threads: classic %-4s precise %s\n", t, dp,
               same("new_" t "_" dp "_t" gt[1] "_digest", "core_" t "_" dp "_digest"), gt[1], gt[ng],
               same("new_" t "_" dp "_t" gt[1] "_digest", "new_" t "_" dp "_t" gt[ng] "_digest"),
               same("new_p" t "_" dp "_t" gt[1] "_digest", "new_p" t "_" dp "_t" gt[ng] "_digest")
      }
    row("a refused call of the plug-in (start-up, round trip)", "new_refused_t" gt[1] "_median_ms", "new_refused_t" gt[ng] "_median_ms")
  }
  # Peak of the plug-in process plus GIMP growth during the call.
  function tot(b) { return (has(b "_hwm_kb") && has(b "_gimp_growth_kb")) ? v[b "_hwm_kb"] + v[b "_gimp_growth_kb"] : -1 }
  function mb2(b) { return tot(b) >= 0 ? sprintf("%.0f", tot(b) / 1024) : "-" }
  function above(b, l) { return (tot(b) >= 0 && has(l "_gimp_growth_kb")) ? sprintf("%.0f", (tot(b) - v[l "_gimp_growth_kb"]) / 1024) : "-" }
  function mb(k) { return has(k) ? sprintf("%.0f", v[k] / 1024) : "-" }
  function s(k) { return has(k) ? v[k] : "-" }
  function same(a, b) { return (has(a) && has(b)) ? (v[a] == v[b] ? "yes" : "NO") : "-" }
' "$figures"
