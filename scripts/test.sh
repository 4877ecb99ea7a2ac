#!/usr/bin/env bash
# Runs every test: the core's unit tests, the plug-in inside a real headless
# GIMP, and the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DLENTAVO_SANITIZE=ON -DLENTAVO_BUILD_PLUGIN=OFF
cmake --build build-sanitize -j"$jobs"
echo "== unit tests under ASan and UBSan"
(cd build-sanitize && ctest --output-on-failure -j"$jobs")

echo "== unit tests and the plug-in in GIMP"
(cd build && ctest --output-on-failure -j"$jobs")
