#!/usr/bin/env bash
# Builds and runs every test: native (plain and with ASan+UBSan), interface unit tests, end-to-end tests.
# Ends with one line "N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
logs="$root/build/test-logs"
passed=0
failed=0
stage_failed=0

count() { passed=$((passed + $1)); failed=$((failed + $2)); }

# ctest summary: "NN% tests passed, F tests failed out of T"
ctest_stage() {
  local name=$1 dir=$2; shift 2
  local log="$logs/$name.log"
  # In a session of its own, so no signal a test sends to a process group can reach this script.
  setsid -w ctest --test-dir "$dir" -j2 --timeout 600 --output-on-failure "$@" >"$log" 2>&1 </dev/null
  local line total fail
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "[test] $name: no test summary (see $log)"; tail -20 "$log"; stage_failed=1; return
  fi
  fail=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  count $((total - fail)) "$fail"
  echo "[test] $name: $line"
  [ "$fail" -eq 0 ] || grep -E '^\s+[0-9]+ - ' "$log" | head -40
}

mkdir -p "$logs"
echo "[test] building"
if ! "$root/scripts/build.sh" "$root/build" >"$logs/build.log" 2>&1; then
  tail -40 "$logs/build.log"; echo "0 passed, 1 failed"; exit 1
fi
source "$root/scripts/setup.sh"

if [ -x "$root/scripts/install-test-engine.sh" ]; then
  if engine=$("$root/scripts/install-test-engine.sh" 2>"$logs/engine-install.log" | tail -1) && [ -x "$engine" ]; then
    export LANTERNA_TEST_ENGINE="$engine"
  else
    echo "[test] the test engine could not be installed (see $logs/engine-install.log)"; stage_failed=1
  fi
fi

ctest_stage native "$root/build"

echo "[test] building with AddressSanitizer and UndefinedBehaviorSanitizer"
if cmake -S "$root" -B "$root/build-asan" -G Ninja -DLANTERNA_SANITIZE=ON -DLANTERNA_GUI=OFF -DLANTERNA_BENCH=OFF \
     -DCMAKE_BUILD_TYPE=Debug >"$logs/asan-build.log" 2>&1 && ninja -C "$root/build-asan" >>"$logs/asan-build.log" 2>&1; then
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest_stage sanitizers "$root/build-asan" -E 'EngineRealTest'
else
  tail -30 "$logs/asan-build.log"; count 0 1
fi

if [ -f "$root/ui/package.json" ]; then
  log="$logs/ui.log"
  (cd "$root/ui" && NO_COLOR=1 npx vitest run --reporter=default) >"$log" 2>&1
  # Colour codes (forced on when CI is set) would hide the summary line from grep.
  line=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^\s*Tests\s' | tail -1)
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  [ -n "$line" ] || { f=1; tail -30 "$log"; }
  count "${p:-0}" "${f:-0}"
  echo "[test] ui: ${line:-no summary}"
  [ "${f:-0}" -eq 0 ] || grep -E 'FAIL|✗|×' "$log" | head -30
fi

if [ -x "$root/e2e/run.sh" ]; then
  log="$logs/e2e.log"
  LANTERNA_BIN="$root/build/lanterna" "$root/e2e/run.sh" >"$log" 2>&1
  p=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^# pass [0-9]+' | awk '{s+=$3} END {print s+0}')
  f=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^# fail [0-9]+' | awk '{s+=$3} END {print s+0}')
  if [ "$p" -eq 0 ] && [ "$f" -eq 0 ]; then f=1; tail -30 "$log"; fi
  count "$p" "$f"
  echo "[test] e2e: $p passed, $f failed"
  [ "$f" -eq 0 ] || grep -E '^not ok|# Subtest|Error' "$log" | head -40
fi

[ "$stage_failed" -eq 0 ] || failed=$((failed + 1))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
