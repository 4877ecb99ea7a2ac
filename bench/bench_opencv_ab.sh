#!/bin/sh
# Two builds of bench_opencv's one-thread figures, taking turns process by
# process so that the machine's load falls on both alike: the medians of
# each build's runs and its ratios, A / B.
#   bench/bench_opencv_ab.sh BUILD_A BUILD_B [ROUNDS] [PHOTO]
# BUILD_A / BUILD_B: build directories (or bench_opencv binaries); ROUNDS
# defaults to 5; PHOTO as bench_opencv takes it (the pattern without one).
set -eu
bin() { if [ -d "$1" ]; then echo "$1/bench/bench_opencv"; else echo "$1"; fi; }
a=$(bin "$1")
b=$(bin "$2")
rounds=${3:-5}
photo=${4:-}
for x in "$a" "$b"; do
  [ -x "$x" ] || { echo "not built: $x" >&2; exit 1; }
done
runs=$(mktemp)
trap 'rm -f "$runs"' EXIT
i=0
while [ "$i" -lt "$rounds" ]; do
  for v in A B; do
    if [ "$v" = A ]; then x=$a; else x=$b; fi
    # shellcheck disable=SC2086
    LENTAVO_BENCH_SIDE_ONLY=1 LENTAVO_BENCH_RUNS=1 "$x" $photo | grep '_median_ms ' | sed "s/^/$v /" >>"$runs"
  done
  i=$((i + 1))
done
awk '
  { key = $2; sub(/_median_ms$/, "", key); n[$1, key]++; v[$1, key, n[$1, key]] = $3; keys[key] = 1 }
  function median(b, k,   m, i, j, t, a) {
    m = n[b, k]
    for (i = 1; i <= m; i++) a[i] = v[b, k, i]
    for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  END {
    split("rgb_u8 rgba_u8 rgb_u16", tags, " ")
    split("opencv_linear opencv_linear_remap opencv_cubic opencv_cubic_remap classic_cyl precise_cyl precise_cone10", f, " ")
    printf "%-37s %16s %16s %16s\n", "one thread, medians, ms (A / B)", "rgb_u8", "rgba_u8", "rgb_u16"
    for (i = 1; i <= 7; i++) {
      printf "%-37s", f[i]
      for (t = 1; t <= 3; t++) {
        k = "one_" tags[t] "_" f[i]
        printf " %7.0f / %6.0f", median("A", k), median("B", k)
      }
      printf "\n"
    }
    split("classic_cyl:opencv_linear classic_cyl:opencv_linear_remap precise_cyl:opencv_cubic precise_cyl:opencv_cubic_remap precise_cone10:precise_cyl", r, " ")
    for (i = 1; i <= 5; i++) {
      split(r[i], p, ":")
      printf "%-37s", p[1] " / " p[2]
      for (t = 1; t <= 3; t++) {
        k1 = "one_" tags[t] "_" p[1]; k2 = "one_" tags[t] "_" p[2]
        printf " %7.2f / %6.2f", median("A", k1) / median("A", k2), median("B", k1) / median("B", k2)
      }
      printf "\n"
    }
  }' "$runs"
