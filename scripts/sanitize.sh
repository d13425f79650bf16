#!/usr/bin/env bash
# make sanitize: the whole suite under ASan+UBSan (build tree BUILD-asan) and
# under TSan (BUILD-tsan). Every process the tests start writes its sanitizer
# reports to BUILD-<kind>/sanitizer-reports/<kind>.<program>.<pid>; at the end
# each distinct finding is listed with the programs it was seen in. The run
# fails when a test fails or any report was written.
# Usage: scripts/sanitize.sh [asan|tsan|all] [--labels L1,L2] [ctest arguments, e.g. -R thread]
# --labels builds only the test programs of those ctest labels (kelto_gtest's
# LABELS; each is a build target kelto_tests_<label>) and runs only their tests.
# Environment: BUILD (default build), JOBS (default: the processors this
# process may use).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-all}
shift || true
labels=
if [ "${1:-}" = --labels ]; then
  labels=${2:?--labels needs a list}
  shift 2
fi
build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}

# run KIND SANITIZERS [ctest arguments]
run() {
  local name=$1 sanitizers=$2
  shift 2
  local tree=$build-$name
  local reports=$tree/sanitizer-reports
  echo "== $name: $sanitizers in $tree"
  # Line tables only (-g1): reports keep their files and lines, and the test
  # programs stay a fraction of their full-debug size (tens of GB otherwise).
  cmake -S "$root" -B "$tree" -G Ninja -DKELTO_SANITIZE="$sanitizers" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" > /dev/null || return 1
  local targets=() select=()
  if [ -n "$labels" ]; then
    local label
    targets=(--target)
    for label in ${labels//,/ }; do targets+=("kelto_tests_$label"); done
    select=(-L "^(${labels//,/|})\$")
  fi
  cmake --build "$tree" -j"$jobs" "${targets[@]}" || return 1
  "$root/scripts/prepare-prog.sh" "$tree/prog" || return 1
  rm -rf "$reports"
  mkdir -p "$reports"
  reports=$(cd "$reports" && pwd)
  local common="log_exe_name=1:print_suppressions=0"
  local status=0
  # The only leaks known are the SQLite ODBC driver's own (scripts/lsan.supp).
  # Allocation stacks are unwound the slow way so that they go on through
  # libraries built without frame pointers (ODBC drivers, Lua, codecs): the
  # suppression can name the driver, and reports show who called them.
  ASAN_OPTIONS="$common:log_path=$reports/asan:detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:strict_string_checks=1" \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
  UBSAN_OPTIONS="$common:log_path=$reports/ubsan:print_stacktrace=1" \
  TSAN_OPTIONS="$common:log_path=$reports/tsan:second_deadlock_stack=1:history_size=4" \
    ctest --test-dir "$tree" -j"$jobs" --output-on-failure --timeout 1800 --no-tests=error "${select[@]}" "$@" || status=1
  summarize "$name" "$reports" || status=1
  return $status
}

# Lists each distinct finding (its SUMMARY line) with the programs that reported it.
summarize() {
  local name=$1 reports=$2
  local files=("$reports"/*)
  if [ ! -e "${files[0]}" ]; then
    echo "== $name: no sanitizer reports"
    return 0
  fi
  echo "== $name: sanitizer reports in $reports (${#files[@]} processes)"
  for f in "${files[@]}"; do
    local program
    program=$(basename "$f" | cut -d. -f2)
    grep -h "^SUMMARY:" "$f" | sed "s|$root/||g" | sed "s|^|$program	|"
  done | sort | uniq -c | sort -rn
  return 1
}

status=0
case $kind in
  asan) run asan address,undefined "$@" || status=1 ;;
  tsan) run tsan thread "$@" || status=1 ;;
  all)
    run asan address,undefined "$@" || status=1
    run tsan thread "$@" || status=1
    ;;
  *) echo "usage: $0 [asan|tsan|all] [ctest arguments]" >&2; exit 2 ;;
esac
exit $status
