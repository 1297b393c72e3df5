#!/usr/bin/env bash
# The settings benchmark: the skills, MCP and automations sections with large lists, in headless Chromium.
# Usage: bash bench/settings/run.sh [build-dir]   (SKILLS, MCP, JOBS tune the sizes)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
[ -x "$build/lanterna" ] || { echo "no $build/lanterna: build it first (scripts/build.sh)" >&2; exit 2; }
export LANTERNA_BIN=${LANTERNA_BIN:-$(cd "$build" && pwd)/lanterna}
if [ -z "${LANTERNA_TEST_ENGINE:-}" ]; then
  LANTERNA_TEST_ENGINE=$(bash "$root/scripts/install-test-engine.sh")
  export LANTERNA_TEST_ENGINE
fi
[ -d "$root/e2e/node_modules/playwright-core" ] || (cd "$root/e2e" && npm ci --no-audit --no-fund --loglevel=error)
[ -f "$root/ui/dist/index.html" ] || npm --prefix "$root/ui" run build --silent
exec node "$here/settings_bench.mjs"
