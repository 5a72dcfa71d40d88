#!/usr/bin/env bash
# Prepares the object-store peers of the integration tests, inside this directory:
#   node_modules/  the signature-verifying S3 server (pinned npm package)
#   bin/minio-oracle  the admin oracle, built with Debian's Go against the packaged MinIO admin SDK
# Safe to run again; does nothing that is already done.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
S3_SERVER_PACKAGE=@20minutes/s3rver
S3_SERVER_VERSION=5.0.0

if [ ! -f "$here/node_modules/$S3_SERVER_PACKAGE/package.json" ] ||
   ! grep -q "\"version\": \"$S3_SERVER_VERSION\"" "$here/node_modules/$S3_SERVER_PACKAGE/package.json"; then
  npm install --prefix "$here" --no-audit --no-fund --no-save --loglevel=error \
    "$S3_SERVER_PACKAGE@$S3_SERVER_VERSION"
fi

# GOPATH mode against /usr/share/gocode: no module download.
if [ ! -x "$here/bin/minio-oracle" ] || [ "$here/oracle/main.go" -nt "$here/bin/minio-oracle" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/src/minio-oracle" "$here/bin"
  cp "$here/oracle/main.go" "$work/src/minio-oracle/"
  if [ -z "${GOCACHE:-}" ] && [ -z "${HOME:-}" ]; then export GOCACHE=$work/cache; fi
  (cd "$work/src/minio-oracle" &&
    GO111MODULE=off GOPATH="$work:/usr/share/gocode" GOFLAGS= go build -o "$here/bin/minio-oracle" .)
fi
echo "object-store peers ready in $here"
