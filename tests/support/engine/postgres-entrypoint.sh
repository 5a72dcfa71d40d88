#!/bin/sh
# Entry point of the qv-test/postgres:15 image: the part of the official postgres image's
# contract that qv and its tests rely on.
#   POSTGRES_USER      superuser made on first start (default postgres)
#   POSTGRES_PASSWORD  its password, required when PGDATA is empty
#   POSTGRES_DB        database made on first start (default: the user's name)
# Local socket connections are trusted; TCP connections need a scram-sha-256 password.
set -eu

if [ "${1#-}" != "$1" ]; then set -- postgres "$@"; fi
if [ "$1" != postgres ]; then exec "$@"; fi

: "${PGDATA:=/var/lib/postgresql/15/docker}"
export PGDATA

if [ "$(id -u)" = 0 ]; then
  mkdir -p "$PGDATA" /var/run/postgresql
  find "$PGDATA" ! -user postgres -exec chown postgres:postgres '{}' +
  chown postgres:postgres /var/run/postgresql
  chmod 0700 "$PGDATA"
  chmod 3777 /var/run/postgresql
  exec setpriv --reuid=postgres --regid=postgres --init-groups "$0" "$@"
fi

if [ ! -s "$PGDATA/PG_VERSION" ]; then
  : "${POSTGRES_USER:=postgres}"
  : "${POSTGRES_DB:=$POSTGRES_USER}"
  if [ -z "${POSTGRES_PASSWORD:-}" ]; then
    echo "error: database is uninitialized and POSTGRES_PASSWORD is not set" >&2
    exit 1
  fi
  pwfile=$(mktemp)
  printf '%s\n' "$POSTGRES_PASSWORD" >"$pwfile"
  initdb --username="$POSTGRES_USER" --pwfile="$pwfile" --auth-local=trust \
    --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >/dev/null
  rm -f "$pwfile"
  printf '\nhost all all all scram-sha-256\n' >>"$PGDATA/pg_hba.conf"
  printf "\nlisten_addresses = '*'\n" >>"$PGDATA/postgresql.conf"
  if [ "$POSTGRES_DB" != postgres ]; then
    # The set-up server listens on a private socket only, so that health checks against the
    # usual socket or TCP pass only once the real server runs.
    sockdir=$(mktemp -d)
    pg_ctl -D "$PGDATA" -w -s \
      -o "-c listen_addresses='' -c unix_socket_directories='$sockdir'" start
    echo 'CREATE DATABASE :"db";' |
      psql -v ON_ERROR_STOP=1 -q -h "$sockdir" -U "$POSTGRES_USER" -d postgres -v db="$POSTGRES_DB"
    pg_ctl -D "$PGDATA" -w -s -m fast stop
    rmdir "$sockdir"
  fi
  echo "database initialised in $PGDATA"
fi

exec "$@"
