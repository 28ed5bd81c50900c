#!/usr/bin/env bash
# The device pool's hand-over: how long a V410 stays idle between one runner's end and the next
# runner's start, when the next test is of the same process and when it is of another one, and
# how much of a lab's time the device is used.
#
#   bash bench/device_handover.sh [BUILD [ROUNDS [LATENCY_MS [DEVICES [PROCESSES]]]]]
#   bash bench/device_handover.sh BUILD matrix   # runners of 5, 50 and 500 ms x 1, 2 and 4
#                                                # devices x 1, 2, 4 and 8 processes, a line each
#
# Uses BUILD's hardware_e2e_stand_in (default BUILD) over DEVICES devices (default 1), the
# stand-ins taking LATENCY_MS (default 50) each; every round runs
#   within: one process running the four scenarios on four test threads, so that each test takes
#           a device from the last;
#   across: PROCESSES processes (default 4) started together, each running one scenario (in
#           turn: the first process the compute exchange, the second the host exchange, ...);
#   serial: one process running the four scenarios one at a time, so that no test waits: each
#           gap is the platform's floor (a runner reaped, the next one started) plus a take of
#           a free device.
# Then the two cases a queue must not starve: a one-test run started beside a loop of one-test
# processes (each started when the one before it ended) and one started just after a run of all
# four; each prints how long the one-test run waited for the device beside how long the test
# holding it when it came still had to run, and how many holds overtook it.
# The stand-ins log each hold (device, start and end, steady-clock nanoseconds); a gap is the
# time from one hold's end to the next hold's start on the same device. Prints the median gap of
# each (ms), their ratio, and each one's efficiency (the runners' time over the wall time from
# the first start to the last end of the devices it can keep busy, no more than it runs tests at
# once). The pool's queue hands a device over when the
# kernel says it is let go, so the ratio should stay within 1.5.
set -euo pipefail
build=${1:-BUILD}
matrix=""
[ "${2:-}" = matrix ] && matrix=yes
rounds=${2:-20}
latency=${3:-50}
devices=${4:-1}
processes=${5:-4}
suite=$build/hardware_e2e_stand_in
[ -x "$suite" ] || { echo "no $suite: build the project first" >&2; exit 1; }
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
tests=(generated_compute_exchange_graph_runs_end_to_end generated_host_exchange_graph_runs_end_to_end
       generated_multi_epoch_host_exchange_runs_end_to_end generated_remote_tile_d2h_runs_end_to_end)

# Runs one round of `mode` in a fresh folder; appends its gaps (ns, one per line) to
# $work/MODE.gaps and "USED SPAN" (ns) to $work/MODE.use.
round() {
  local mode=$1 dir
  dir=$(mktemp -d "$work/$mode.XXXX")
  mkdir -p "$dir/locks"
  local env=(NAVO_V410_DEVICES="$(seq -s, 0 $((devices - 1)))" NAVO_DEVICE_LOCK_DIR="$dir/locks"
             NAVO_SIMULATED_V410_DIR="$dir/sim" NAVO_SIMULATED_V410_LATENCY_MS="$latency")
  if [ "$mode" = within ]; then
    env "${env[@]}" "$suite" --include-ignored --test-threads 4 >/dev/null 2>&1
  elif [ "$mode" = serial ]; then
    env "${env[@]}" "$suite" --include-ignored --test-threads 1 >/dev/null 2>&1
  else
    local pids=()
    for ((p = 0; p < processes; p++)); do
      env "${env[@]}" "$suite" --include-ignored --exact "${tests[p % 4]}" >/dev/null 2>&1 &
      pids+=($!)
    done
    wait "${pids[@]}"
  fi
  # The devices the mode can keep busy: no more than it runs tests at once.
  local demand=4
  [ "$mode" = across ] && demand=$processes
  [ "$mode" = serial ] && demand=1
  local busy=$((demand < devices ? demand : devices))
  sort -k1,1 -k4,4n "$dir/sim/holds.log" |
    awk -v gaps="$work/$mode.gaps" -v use="$work/$mode.use" -v devices="$busy" '
      $1 in end { print $4 - end[$1] >> gaps }
      NR == 1 || $4 < first { first = $4 }
      $5 > last { last = $5 }
      { used += $5 - $4; end[$1] = $5 }
      END { print used, (last - first) * devices >> use }'
}

