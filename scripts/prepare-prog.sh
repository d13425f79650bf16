#!/usr/bin/env bash
# Prepares a program directory for running: the embedded default data source.
# Usage: scripts/prepare-prog.sh PROGDIR
set -euo pipefail
prog=${1:?program directory}
mkdir -p "$prog"
if [ -x "$(dirname "$0")/setup-odbc.sh" ]; then
  "$(dirname "$0")/setup-odbc.sh" "$prog"
fi
