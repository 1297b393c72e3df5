#!/usr/bin/env bash
# Builds Lanterna and runs it: a real window when a display exists, otherwise the headless interface server.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" "$root/build" -DLANTERNA_TESTS=OFF -DLANTERNA_BENCH=OFF
if [ -x "$root/packaging/install-desktop-entry.sh" ]; then
  "$root/packaging/install-desktop-entry.sh" "$root/build/lanterna" || echo "[run] could not register the lanterna:// handler"
fi
# The engine is an outside program. When this machine has none Lanterna can find, fetch the npm build (npm checks
# it against the registry's digest and runs none of its scripts) and link it where Lanterna looks.
if ! "$root/build/lanterna" invoke engine_doctor 2>/dev/null | grep -q '"found":true'; then
  echo "[run] no opencode engine found; installing it into ~/.opencode/bin"
  engine="$(LANTERNA_TEST_ENGINE_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/lanterna/engine" \
    bash "$root/scripts/install-test-engine.sh")" &&
    mkdir -p "$HOME/.opencode/bin" && ln -sf "$engine" "$HOME/.opencode/bin/opencode" ||
    echo "[run] could not install the engine; see README (The engine)"
fi
exec "$root/build/lanterna" "$@"
