#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end) with CTest. BUILD_DIR and
# CMAKE_ARGS choose another build, e.g. a sanitizer one. The scenarios registered as CTest tests
# (label v410) run only in a build over the stand-ins: in a build configured for a device
# workspace they would drive the device, so they are left out there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
build=${BUILD_DIR:-BUILD}
# shellcheck disable=SC2086
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j2
workspace=$(cmake -N -L "$build" | sed -n 's/^NAVO_WORKSPACE_ROOT:PATH=//p')
exclude=()
if [ "$(realpath -m "$workspace")" != "$(realpath "$build")" ]; then
  echo "-- $build launches the runner executables of $workspace: leaving out the v410 scenarios"
  exclude=(-LE '^v410$')
fi
ctest --test-dir "$build" -j2 --output-on-failure --timeout 300 "${exclude[@]}"
