#!/usr/bin/env bash
# Throw-away data sources for the tests.
#
#   scripts/test-databases.sh setup   DIR   start them (stopping any stale one first)
#   scripts/test-databases.sh cleanup DIR   stop them
#
# setup publishes DIR/odbc.ini (point ODBCINI at it) with two data sources:
#   kelto_pg      PostgreSQL on 127.0.0.1 at a free port, through psqlODBC,
#                 database "kelto", user "kelto", password "kelto-test"
#   kelto_sqlite  the SQLite file DIR/kelto.db through the SQLite3 ODBC driver
# Both hold the tables of the program's own data source (scripts/kelto-schema.sql).
# DIR/env holds the same facts as shell assignments (KELTO_PG_PORT, ...).
#
# The PostgreSQL cluster lives in DIR/pg and listens on 127.0.0.1 only, without a
# Unix socket. initdb and postgres refuse to run as root, so under root they run as
# the "postgres" system user; when that user cannot reach DIR (a checkout below a
# private home folder), DIR/pg is a link to a folder below /tmp.
set -euo pipefail

action=${1:?setup or cleanup}
dir=${2:?directory}
here=$(cd "$(dirname "$0")" && pwd)
pguser=kelto
pgpassword=kelto-test

# The cluster's folder, through the link when there is one.
pgroot() { readlink -f "$dir/pg" 2>/dev/null || echo "$dir/pg"; }

pg_bindir() {
  local d
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [ -x "$d/initdb" ] && { echo "$d"; return; }
  done
  dirname "$(command -v initdb)"
}

# Runs a command as the owner of the cluster.
as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop_cluster() {
  local bindir pid pgdata
  pgdata=$(pgroot)/data
  [ -f "$pgdata/postmaster.pid" ] || return 0
  bindir=$(pg_bindir)
  as_owner "$bindir/pg_ctl" -D "$pgdata" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
  # A postmaster that pg_ctl could not stop (damaged data folder): end it by its id,
  # when that process still is the postmaster of this data folder.
  pid=$(head -n 1 "$pgdata/postmaster.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "-D $pgdata "; then
    kill -9 "$pid" 2>/dev/null || true
  fi
}

port_free() {
  ! ss -Hltn "sport = :$1" | grep -q .
}

remove_cluster() {
  stop_cluster
  if [ -L "$dir/pg" ]; then rm -rf "$(pgroot)"; fi
  rm -rf "$dir/pg"
}

setup() {
  local bindir port attempt pgdata
  bindir=$(pg_bindir)
  remove_cluster
  rm -rf "$dir/kelto.db" "$dir/kelto.db-wal" "$dir/kelto.db-shm" "$dir/odbc.ini" "$dir/env"
  mkdir -p "$dir/pg"
  if [ "$(id -u)" = 0 ]; then
    chown postgres: "$dir/pg"
    if ! runuser -u postgres -- test -w "$dir/pg"; then
      rmdir "$dir/pg"
      ln -s "$(mktemp -d /tmp/kelto-testdb-pg.XXXXXX)" "$dir/pg"
      chown postgres: "$(pgroot)"
    fi
  fi
  pgdata=$(pgroot)/data

  local pwfile
  pwfile=$(mktemp)
  echo "$pgpassword" >"$pwfile"
  chmod 644 "$pwfile"
  as_owner "$bindir/initdb" -D "$pgdata" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth=scram-sha-256 --pwfile="$pwfile" >"$(pgroot)/initdb.log" 2>&1 ||
    { cat "$(pgroot)/initdb.log" >&2; rm -f "$pwfile"; exit 1; }
  rm -f "$pwfile"
  cat >>"$pgdata/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 16MB
max_connections = 100
lc_monetary = 'C'
EOF

  # A free port: probe, start, and try another one if someone took it meanwhile.
  for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    port_free "$port" || continue
    if as_owner "$bindir/pg_ctl" -D "$pgdata" -o "-p $port" -l "$(pgroot)/server.log" -w -t 30 start >/dev/null 2>&1; then
      break
    fi
    port=""
  done
  if [ -z "${port:-}" ]; then
    echo "test-databases: the PostgreSQL test cluster did not start" >&2
    cat "$(pgroot)/server.log" >&2 || true
    exit 1
  fi

  PGPASSWORD=$pgpassword psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d postgres >/dev/null <<EOF
CREATE ROLE $pguser LOGIN PASSWORD '$pgpassword';
CREATE DATABASE kelto OWNER $pguser ENCODING 'UTF8';
EOF
  PGPASSWORD=$pgpassword psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U "$pguser" -d kelto \
    -f "$here/kelto-schema.sql" >/dev/null

  sqlite3 "$dir/kelto.db" "PRAGMA journal_mode=WAL;" >/dev/null
  sqlite3 "$dir/kelto.db" <"$here/kelto-schema.sql"

  cat >"$dir/odbc.ini" <<EOF
[kelto_pg]
Description = Kelto IVR test database (PostgreSQL)
Driver      = PostgreSQL ANSI
Servername  = 127.0.0.1
Port        = $port
Database    = kelto
BoolsAsChar = 0

[kelto_sqlite]
Description = Kelto IVR test database (SQLite)
Driver      = SQLite3
Database    = $dir/kelto.db
Timeout     = 10000
EOF
  cat >"$dir/env" <<EOF
KELTO_ODBCINI=$dir/odbc.ini
KELTO_PG_DSN=kelto_pg
KELTO_PG_PORT=$port
KELTO_PG_USER=$pguser
KELTO_PG_PASSWORD=$pgpassword
KELTO_SQLITE_DSN=kelto_sqlite
EOF
  echo "test databases ready: PostgreSQL on 127.0.0.1:$port, SQLite $dir/kelto.db, ODBCINI=$dir/odbc.ini"
}

case $action in
  setup) setup ;;
  cleanup) remove_cluster ;;
  *) echo "usage: $0 setup|cleanup DIR" >&2; exit 2 ;;
esac
