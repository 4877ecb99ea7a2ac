#!/usr/bin/env bash
# Runs the in-GIMP test cases in one headless GIMP session with a fresh
# profile.  Usage: run_in_gimp.sh PLUGIN PROBE ALIAS WORKDIR [GTEST_FILTER]
# LENTAVO_NUM_PROCESSORS, when set, is the session's "num-processors".
set -euo pipefail
plugin=$1 probe=$2 alias=$3 work=$4 filter=${5:-*-Gui*}
command -v gimp-console >/dev/null || { echo "gimp-console not found: GIMP is required"; exit 1; }
rm -rf "$work"
mkdir -p "$work/profile/plug-ins" "$work/profile/gradients" "$work/profile/brushes" "$work/profile/patterns"
cp "$plugin" "$probe" "$alias" "$work/profile/plug-ins/"
if [ -n "${LENTAVO_NUM_PROCESSORS:-}" ]; then
  echo "(num-processors $LENTAVO_NUM_PROCESSORS)" > "$work/profile/gimprc"
fi
report="$work/report.txt"
export GIMP2_DIRECTORY="$work/profile"
export LENTAVO_TEST_WORKDIR="$work"
timeout 800 gimp-console -i -d -f \
  -b "(lentavo-probe-run-tests RUN-NONINTERACTIVE \"$report\" \"$filter\")" \
  -b '(gimp-quit 0)' > "$work/gimp.log" 2>&1 || true
if [ ! -s "$report" ]; then
  echo "no report from GIMP; its output:"; cat "$work/gimp.log"; exit 1
fi
cat "$report"
grep -q '^RESULT: PASS$' "$report"
