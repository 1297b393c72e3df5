#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang (libraries instrumented too) and runs each one for a
# bounded time; the test command runs it with FUZZ_SECONDS=30. Prints "fuzz_<stem> ok" or "fuzz_<stem> FAILED".
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_BUILD_DIR build folder (default build-fuzz)
#   FUZZ_JOBS      parallel build jobs (default 2)
#   FUZZ_TARGETS   space-separated target stems to run (default: every fuzz/*.cpp)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/env.sh"
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
JOBS=${FUZZ_JOBS:-2}

stems=()
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a stems <<<"$FUZZ_TARGETS"
else
  for src in "$ROOT"/fuzz/*.cpp; do stems+=("$(basename "$src" .cpp)"); done
fi
if [[ ${#stems[@]} -eq 0 ]]; then
  echo "no fuzz targets in $ROOT/fuzz" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DLANTERNA_FUZZ=ON -DLANTERNA_GUI=OFF -DLANTERNA_TESTS=OFF -DLANTERNA_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
ninja -C "$BUILD" -j"$JOBS" "${stems[@]/#/fuzz_}"

# Seeds: fuzz/corpus/<stem>/ when present, plus generated archives for the archive import.
seed_archive_import() {
  local corpus=$1 tree
  tree=$(mktemp -d)
  mkdir -p "$tree/.opencode/skills/a" "$tree/docs"
  printf '{"model":"x"}' >"$tree/opencode.json"
  printf '# Skill\nbody\n' >"$tree/.opencode/skills/a/SKILL.md"
  printf '{"version":1,"authorizedRoots":[]}' >"$tree/.opencode/quillion.json"
  printf 'SECRET=1' >"$tree/.opencode/.env"
  printf 'doc' >"$tree/docs/readme.md"
  (cd "$tree" && zip -qr "$corpus/deflate.zip" opencode.json .opencode docs)
  (cd "$tree" && zip -qr -0 "$corpus/stored.zip" .opencode)
  (cd "$tree" && zip -qr -Z bzip2 "$corpus/bzip2.zip" .opencode)
  rm -rf "$tree"
}

status=0
for stem in "${stems[@]}"; do
  corpus="$BUILD/corpus/$stem"
  mkdir -p "$corpus"
  if [[ -d "$ROOT/fuzz/corpus/$stem" ]]; then cp -n "$ROOT/fuzz/corpus/$stem"/* "$corpus/" 2>/dev/null || true; fi
  if [[ "$stem" == archive_import ]] && command -v zip >/dev/null; then seed_archive_import "$corpus"; fi
  echo "== fuzz_$stem for ${SECONDS_PER_TARGET}s"
  if ! "$BUILD/fuzz_$stem" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 "$corpus" 2>"$BUILD/fuzz_$stem.log"; then
    echo "fuzz_$stem FAILED (see $BUILD/fuzz_$stem.log)"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$BUILD/fuzz_$stem.log" | tail -2 || true
    echo "fuzz_$stem ok"
  fi
done
exit $status
