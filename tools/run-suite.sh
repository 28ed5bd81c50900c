#!/usr/bin/env bash
# Builds hardware_e2e with the stand-in runners and runs all four scenarios. Extra arguments go to
# hardware_e2e (the default runs every case, ignored ones included, one after another). BUILD is
# always the stand-ins' build: a NAVO_WORKSPACE_ROOT it was configured with before is dropped
# (a device gets a build folder of its own, see the README).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B BUILD -DCMAKE_BUILD_TYPE=RelWithDebInfo -UNAVO_WORKSPACE_ROOT |
  { grep " launches " || true; }
cmake --build BUILD -j2 --target hardware_e2e navo_host_e2e navo_hardware_e2e
if [ $# -eq 0 ]; then set -- --include-ignored --test-threads 1; fi
exec BUILD/hardware_e2e "$@"
