#!/usr/bin/env bash
# Runs the thread-count cases in one headless GIMP session per setting of
# GIMP's "num-processors": 1, 2, 7, and the default (every core).  The
# plug-in computes bands of 7 output rows in the first three, so that even
# the smallest layer is many bands, and its own bands in the last.
# Usage: run_threads.sh PLUGIN PROBE ALIAS WORKDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
plugin=$1 probe=$2 alias=$3 work=$4
status=0
for n in 1 2 7 default; do
  echo "== num-processors $n"
  if [ "$n" = default ]; then
    env -u LENTAVO_NUM_PROCESSORS LENTAVO_THREAD_SESSION=1 \
      bash "$here/run_in_gimp.sh" "$plugin" "$probe" "$alias" "$work/$n" 'Threads*' || status=1
  else
    LENTAVO_NUM_PROCESSORS=$n LENTAVO_THREAD_SESSION=1 LENTAVO_BAND_ROWS=7 \
      bash "$here/run_in_gimp.sh" "$plugin" "$probe" "$alias" "$work/$n" 'Threads*' || status=1
  fi
done
exit $status
