#!/usr/bin/env bash
# Extracts the translatable messages of the plug-in and the core into
# po/gimp-lentavo.pot (the catalogue test compares the two).
# Usage: update-pot.sh [OUTPUT]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-po/gimp-lentavo.pot}
xgettext --from-code=UTF-8 --language=C++ --keyword=_ --keyword=N_ \
  --package-name=gimp-lentavo --msgid-bugs-address=none --no-location --sort-output \
  -o "$out" src/*.cpp core/src/*.cpp
