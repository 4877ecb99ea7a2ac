#!/usr/bin/env bash
# Runs every test: the core's unit tests, the plug-in inside a real headless
# GIMP, and the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

# Installed into a folder of the build's own, so that the plug-in finds its
# message catalogues and help pages where it was built to look.
stage="$PWD/build-test/stage"
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
  -DLENTAVO_PLUGIN_DIR="$stage/plug-ins"
cmake --build build-test -j"$jobs"
cmake --install build-test >/dev/null

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DLENTAVO_SANITIZE=ON -DLENTAVO_BUILD_PLUGIN=OFF
cmake --build build-sanitize -j"$jobs"
echo "== unit tests under ASan and UBSan"
(cd build-sanitize && ctest --output-on-failure -j"$jobs")

echo "== unit tests and the plug-in in GIMP"
(cd build-test && ctest --output-on-failure -j"$jobs")
