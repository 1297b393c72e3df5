#!/usr/bin/env bash
# Builds the interface and the native programs. Usage: scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
source "$root/scripts/env.sh"
dir="${1:-$root/build}"
shift || true

if [ -f "$root/ui/package.json" ]; then
  if [ ! -d "$root/ui/node_modules" ] || [ "$root/ui/package-lock.json" -nt "$root/ui/node_modules/.package-lock.json" ]; then
    npm --prefix "$root/ui" ci --no-audit --no-fund --loglevel=error
  fi
  npm --prefix "$root/ui" run build --silent
fi

cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir"
