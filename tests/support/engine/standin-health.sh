#!/bin/sh
# Health check command of a stand-in image, installed under the name the stack's health check
# runs (/usr/bin/mc, /mailpit, /app/tallix). Ready once the stand-in's entry point has started.
case "${1:-}" in
  ready | readyz | healthcheck)
    if [ -e /tmp/standin.ready ]; then exit 0; fi
    echo "stand-in not started" >&2
    exit 1
    ;;
esac
echo "$(basename "$0"): qv test stand-in; only the health check is available" >&2
exit 1
