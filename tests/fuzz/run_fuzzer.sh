#!/usr/bin/env bash
# Runs one fuzz target for a time budget (and at most a number of runs) on its
# seeds and the corpus it has grown before, and prints one line: the target,
# its executions, executions per second, and "no crash" or where the crashing
# input was kept. The exit status is the fuzzer's (non-zero on a finding).
# Usage: run_fuzzer.sh FUZZER SEEDS WORK SECONDS [RUNS]
set -uo pipefail
fuzzer=$1; seeds=$2; work=$3; seconds=$4; runs=${5:--1}
name=$(basename "$fuzzer")
if [ ! -x "$fuzzer" ]; then echo "$name: not built"; exit 1; fi
mkdir -p "$work/corpus" "$work/artifacts" "$seeds"
log=$work/last.log
# -rss_limit_mb: a run that needs more memory than this is a finding too.
"$fuzzer" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" > "$log" 2>&1
status=$?
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
if [ $status -eq 0 ]; then
  printf '%-22s %12s executions %8s/s  no crash\n' "$name" "${execs:-?}" "${rate:-?}"
else
  grep -E "ERROR|SUMMARY|runtime error|property failed|Test unit written" "$log" | head -n 20
  tail -n 60 "$log"
  printf '%-22s %12s executions %8s/s  FINDING (status %d), see %s\n' "$name" "${execs:-?}" "${rate:-?}" $status "$work/artifacts"
fi
exit $status
