#!/usr/bin/env bash
# Sets up the program's embedded data source "kelto" in a program directory:
#   PROGDIR/data/kelto.db   SQLite database with the tables of kelto-schema.sql
#   PROGDIR/odbc.ini        its ODBC data source definition (driver "SQLite3")
# The server reads PROGDIR/odbc.ini as its user data sources unless ODBCINI is set.
# Safe to run again: existing data and an existing [kelto] definition are kept.
# Usage: scripts/setup-odbc.sh PROGDIR
set -euo pipefail
prog=$(mkdir -p "${1:?program directory}" && cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$prog/data"
# Write-ahead logging lets the call detail writers and the scripts' own connections
# read and write the file at the same time.
sqlite3 "$prog/data/kelto.db" "PRAGMA journal_mode=WAL;" >/dev/null
sqlite3 "$prog/data/kelto.db" <"$here/kelto-schema.sql"

ini=$prog/odbc.ini
if ! grep -qi '^[[:space:]]*\[kelto\]' "$ini" 2>/dev/null; then
  [ -s "$ini" ] && echo >>"$ini"
  cat >>"$ini" <<INI
[kelto]
Description = Kelto IVR embedded data source
Driver      = SQLite3
Database    = $prog/data/kelto.db
Timeout     = 5000
INI
fi
