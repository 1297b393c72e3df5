#!/usr/bin/env bash
# The chat benchmark: Lanterna's chat against the engine's own web interface, in headless Chromium (and in
# Lanterna's own window too, with a GUI build).
# Usage: bash bench/chat/run.sh [build-dir]   (TOKENS, RATE, HISTORY, SESSIONS, SCENARIO_TIMEOUT, SCENARIOS=stream,history,sessions tune it;
# KEEP=1 keeps its folders; PROFILE=1 prints where Lanterna's page spent its busy stretches during the stream; SKIP_PEER=1 measures Lanterna alone)
# A GUI build (-DLANTERNA_GUI=ON) adds the window scenario: the stream also in Lanterna's window under Xvfb.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
[ -x "$build/lanterna" ] && export LANTERNA_BIN=${LANTERNA_BIN:-$(cd "$build" && pwd)/lanterna}
if [ -z "${SCENARIOS:-}" ] && grep -qs '^LANTERNA_GUI:BOOL=ON' "$build/CMakeCache.txt"; then
  export SCENARIOS=stream,window,history,sessions
fi
[ -n "${LANTERNA_BIN:-}" ] || echo "no $build/lanterna: only the engine's web interface is measured" >&2
if [ -z "${LANTERNA_TEST_ENGINE:-}" ]; then
  LANTERNA_TEST_ENGINE=$(bash "$root/scripts/install-test-engine.sh")
  export LANTERNA_TEST_ENGINE
fi
command -v sqlite3 > /dev/null || { echo "sqlite3 is needed to seed the long session (apt-get install sqlite3)" >&2; exit 2; }
[ -d "$root/e2e/node_modules/playwright-core" ] || (cd "$root/e2e" && npm ci --no-audit --no-fund --loglevel=error)
exec node "$here/chat_bench.mjs"
