#!/usr/bin/env bash
# Installs the engine (opencode-linux-x64 from the npm registry, no package scripts) for the runtime tests, and for
# the run command on a machine without one,
# into a cache folder and prints the binary's path. Run the tests with:
#   LANTERNA_TEST_ENGINE="$(scripts/install-test-engine.sh)" ctest --test-dir build-<you> -R Engine
set -euo pipefail

version="${LANTERNA_TEST_ENGINE_VERSION:-1.14.34}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${LANTERNA_TEST_ENGINE_DIR:-$root/.cache/test-engine}"
bin="$dir/node_modules/opencode-linux-x64/bin/opencode"

if [[ -x "$bin" ]] && [[ "$("$bin" --version 2>/dev/null || true)" == "$version" ]]; then
  echo "$bin"
  exit 0
fi

command -v npm >/dev/null || { echo "npm is needed to install the test engine" >&2; exit 1; }
mkdir -p "$dir"
# npm checks the tarball against the registry's integrity digest; --ignore-scripts runs nothing from the package.
npm install --ignore-scripts --no-save --no-package-lock --no-audit --no-fund --prefix "$dir" \
  "opencode-linux-x64@$version" >&2
[[ -x "$bin" ]] || { echo "the package did not contain $bin" >&2; exit 1; }
echo "$bin"
