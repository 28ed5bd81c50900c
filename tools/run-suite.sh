#!/usr/bin/env bash
# Builds hardware_e2e with the stand-in runners and runs all four scenarios. Extra arguments go to
# hardware_e2e (the default runs every case, ignored ones included, one after another). BUILD is
# always the stand-ins' build: a NAVO_WORKSPACE_ROOT it was configured with before is dropped
# (a device gets a build folder of its own, see the README).
#
# The build runs in the repository; the suite runs in the caller's folder, so that a relative path
# in its arguments or settings (`--logfile run.log`, NAVO_REPORT_JUNIT=out/junit.xml) names what
# the caller meant.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(
  cd "$root"
  bash tools/install-deps.sh
  cmake -S . -B BUILD -DCMAKE_BUILD_TYPE=RelWithDebInfo -UNAVO_WORKSPACE_ROOT |
    { grep " launches " || true; }
  cmake --build BUILD -j2 --target hardware_e2e navo_host_e2e navo_hardware_e2e
)
if [ $# -eq 0 ]; then set -- --include-ignored --test-threads 1; fi
# The program's name stays the one the repository's folder gives it (the usage line shows it).
exec -a BUILD/hardware_e2e "$root/BUILD/hardware_e2e" "$@"
