#!/usr/bin/env bash
# Builds Lanterna and runs it: a real window when a display exists, otherwise the headless interface server.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" "$root/build" -DLANTERNA_TESTS=OFF -DLANTERNA_BENCH=OFF
if [ -x "$root/packaging/install-desktop-entry.sh" ]; then
  "$root/packaging/install-desktop-entry.sh" "$root/build/lanterna" || echo "[run] could not register the lanterna:// handler"
fi
exec "$root/build/lanterna" "$@"
