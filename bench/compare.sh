#!/usr/bin/env bash
# Measures the runner's own cost side by side with the limits of the platform and with
# GoogleTest, and prints one line per ratio with its goal. Every ratio compares medians (or
# counts) taken in this one run, on this machine, now: absolute times are never compared, since
# the machine may be busy with other work. Times come from hyperfine; each group of commands is
# measured in ROUNDS short rounds whose runs are pooled, so that a change of load during the run
# falls on all the commands of a ratio alike. The one exception is cancellation, whose goal is a
# time: milliseconds from the signal to the report's end and to the process's end, medians of
# cancel_latency's runs, meant for an idle machine.
#
#   bash bench/compare.sh
#   BUILD_DIR=BUILD-bench ROUNDS=10 SKIP_MICRO=1 bash bench/compare.sh
#
# The microbenchmarks of the text paths run last (BUILD-bench/bench/text_paths_bench alone runs
# them): their rate per byte or per item should stay flat across the input sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-BUILD-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
rounds=${ROUNDS:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- tools and build ----------------------------------------------------------------------------
bash tools/install-deps.sh
missing=()
for tool in hyperfine valgrind jq; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAVO_BENCH=ON \
         -DBUILD_TESTING=OFF &&
       cmake --build "$build" -j2 --target hardware_e2e hardware_e2e_bench bench_synthetic_suite \
         bench_gtest_synthetic_suite bench_big_output_suite bench_text_paths limit_empty_main \
         limit_spawn_loop limit_thread_loop bench_peak_memory hardware_e2e_hang \
         bench_cancel_latency; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi

suite=$build/hardware_e2e
bench=$build/bench
tests=$(sed -n 's/^NAVO_BENCH_TESTS:[A-Z]*=//p' "$build/CMakeCache.txt")
big_bytes=$(sed -n 's/^NAVO_BIG_OUTPUT_BYTES:[A-Z]*=//p' "$build/CMakeCache.txt")

# The runner's settings come from the command line alone.
while IFS= read -r name; do unset "$name"; done < <(env | grep -oE '^NAVO_[A-Z_]+' || true)

processors=$(nproc)

# --- helpers ------------------------------------------------------------------------------------
# measure NAME RUNS [-N] -n NAME1 COMMAND1 [-n NAME2 COMMAND2 ...]: ROUNDS hyperfine runs of the
# same commands, RUNS timed runs of each per round; NAME.times holds one "command seconds" line
# per timed run. hyperfine runs its commands one after another, so each round takes them in a
# new random order: whatever the first or the last command of a round pays falls on all alike.
measure() {
  local name=$1 runs=$2 round index
  shift 2
  local no_shell=()
  if [ "$1" = -N ]; then
    no_shell=(-N)
    shift
  fi
  local names=() commands=()
  while [ $# -gt 0 ]; do
    [ "$1" = -n ] && [ $# -ge 3 ] || fail "measure: expected -n NAME COMMAND, got $*"
    names+=("$2")
    commands+=("$3")
    shift 3
  done
  : >"$work/$name.times"
  for round in $(seq "$rounds"); do
    local ordered=()
    for index in $(shuf -e "${!names[@]}"); do
      ordered+=(-n "${names[$index]}" "${commands[$index]}")
    done
    hyperfine "${no_shell[@]}" --warmup 1 --runs "$runs" --style none \
      --export-json "$work/$name.json" "${ordered[@]}" \
      >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; exit 1; }
    jq -r '.results[] | .command as $c | .times[] | "\($c) \(.)"' "$work/$name.json" \
      >>"$work/$name.times"
  done
}
# median NAME COMMAND_NAME: the median in seconds of all timed runs of one command.
median() {
  awk -v c="$2" '$1 == c { print $2 }' "$work/$1.times" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
calc() { awk "BEGIN { printf \"%.9g\", $1 }"; }
count() { awk "BEGIN { printf \"%.0f\", $1 }"; }
summary=()
# report LABEL RATIO GOAL: the line of one ratio; GOAL is the largest value that meets it.
report() {
  local verdict
  verdict=$(awk -v r="$2" -v g="$3" 'BEGIN { print (r <= g) ? "met" : "NOT MET" }')
  summary+=("$(printf '%-66s %6.2f  goal <= %-4s  %s' "$1" "$2" "$3" "$verdict")")
  echo "${summary[-1]}"
}
# floor LABEL RATIO: what the platform itself gives for the same shape of work, printed under a
# ratio so that a goal the platform cannot reach shows as such; it has no goal of its own.
floor() {
  summary+=("$(printf '  platform floor: %-50s %6.2f' "$1" "$2")")
  echo "${summary[-1]}"
}
# instructions COMMAND...: user-space instructions of one run, counted by callgrind.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/Collected :/ { print $NF }'
}
# peak COMMAND...: the median of five readings of the command's peak resident memory, in KiB.
peak() {
  local i
  for i in 1 2 3 4 5; do "$bench/peak_memory" "$@"; done | sort -n | sed -n 3p
}
fail() {
  echo "$*" >&2
  exit 1
}

# --- the suites do what they claim --------------------------------------------------------------
"$bench/synthetic_suite" | grep -q "^test result: ok. $tests passed; 0 failed; 0 ignored" ||
  fail "synthetic_suite did not pass its $tests tests"
"$bench/gtest_synthetic_suite" | grep -q "^\[  PASSED  \] $tests tests" ||
  fail "gtest_synthetic_suite did not pass its $tests tests"
"$bench/hardware_e2e_bench" --include-ignored --test-threads 1 |
  grep -q "^test result: ok. 4 passed" || fail "hardware_e2e_bench did not pass its four tests"

echo "ratios of medians: $processors processors, N = $tests, runs pooled from $rounds rounds"

# --- start-up -----------------------------------------------------------------------------------
# Runs of a few milliseconds feel every change of load on a shared machine: four times the rounds,
# each shorter, spread each command over more moments.
rounds=$((rounds * 4)) measure startup 10 -N -n empty "$bench/limit_empty_main" \
  -n default "$suite" -n list "$suite --list"
empty=$(median startup empty)
report "start-up: default run / empty static program" \
  "$(calc "$(median startup default) / $empty")" 1.3
report "start-up: --list / empty static program" "$(calc "$(median startup list) / $empty")" 1.3
# What each does in user space, the C library's own start-up included (the empty program is
# nothing else), which load does not change.
empty_instructions=$(instructions "$bench/limit_empty_main")
summary+=("$(printf '  instructions: empty static program %s, default run %s, --list %s' \
  "$empty_instructions" "$(instructions "$suite")" "$(instructions "$suite" --list)")")
echo "${summary[-1]}"

# --- launch -------------------------------------------------------------------------------------
child=$bench/workspace/target/debug/navo-host-e2e
spawns=50
measure launch 5 -N -n spawn_none "$bench/limit_spawn_loop 0 $child" \
  -n spawn_loop "$bench/limit_spawn_loop $spawns $child" \
  -n thread_spawn_loop "$bench/limit_spawn_loop $spawns $child thread" \
  -n default "$bench/hardware_e2e_bench" \
  -n launching "$bench/hardware_e2e_bench --include-ignored --test-threads 1"
per_spawn=$(calc "($(median launch spawn_loop) - $(median launch spawn_none)) / $spawns")
per_thread_spawn=$(calc "($(median launch thread_spawn_loop) - $(median launch spawn_none)) / $spawns")
per_launch=$(calc "($(median launch launching) - $(median launch default)) / 4")
report "launch: one launched test / one posix_spawn + wait" \
  "$(calc "$per_launch / $per_spawn")" 1.10
# The same launches with the runners' output captured: a pipe per launch, read while it waits.
measure launch_output 5 -N -n plain "$bench/hardware_e2e_bench --include-ignored --test-threads 1" \
  -n captured "env NAVO_CAPTURE_RUNNER_OUTPUT=1 $bench/hardware_e2e_bench --include-ignored \
--test-threads 1"
report "launch: four launching tests, runner output captured / not" \
  "$(calc "$(median launch_output captured) / $(median launch_output plain)")" 1.05
# The same launches, each test taking a free device of a pool (a lock file) and letting it go.
mkdir -p "$work/locks"
# Both through env, whose own start is not the pool's.
measure launch_device 5 -N -n plain "env $bench/hardware_e2e_bench --include-ignored --test-threads 1" \
  -n device "env NAVO_V410_DEVICES=0 NAVO_DEVICE_LOCK_DIR=$work/locks $bench/hardware_e2e_bench \
--include-ignored --test-threads 1"
report "device pool: a free device taken and let go, ms per test" \
  "$(calc "1000 * ($(median launch_device device) - $(median launch_device plain)) / 4")" 0.5
# A test runs on a thread of its own: the same launch from a new 2 MiB thread.
floor "posix_spawn + wait from a new thread / from main" "$(calc "$per_thread_spawn / $per_spawn")"

# --- parallel -----------------------------------------------------------------------------------
if [ "$processors" -ge 2 ]; then
  # Two processors: pinned when the machine has more.
  pin=""
  [ "$processors" -gt 2 ] && pin="taskset -c 0,1 "
  measure parallel 10 -N -n default "${pin}$bench/hardware_e2e_bench --include-ignored" \
    -n one_thread "${pin}$bench/hardware_e2e_bench --include-ignored --test-threads 1" \
    -n spawn_two "${pin}$bench/limit_spawn_loop 4 $child two" \
    -n spawn_one "${pin}$bench/limit_spawn_loop 4 $child thread"
  report "parallel: 4 launching tests, default threads / one thread" \
    "$(calc "$(median parallel default) / $(median parallel one_thread)")" 0.70
  # The same four launches from two threads at once / from one thread at a time, start-up
  # included as in the runs above.
  floor "4 launches on two threads at once / one at a time" \
    "$(calc "$(median parallel spawn_two) / $(median parallel spawn_one)")"
else
  echo "parallel: needs 2 processors, this machine has $processors: not measured"
fi

# --- per test -----------------------------------------------------------------------------------
measure per_test 2 -N -n none "$bench/synthetic_suite no_test_matches_this" \
  -n all "$bench/synthetic_suite" \
  -n thread_none "$bench/limit_thread_loop 0" -n thread_loop "$bench/limit_thread_loop $tests"
per_test=$(calc "($(median per_test all) - $(median per_test none)) / $tests")
per_thread=$(calc "($(median per_test thread_loop) - $(median per_test thread_none)) / $tests")
report "per test: time / one create + join of a named 2 MiB thread" \
  "$(calc "$per_test / $per_thread")" 1.0

ours=$(count "($(instructions "$bench/synthetic_suite") - \
  $(instructions "$bench/synthetic_suite" no_test_matches_this)) / $tests")
peer=$(count "($(instructions "$bench/gtest_synthetic_suite") - \
  $(instructions "$bench/gtest_synthetic_suite" --gtest_filter=no_test_matches_this)) / $tests")
report "per test: instructions / GoogleTest's ($ours / $peer)" "$(calc "$ours / $peer")" 0.5

# --- shards -------------------------------------------------------------------------------------
# The same tests in 8 shards: each shard selects its share by name, so selection stays linear and
# the 8 runs together cost one run plus 7 start-ups. Instructions, which load does not change.
whole=$(instructions "$bench/synthetic_suite")
sharded=0
for index in 0 1 2 3 4 5 6 7; do
  one=$(TEST_TOTAL_SHARDS=8 TEST_SHARD_INDEX=$index instructions "$bench/synthetic_suite")
  sharded=$(calc "$sharded + $one")
done
empty_run=$(instructions "$bench/synthetic_suite" no_test_matches_this)
report "shards: 8 shards of $tests tests, instructions / one run + 7 empty runs" \
  "$(calc "$sharded / ($whole + 7 * $empty_run)")" 1.10

# --- JUnit --------------------------------------------------------------------------------------
measure junit 2 -n pretty "$bench/synthetic_suite > /dev/null" \
  -n junit "NAVO_BOOTSTRAP=1 $bench/synthetic_suite -Z unstable-options --format junit \
> $work/junit.xml"
cases=$(grep -o '<testcase ' "$work/junit.xml" | wc -l)
[ "$cases" -eq "$tests" ] || fail "the JUnit document holds $cases test cases, not $tests"
report "JUnit: junit to a file / pretty to /dev/null" \
  "$(calc "$(median junit junit) / $(median junit pretty)")" 1.1

# --- report files -------------------------------------------------------------------------------
# One run that also writes the JUnit document and the JSON event stream to files (NAVO_REPORT_JUNIT,
# NAVO_REPORT_JSON), against the same run without them: beside the JUnit report and beside the
# pretty one. Then the peak memory of the pretty run with both files against the JUnit run alone.
files_env="NAVO_REPORT_JUNIT=$work/files.xml NAVO_REPORT_JSON=$work/files.jsonl"
junit_run="NAVO_BOOTSTRAP=1 $bench/synthetic_suite -Z unstable-options --format junit"
measure report_files 2 -n junit "$junit_run > /dev/null" \
  -n junit_files "$files_env $junit_run > /dev/null" \
  -n pretty "$bench/synthetic_suite > /dev/null" \
  -n pretty_files "$files_env $bench/synthetic_suite > /dev/null"
cases=$(grep -o '<testcase ' "$work/files.xml" | wc -l)
[ "$cases" -eq "$tests" ] || fail "the JUnit file holds $cases test cases, not $tests"
events=$(grep -c '"event": "ok"' "$work/files.jsonl")
[ "$events" -eq "$((tests + 1))" ] || fail "the JSON file holds $events ok events, not $((tests + 1))"
report "report files: junit + both files / junit alone" \
  "$(calc "$(median report_files junit_files) / $(median report_files junit)")" 1.1
report "report files: pretty + both files / pretty alone" \
  "$(calc "$(median report_files pretty_files) / $(median report_files pretty)")" 1.1
junit_peak=$(peak /usr/bin/env NAVO_BOOTSTRAP=1 "$bench/synthetic_suite" -Z unstable-options \
  --format junit)
files_peak=$(peak /usr/bin/env NAVO_REPORT_JUNIT="$work/files.xml" \
  NAVO_REPORT_JSON="$work/files.jsonl" "$bench/synthetic_suite")
report "report files: peak, pretty + both files / junit alone ($files_peak / $junit_peak KiB)" \
  "$(calc "$files_peak / $junit_peak")" 1.1

# --- cancellation -------------------------------------------------------------------------------
# SIGTERM to a run whose runner executable has started and never ends by itself: milliseconds
# from the signal to the last byte of the report on the pipe, and to the end of the process (by
# SIGTERM), medians of cancel_latency's runs. The runner either ends on SIGTERM, or ignores it
# and ends by the SIGKILL 10 seconds later: the report must not wait for it, the process does.
hang_suite=$bench/hardware_e2e_hang
cancel_runs=20
grace_ms=10000
for format in pretty terse json junit; do
  case $format in
    pretty) format_args=() ;;
    terse) format_args=(--format terse) ;;
    *) format_args=(-Z unstable-options --format "$format") ;;
  esac
  NAVO_BOOTSTRAP=1 "$bench/cancel_latency" "$cancel_runs" "$format" "$hang_suite" \
    --include-ignored --test-threads 1 "${format_args[@]}" >"$work/cancel.txt"
  report "cancellation, $format: signal to the report's last byte (ms)" \
    "$(awk '$1 == "report_ms" { print $2 }' "$work/cancel.txt")" 100
  report "cancellation, $format: signal to the process's end (ms)" \
    "$(awk '$1 == "end_ms" { print $2 }' "$work/cancel.txt")" 100
