#!/bin/sh
# Entry point of the qv-test/valkey:local image (redis-server under the valkey names).
# Protected mode is off, as in the official images, so that other containers can connect.
set -eu
case "${1:-}" in
  valkey-server | redis-server) set -- "$@" --protected-mode no ;;
  -*) set -- valkey-server "$@" --protected-mode no ;;
esac
exec "$@"
