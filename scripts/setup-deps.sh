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
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
