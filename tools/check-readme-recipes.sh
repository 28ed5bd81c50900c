#!/usr/bin/env bash
# Runs the README's commands that build and run the suite, as a user would, and fails when one of
# them does not do what the README says:
#  - `bash tools/run-suite.sh` prints the output the README shows (durations aside);
#  - the operator recipe, pointed at a device workspace whose runner executables are the
#    stand-ins (behind a script that notes each launch), builds BUILD-device, prints that same
#    output, and launches the workspace's runner executables, each case's once and in order;
#  - the lab recipe runs that build's scenarios as CTest tests over the README's device file,
#    each runner executable given one of its devices.
# A checked block is the fenced block after a line `<!-- checked: NAME -->` of README.md;
# tests/e2e/readme_e2e_test.cc checks the others, and these for what they run. BUILD-device is
# removed afterwards; when it exists already (an operator's build), the script stops before
# anything runs.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -e BUILD-device ]; then
  echo "BUILD-device exists; the operator recipe builds it afresh, so move it aside first" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" BUILD-device' EXIT

# Writes the lines of the README's block NAME; fails when there is none.
readme_block() {
  awk -v marker="<!-- checked: $1 -->" '
    state == 1 { if ($0 !~ /^```/) exit; state = 2; next }
    state == 2 && /^```/ { state = 3; exit }
    state == 2 { print; next }
    $0 == marker { state = 1 }
    END { if (state != 3) exit 1 }
  ' README.md || {
    echo "README.md has no fenced block after a line <!-- checked: $1 -->" >&2
    return 1
  }
}

# The suite's output from its line "running N tests" on, durations masked (what comes before
# it in a log is the build's).
suite_output() {
  sed -n '/^running [0-9]* tests\{0,1\}$/,$p' | sed -E 's/finished in [0-9]+\.[0-9]{2}s/finished in {T}s/'
}

# Compares the suite's output in the log $1 with the README's sample of the main job's output; $2
# says what wrote the log.
expect_sample_output() {
  if ! diff -u <(readme_block suite-output | suite_output) <(suite_output <"$1"); then
    echo "the output of $2 (+) is not the README's sample (-)" >&2
    return 1
  fi
}

# Runs the command $1 with its output in the log $2; shows the log when it fails.
run_logged() {
  if ! bash -e -c "$1" >"$2" 2>&1; then
    cat "$2" >&2
    echo "failed: $1" >&2
    return 1
  fi
}

readme_block suite-output >/dev/null

echo "-- bash tools/run-suite.sh"
run_logged "bash tools/run-suite.sh" "$scratch/run-suite.log"
expect_sample_output "$scratch/run-suite.log" "bash tools/run-suite.sh"

echo "-- bash tools/run-suite.sh from another folder, with relative report file paths"
caller=$scratch/caller
repository=$PWD
mkdir -p "$caller/out"
(cd "$caller" && NAVO_REPORT_JUNIT=out/junit.xml bash "$repository/tools/run-suite.sh" \
  --include-ignored --test-threads 1 --logfile run.log >/dev/null 2>&1)
for made in out/junit.xml run.log; do
  if [ ! -f "$caller/$made" ]; then
    echo "tools/run-suite.sh run from $caller did not write $made there" >&2
    exit 1
  fi
done

echo "-- the operator recipe, over a workspace of stand-in runner executables"
workspace=$scratch/workspace
mkdir -p "$workspace/target/debug"
for runner in navo-host-e2e navo-hardware-e2e; do
  cp "BUILD/target/debug/$runner" "$workspace/target/debug/$runner.stand-in"
  # shellcheck disable=SC2016 # $0 and $@ belong to the script written
  printf '#!/bin/sh\necho "$0" >>"%s/launched"\necho "${CTEST_RESOURCE_GROUP_0_V410:-none}" >>"%s/devices"\nexec "$0.stand-in" "$@"\n' \
    "$scratch" "$scratch" >"$workspace/target/debug/$runner"
  chmod +x "$workspace/target/debug/$runner"
done
recipe=$(readme_block operator-recipe)
if [[ $recipe != */path/to/navo-workspace* ]]; then
  echo "the operator recipe names no /path/to/navo-workspace to point at a workspace" >&2
  exit 1
fi
run_logged "${recipe//\/path\/to\/navo-workspace/$workspace}" "$scratch/operator.log"
expect_sample_output "$scratch/operator.log" "the operator recipe"
launched="$workspace/target/debug/navo-hardware-e2e
$workspace/target/debug/navo-host-e2e
$workspace/target/debug/navo-host-e2e
$workspace/target/debug/navo-host-e2e"
if ! diff -u <(echo "$launched") "$scratch/launched"; then
  echo "the operator recipe's build launched other runner executables (+) than expected (-)" >&2
  exit 1
fi
echo "-- the lab recipe, over the device build and the README's device file"
lab=$scratch/lab
mkdir -p "$lab"
readme_block lab-devices >"$lab/lab.json"
ln -s "$PWD/BUILD-device" "$lab/BUILD-device"
: >"$scratch/devices"
run_logged "cd '$lab' && export NAVO_SIMULATED_V410_DIR='$scratch/simulated-v410' NAVO_DEVICE_LOCK_DIR='$lab' && $(readme_block lab-recipe)" \
  "$scratch/lab.log"
if [ "$(grep -c '100% tests passed, 0 tests failed out of 4' "$scratch/lab.log")" != 2 ]; then
  cat "$scratch/lab.log" >&2
  echo "the lab recipe did not pass the four scenarios in each of its two runs" >&2
  exit 1
fi
if [ "$(grep -c '^id:[01],slots:1$' "$scratch/devices")" != 8 ] || [ "$(wc -l <"$scratch/devices")" != 8 ]; then
  echo "the lab recipe's runner executables were not each given a device of lab.json:" >&2
  cat "$scratch/devices" >&2
  exit 1
fi
if [ ! -s "$lab/ctest-junit.xml" ]; then
  echo "the lab recipe wrote no ctest-junit.xml" >&2
  exit 1
fi
echo "README recipes: ok"
