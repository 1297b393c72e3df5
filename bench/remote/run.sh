#!/usr/bin/env bash
# Remote worker first-token latency against a local workspace (remote_bench.mjs). Needs root for the network
# namespace. Usage: bash bench/remote/run.sh [build-dir]   (TURNS=40 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -x "$build/quillion-server" ] || { echo "no $build/quillion-server: build the quillion-server target first" >&2; exit 2; }
export QUILLION_SERVER_BIN="$build/quillion-server"
if [ -z "${LANTERNA_TEST_ENGINE:-}" ]; then
  LANTERNA_TEST_ENGINE=$(bash "$root/scripts/install-test-engine.sh")
  export LANTERNA_TEST_ENGINE
fi
exec node "$here/remote_bench.mjs"