done
# On one test thread as on two the loop waits for the next result or the cancellation event.
"$bench/cancel_latency" "$cancel_runs" pretty "$hang_suite" --include-ignored --test-threads 2 \
  >"$work/cancel.txt"
report "cancellation, pretty, two threads: signal to the report's last byte (ms)" \
  "$(awk '$1 == "report_ms" { print $2 }' "$work/cancel.txt")" 100
# A stalled console and standard error (full pipes nobody reads): the report files do not wait
# for them. Timed to the JSON file's final event.
CANCEL_LATENCY_STALLED_FILE=$work/stalled.json NAVO_REPORT_JSON=$work/stalled.json \
  NAVO_REPORT_JUNIT=$work/stalled.xml "$bench/cancel_latency" "$cancel_runs" json "$hang_suite" \
  --include-ignored --test-threads 1 >"$work/cancel.txt"
report "cancellation, stalled console and stderr: signal to the JSON file's end (ms)" \
  "$(awk '$1 == "report_ms" { print $2 }' "$work/cancel.txt")" 100
report "cancellation, stalled console and stderr: signal to the process's end (ms)" \
  "$(awk '$1 == "end_ms" { print $2 }' "$work/cancel.txt")" 100
# Each run lasts the whole grace: two, in the format whose report is written whole at the end.
HANG_RUNNER_IGNORE_SIGTERM=1 NAVO_BOOTSTRAP=1 "$bench/cancel_latency" 2 junit "$hang_suite" \
  --include-ignored --test-threads 1 -Z unstable-options --format junit >"$work/cancel.txt"
