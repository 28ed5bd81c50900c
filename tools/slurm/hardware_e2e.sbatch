#!/bin/sh
# One shard of the V410 scenarios per task of a Slurm array job:
#
#   sbatch --array=0-(N-1) --gres=v410:1 \
#     --export=ALL,HARDWARE_E2E=/path/to/BUILD-device/hardware_e2e,NAVO_SLURM_REPORTS=/shared/reports \
#     tools/slurm/hardware_e2e.sbatch
#
# Task I of N runs shard I of N of `--include-ignored --test-threads 1` on the V410s Slurm gave
# it (NAVO_V410_DEVICES, from the site's TaskProlog) and writes its JUnit document to
# NAVO_SLURM_REPORTS/shard-I.xml and its JSON event stream to NAVO_SLURM_REPORTS/shard-I.jsonl;
# together the N documents hold each test once. A job that is no array runs every test as shard
# 0 of 1. The suite is the batch step itself (no srun, no shell left waiting), so a time limit or
# `scancel` ends it by SIGTERM with both reports complete, before Slurm's SIGKILL after KillWait.
#SBATCH --job-name=hardware_e2e
#SBATCH --ntasks=1
#SBATCH --output=hardware_e2e-%A_%a.out
set -eu

fail() {
  echo "hardware_e2e.sbatch: $*" >&2
  exit 2
}

[ -n "${HARDWARE_E2E:-}" ] || fail "HARDWARE_E2E is not set: submit with --export=ALL,HARDWARE_E2E=/path/to/hardware_e2e,NAVO_SLURM_REPORTS=DIR"
[ -x "$HARDWARE_E2E" ] || fail "HARDWARE_E2E ($HARDWARE_E2E) is not an executable file on $(hostname)"
[ -n "${NAVO_SLURM_REPORTS:-}" ] || fail "NAVO_SLURM_REPORTS is not set: submit with --export=ALL,HARDWARE_E2E=/path/to/hardware_e2e,NAVO_SLURM_REPORTS=DIR"
[ -d "$NAVO_SLURM_REPORTS" ] || fail "NAVO_SLURM_REPORTS ($NAVO_SLURM_REPORTS) is not a folder on $(hostname)"

if [ -n "${SLURM_ARRAY_TASK_ID:-}" ]; then
  # The shards are the array's tasks, 0 to N-1: any other array would leave shards out.
  count=${SLURM_ARRAY_TASK_COUNT:-0}
  case $count in '' | *[!0-9]*) count=0 ;; esac
  if [ "${SLURM_ARRAY_TASK_MIN:-}" != 0 ] || [ "${SLURM_ARRAY_TASK_STEP:-1}" != 1 ] ||
    [ "${SLURM_ARRAY_TASK_MAX:-}" != $((count - 1)) ]; then
    fail "the array is ${SLURM_ARRAY_TASK_MIN:-?}-${SLURM_ARRAY_TASK_MAX:-?}:${SLURM_ARRAY_TASK_STEP:-?} (${SLURM_ARRAY_TASK_COUNT:-?} tasks); submit --array=0-(N-1), one task per shard"
  fi
  TEST_TOTAL_SHARDS=$SLURM_ARRAY_TASK_COUNT
  TEST_SHARD_INDEX=$SLURM_ARRAY_TASK_ID
else
  TEST_TOTAL_SHARDS=1
  TEST_SHARD_INDEX=0
fi
export TEST_TOTAL_SHARDS TEST_SHARD_INDEX
export NAVO_REPORT_JUNIT="$NAVO_SLURM_REPORTS/shard-$TEST_SHARD_INDEX.xml"
export NAVO_REPORT_JSON="$NAVO_SLURM_REPORTS/shard-$TEST_SHARD_INDEX.jsonl"
exec "$HARDWARE_E2E" --include-ignored --test-threads 1
