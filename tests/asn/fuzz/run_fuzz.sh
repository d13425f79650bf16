#!/usr/bin/env bash
# Builds the PER decoder fuzz target with clang (libFuzzer, ASan, UBSan) in its
# own folder and runs it for a bounded time on seeds from the captures.
# Usage: run_fuzz.sh SOURCE_DIR WORK_DIR SEED_TOOL SECONDS
set -euo pipefail
src="$1"; work="$2"; seeds_tool="$3"; seconds="${4:-25}"
cxx="${FUZZ_CXX:-clang++}"
if ! command -v "$cxx" >/dev/null; then echo "no $cxx: skipping"; exit 0; fi
flags=(-std=c++20 -O1 -g1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -I"$src")
launcher=()
command -v ccache >/dev/null && launcher=(ccache)
mkdir -p "$work/obj" "$work/corpus"
sources=("$src/h323/asn/per.cpp" "$src/h323/asn/h450.cpp" "$src"/h323/asn/gen/*.cpp "$src/tests/asn/fuzz/asn_fuzz.cpp")
objs=()
pids=()
for s in "${sources[@]}"; do
  o="$work/obj/$(echo "$s" | md5sum | cut -c1-16).o"
  objs+=("$o")
  "${launcher[@]}" "$cxx" "${flags[@]}" -c "$s" -o "$o" &  # ccache makes repeated runs cheap
  pids+=($!)
  if [ ${#pids[@]} -ge 4 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
"$cxx" -fsanitize=fuzzer,address,undefined "${objs[@]}" -o "$work/asn_fuzz"
rm -rf "$work/seeds"
"$seeds_tool" "$work/seeds"
cd "$work"
./asn_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
  corpus seeds 2>&1 | tail -n 25