report "cancellation, junit, runner needs SIGKILL: report's last byte (ms)" \
  "$(awk '$1 == "report_ms" { print $2 }' "$work/cancel.txt")" 100
report "cancellation, junit, runner needs SIGKILL: process's end (ms)" \
  "$(awk '$1 == "end_ms" { print $2 }' "$work/cancel.txt")" $((grace_ms + 100))

# --- runner output ------------------------------------------------------------------------------
# A runner that prints 256 MiB, its output captured into its test's report: read at the speed of
# a pipe, measured against the same runner piped into cat. Then 1 GiB: the peak memory stays that
# of a run whose runner prints nothing, plus the 4 MiB kept and the report's copy of them.
talker=$bench/hang_workspace/target/debug/navo-host-e2e
host_case=generated_host_exchange_graph_runs_end_to_end
measure runner_output 3 -n piped "HANG_RUNNER_PRINT_MIB=256 $talker | cat > /dev/null" \
  -n captured "NAVO_CAPTURE_RUNNER_OUTPUT=1 HANG_RUNNER_PRINT_MIB=256 $hang_suite \
--include-ignored --exact $host_case > /dev/null"
report "runner output: 256 MiB captured / piped into cat" \
  "$(calc "$(median runner_output captured) / $(median runner_output piped)")" 1.5
