#!/usr/bin/env bash
# make fuzz: runs every fuzz target (or those named in FUZZ_TARGETS) for a long
# budget, FUZZ_JOBS at a time, and prints one line per target: executions,
# executions per second, and "no crash" or the finding. Each target stops after
# FUZZ_RUNS executions (default 10 million) or FUZZ_SECONDS (default 3600),
# whichever comes first. The corpus each target grows is kept in
# BUILD/tests/fuzz/work/<target> and reused by the next run (and by the suite).
# Usage: scripts/fuzz.sh BUILD
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-3600}
runs=${FUZZ_RUNS:-10000000}
jobs=${FUZZ_JOBS:-3}
fuzzers=$build/fuzz/tests/fuzz
work=$build/tests/fuzz

if ! ls "$fuzzers"/fuzz_* >/dev/null 2>&1; then
  echo "No fuzz targets in $fuzzers (they are built with clang: install clang and build again)" >&2
  exit 1
fi
"$work/kelto_fuzz_seeds" "$work/seeds"

targets=${FUZZ_TARGETS:-$(cd "$fuzzers" && ls fuzz_* | sed 's/^fuzz_//' | grep -v '\.' | tr '\n' ' ')}
echo "Fuzzing for up to $runs executions or $seconds s per target, $jobs at a time: $targets"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
running=0
for name in $targets; do
  if [ $running -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  ( "$root/tests/fuzz/run_fuzzer.sh" "$fuzzers/fuzz_$name" "$work/seeds/$name" "$work/work/$name" \
      "$seconds" "$runs" > "$results/$name" 2>&1
    echo $? > "$results/$name.status"
    tail -n 1 "$results/$name" ) &
  running=$((running + 1))
done
wait

echo
echo "Summary:"
failed=0
for name in $targets; do
  tail -n 1 "$results/$name"
  if [ "$(cat "$results/$name.status")" != 0 ]; then
    failed=1
    sed '$d' "$results/$name"
  fi
done
exit $failed
