#!/usr/bin/env bash
# Installs, into this directory's node_modules, what the system tests drive the SMS sink with:
# the real messaging SDK (the twilio package from npm) and a browser automation library that runs
# the machine's own Chromium (Debian's chromium, from scripts/setup; no browser download). Both
# pinned. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SDK_PACKAGE=twilio
SDK_VERSION=6.3.1
BROWSER_PACKAGE=puppeteer-core
BROWSER_VERSION=25.16.0

installed() {
  [ -f "$here/node_modules/$1/package.json" ] &&
    grep -q "\"version\": \"$2\"" "$here/node_modules/$1/package.json"
}
if ! installed "$SDK_PACKAGE" "$SDK_VERSION" || ! installed "$BROWSER_PACKAGE" "$BROWSER_VERSION"; then
  PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$here" --no-audit --no-fund --no-save \
    --loglevel=error "$SDK_PACKAGE@$SDK_VERSION" "$BROWSER_PACKAGE@$BROWSER_VERSION"
fi
echo "SMS client ready in $here"