median() {
  sort -n "$1" | awk '{ v[NR] = $1 }
    END { if (!NR) { printf "-"; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f", m / 1e6 }'
}
efficiency() { awk '{ u += $1; s += $2 } END { printf "%.3f", u / s }' "$1"; }

# The rounds of the three modes for the current latency, devices and processes; a line each
# (verbose) or one line for all (`compact`).
measure() {
  rm -f "$work"/*.gaps "$work"/*.use
  touch "$work/within.gaps" "$work/across.gaps" "$work/serial.gaps"
  for ((i = 0; i < rounds; i++)); do
    round within
    round across
    round serial
  done
  local within across ratio
  within=$(median "$work/within.gaps")
  across=$(median "$work/across.gaps")
  ratio=$(awk -v a="$across" -v w="$within" 'BEGIN { if (a == "-" || w == "-" || w == 0) print "-"; else printf "%.2f", a / w }')
  if [ "${1:-}" = compact ]; then
    printf '%4s ms %s dev %s proc: gap ms within %s across %s (ratio %s) floor %s; efficiency within %s across %s\n' \
      "$latency" "$devices" "$processes" "$within" "$across" "$ratio" "$(median "$work/serial.gaps")" \
      "$(efficiency "$work/within.use")" "$(efficiency "$work/across.use")"
    return
  fi
  echo "hand-over gap, median ms: within one process $within, across processes $across" \
       "(ratio $ratio), one test at a time (the floor and a free take)" \
       "$(median "$work/serial.gaps")"
  echo "efficiency (runner time over wall time, ${latency} ms runners, $devices device(s)," \
       "$processes processes across): within $(efficiency "$work/within.use")," \
       "across $(efficiency "$work/across.use")"
}

# Steady-clock nanoseconds, the clock of the stand-ins' holds.
monotonic_ns() { perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e 'printf "%d\n", clock_gettime(CLOCK_MONOTONIC) * 1e9'; }

# A one-test run (the compute exchange) started `delay_ms` after the holder (`loop`: a loop of
# one-test processes; `run`: one run of all four, one at a time) began, over one device; prints
# its wait, what the hold under way when it came still had to run, and the holds that overtook it.
starvation() {
  local what=$1 holder_kind=$2 delay_ms=$3 dir
  dir=$(mktemp -d "$work/starve.XXXX")
  mkdir -p "$dir/locks"
  local env=(NAVO_V410_DEVICES=0 NAVO_DEVICE_LOCK_DIR="$dir/locks"
             NAVO_SIMULATED_V410_DIR="$dir/sim" NAVO_SIMULATED_V410_LATENCY_MS="$latency")
  if [ "$holder_kind" = loop ]; then
    (for ((i = 0; i < 30; i++)); do
       env "${env[@]}" "$suite" --include-ignored --exact "${tests[1]}" >/dev/null 2>&1
     done) &
  else
    env "${env[@]}" "$suite" --include-ignored --test-threads 1 >/dev/null 2>&1 &
  fi
  local holder=$!
  sleep "$(awk -v ms="$delay_ms" 'BEGIN { print ms / 1000 }')"
  local came
  came=$(monotonic_ns)
  env "${env[@]}" "$suite" --include-ignored --exact "${tests[0]}" >/dev/null 2>&1
  wait "$holder"
  sort -k4,4n "$dir/sim/holds.log" | awk -v what="$what" -v came="$came" '
    { start[NR] = $4; end[NR] = $5; prog[NR] = $3 }
    END {
      for (i = 1; i <= NR; i++) if (prog[i] ~ /navo-hardware-e2e$/) w = i
      during = 0
      for (i = 1; i < w; i++) if (start[i] <= came) during = i
      left = during ? end[during] - came : 0
      printf "%s: waited %.1f ms for the device; the test holding it had %.1f ms left;" \
             " overtaken by %d\n", what, (start[w] - came) / 1e6, (left > 0 ? left : 0) / 1e6,
             w - during - 1
    }'
}

if [ -n "$matrix" ]; then
  for latency in 5 50 500; do
    rounds=$((latency >= 500 ? 1 : latency >= 50 ? 3 : 5))
    for devices in 1 2 4; do
      for processes in 1 2 4 8; do
        measure compact
      done
    done
  done
  latency=50
  devices=1
else
  measure
fi
starvation "a one-test run beside a loop of one-test processes" loop 325
starvation "a one-test run just after a run of all four" run 125
