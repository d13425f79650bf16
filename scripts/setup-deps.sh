#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# when any is missing. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  liblua5.1-0-dev unixodbc unixodbc-dev libgsm1-dev libavcodec-dev libssl-dev
  # databases: embedded SQLite through ODBC, PostgreSQL for the tests
  libsqliteodbc sqlite3 odbc-postgresql postgresql
  # tests: independent protocol decoding, fuzzing, audio tools
  tshark clang libclang-rt-14-dev espeak-ng sox procps iproute2
  # tests: a STUN server on loopback, masquerading in a network namespace
  coturn nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the answer does not matter here.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections 2>/dev/null || true

# Another package manager (an unattended upgrade, a second set-up) may hold the
# package locks: wait for them rather than fail. apt waits for the dpkg lock by
# itself (DPkg::Lock::Timeout); the package lists lock of an update it does not
# wait for, so a run that found a lock held is tried again until the same limit.
lock_timeout=${KELTO_APT_LOCK_TIMEOUT:-900}  # seconds
retry_pause=${KELTO_APT_RETRY_PAUSE:-5}
apt_get() {
  local started=$SECONDS status said=""
  local log
  log=$(mktemp)
  for (( ; ; )); do
    status=0
    $sudo apt-get -o DPkg::Lock::Timeout="$lock_timeout" "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
    if [ "$status" -eq 0 ] || ! grep -q "Could not get lock" "$log" || (( SECONDS - started >= lock_timeout )); then
      rm -f "$log"
      return "$status"
    fi
    [ -z "$said" ] && echo "Waiting for another package manager to release its lock" && said=1
    sleep "$retry_pause"
  done
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
