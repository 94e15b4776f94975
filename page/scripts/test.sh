#!/bin/sh
# Type check, unit tests, then browser tests against the built page.
# LUMEN_PAGE_DIST names an already built page (the CMake build's page-dist); without it page/dist is rebuilt.
# LUMEN_BINARY names a built lumen, whose headless host plays the backend behind the Windows bridge in Chromium
# (the dev build's when not set).
set -e
cd "$(dirname "$0")/.."
[ -d node_modules ] || npm ci --no-audit --no-fund
npx tsc --noEmit
if [ -z "$LUMEN_PAGE_DIST" ]; then
  node build.mjs dist
fi
export LUMEN_BINARY="${LUMEN_BINARY:-$PWD/../build/dev/backend/lumen}"
node tests/run.mjs unit browser windows
