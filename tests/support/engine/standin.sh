#!/bin/sh
# Entry point of the qv-test/standin-* images: stands in for a stack service that the test
# engine cannot run (no registry). It ignores its arguments, serves nothing and idles until
# stopped; the service's health check command (standin-health.sh) reports it ready.
echo "qv test stand-in for '${STANDIN_SERVICE:-?}': idling, serving nothing (arguments: $*)"
touch /tmp/standin.ready
trap 'exit 0' TERM INT
while :; do
  sleep 3600 &
  wait $!
done