silent=$(peak /usr/bin/env NAVO_CAPTURE_RUNNER_OUTPUT=1 HANG_RUNNER_PRINT_MIB=0 "$hang_suite" \
  --include-ignored --exact "$host_case")
talking=$(peak /usr/bin/env NAVO_CAPTURE_RUNNER_OUTPUT=1 HANG_RUNNER_PRINT_MIB=1024 "$hang_suite" \
  --include-ignored --exact "$host_case")
report "runner output: 1 GiB captured, peak above a silent runner's (MiB; $talking / $silent KiB)" \
  "$(calc "($talking - $silent) / 1024")" 16

# --- memory -------------------------------------------------------------------------------------
ours=$(peak "$bench/synthetic_suite")
peer=$(peak "$bench/gtest_synthetic_suite")
report "memory: peak of N tests / GoogleTest's ($ours / $peer KiB)" "$(calc "$ours / $peer")" 1.0
# A test printing NAVO_BIG_OUTPUT_BYTES, passing (its output shown) or failing, of text or of
# bytes that are all ill-formed UTF-8 but the line feeds (each becomes a three-byte U+FFFD), in
# every report format.
for format in pretty terse json junit; do
  case $format in
    pretty) format_args=() ;;
    terse) format_args=(--format terse) ;;
    *) format_args=(-Z unstable-options --format "$format") ;;
  esac
  for text in output invalid; do
    for outcome in passes fails; do
      kib=$(peak /usr/bin/env NAVO_BOOTSTRAP=1 "$bench/big_output_suite" "${format_args[@]}" \
        --show-output --exact "big_${text}_${outcome}")
      report "memory: $format, big_${text}_${outcome}, peak / printed ($kib KiB)" \
        "$(calc "$kib * 1024 / $big_bytes")" 1.25
      if [ "$format/$text" = json/invalid ]; then
        # A JSON line is one write, so it is whole in memory: here three times the output.
        floor "the JSON line itself / printed" "$(calc "(63 * 3 + 2) / 64")"
      fi
    done
  done
done

# --- microbenchmarks ----------------------------------------------------------------------------
if [ -z "${SKIP_MICRO:-}" ]; then
  echo
  "$bench/text_paths_bench" --benchmark_min_time=0.05
  echo
  printf '%s\n' "${summary[@]}"
fi
