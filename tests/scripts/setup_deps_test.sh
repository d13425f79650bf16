#!/usr/bin/env bash
# scripts/setup-deps.sh while another package manager holds the package locks:
# it waits (apt's DPkg::Lock::Timeout for the dpkg lock, tries again for the
# lists lock) instead of stopping at once, and still stops on other errors.
# apt-get, dpkg-query and sudo are stand-ins on PATH; nothing is installed.
# Usage: setup_deps_test.sh SOURCE_ROOT
set -euo pipefail
root=${1:?source root}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

bin=$work/bin
mkdir -p "$bin"
# Every package is missing.
printf '#!/bin/sh\nexit 1\n' > "$bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' > "$bin/sudo"
printf '#!/bin/sh\ncat >/dev/null\n' > "$bin/debconf-set-selections"
# apt-get: records its arguments; the first $LOCKED_RUNS runs find the lock held
# ("locked"), or every run fails otherwise ("broken").
cat > "$bin/apt-get" <<'FAKE'
#!/bin/bash
echo "$*" >> "$CALLS"
runs=$(wc -l < "$CALLS")
case "$MODE" in
  locked)
    if [ "$runs" -le "$LOCKED_RUNS" ]; then
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi ;;
  broken)
    echo "E: The repository 'http://deb.example bookworm Release' does not have a Release file." >&2
    exit 100 ;;
esac
exit 0
FAKE
chmod +x "$bin"/*

# run MODE LOCKED_RUNS LOCK_TIMEOUT: the script's exit status; its calls in $work/calls.
run() {
  : > "$work/calls"
  local status=0
  PATH="$bin:$PATH" CALLS="$work/calls" MODE="$1" LOCKED_RUNS="$2" \
    KELTO_APT_LOCK_TIMEOUT="$3" KELTO_APT_RETRY_PAUSE=0.05 \
    "$root/scripts/setup-deps.sh" > "$work/out" 2>&1 || status=$?
  return $status
}
calls() { wc -l < "$work/calls"; }

# The lists lock is held for two tries, then released: update, then install.
if run locked 2 30; then
  [ "$(calls)" -eq 4 ] || fail "locked: expected 3 updates and an install, got: $(cat "$work/calls")"
  grep -q "Waiting for another package manager" "$work/out" || fail "locked: the wait is not shown"
  [ "$(grep -c -- '-o DPkg::Lock::Timeout=30' "$work/calls")" -eq 4 ] ||
    fail "locked: not every apt-get waits for the dpkg lock: $(cat "$work/calls")"
  tail -n 1 "$work/calls" | grep -q "install" || fail "locked: last call is not the install"
else
  fail "locked: set-up failed although the lock was released: $(cat "$work/out")"
fi

# Another error: no retry, the set-up fails with apt-get's message.
if run broken 0 30; then
  fail "broken: set-up succeeded"
else
  [ "$(calls)" -eq 1 ] || fail "broken: tried $(calls) times"
  grep -q "does not have a Release file" "$work/out" || fail "broken: apt-get's error not shown"
fi

# A lock that is never released: the wait ends at its limit.
start=$SECONDS
if run locked 1000000 1; then
  fail "held lock: set-up succeeded"
else
  (( SECONDS - start <= 10 )) || fail "held lock: waited $((SECONDS - start)) s for a 1 s limit"
fi

[ $failures -eq 0 ] && echo "setup-deps: all cases passed"
exit $((failures > 0))
