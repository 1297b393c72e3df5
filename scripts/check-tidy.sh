#!/usr/bin/env bash
# clang-tidy with the agreed checks (.clang-tidy) over the native sources of a configured build folder.
# A file's clean result is cached under the hash of the file, every project header, the configuration and the tool,
# so an unchanged tree costs seconds and a fresh one runs both cores. Usage: scripts/check-tidy.sh [build-dir]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/lanterna-tidy"
mkdir -p "$cache"
[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build"; exit 1; }
cd "$root"

common=$( { clang-tidy --version; cat .clang-tidy; find src sidecars -name '*.h' -print0 | sort -z | xargs -0 sha256sum; } \
  | sha256sum | cut -c1-64)
export root build cache common

check_one() {
  local file=$1 key
  key=$(cat "$file" | sha256sum | cut -c1-64)
  key=$(printf '%s %s %s' "$common" "$key" "$file" | sha256sum | cut -c1-64)
  [ -f "$cache/$key" ] && return 0
  local out
  if out=$(clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option "$root/$file" 2>&1); then
    touch "$cache/$key"
  else
    printf '%s\n' "$out" | grep -E 'warning:|error:' | grep -v 'warnings generated' >&2
    echo "tidy: $file" >&2
    return 1
  fi
}
export -f check_one

# Every native source the build compiles (the generated and third-party ones are not ours to tidy).
files=$(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, os, sys
root = sys.argv[2] + "/"
seen = set()
for e in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if f.startswith(root) and f.endswith(".cpp"):
        rel = f[len(root):]
        if rel.startswith(("src/", "sidecars/")) and rel not in seen:
            seen.add(rel); print(rel)
PY
)
count=$(wc -l <<<"$files")
if printf '%s\n' "$files" | xargs -P "$(nproc)" -n 1 bash -c 'check_one "$0"'; then
  echo "clang-tidy: $count files clean"
else
  echo "clang-tidy: findings above"
  exit 1
fi
