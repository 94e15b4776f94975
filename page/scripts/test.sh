#!/bin/sh
# Type check, unit tests, then browser tests against the built page.
# LUMEN_PAGE_DIST names an already built page (the CMake build's page-dist); without it page/dist is rebuilt.
set -e
cd "$(dirname "$0")/.."
[ -d node_modules ] || npm ci --no-audit --no-fund
npx tsc --noEmit
if [ -z "$LUMEN_PAGE_DIST" ]; then
  node build.mjs dist
fi
node tests/run.mjs unit browser windows
