#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end) with CTest. BUILD_DIR and
# CMAKE_ARGS choose another build, e.g. a sanitizer one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
build=${BUILD_DIR:-BUILD}
# shellcheck disable=SC2086
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" -j2 --output-on-failure --timeout 300
