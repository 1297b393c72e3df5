#!/usr/bin/env bash
# Builds and runs every test: source checks, native (plain and with ASan+UBSan), fuzzing, interface unit and
# contract tests, end-to-end tests. Logs go to build/test-logs/. Always ends with one line
# "N passed, N failed, N skipped", whatever stage failed; exits non-zero when anything failed.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
logs="$root/build/test-logs"
mkdir -p "$logs"
passed=0
failed=0
skipped=0

count() { passed=$((passed + $1)); failed=$((failed + $2)); skipped=$((skipped + ${3:-0})); }
# Each stage's wall time, printed with the summary so the slow stage shows in every run and in CI logs.
started=$SECONDS
stage_names=()
stage_secs=()
stage_at=$SECONDS
stage() { stage_at=$SECONDS; }
took() { stage_names+=("$1"); stage_secs+=($((SECONDS - ${2:-$stage_at}))); }
fmt_secs() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
timings() {
  local i line=""
  for i in "${!stage_names[@]}"; do line+="${line:+, }${stage_names[$i]} $(fmt_secs "${stage_secs[$i]}")"; done
  echo "[test] wall time: ${line:-none}; total $(fmt_secs $((SECONDS - started)))"
}
# A stage that checks one thing counts as one test.
verdict() { if [ "$2" -eq 0 ]; then count 1 0; echo "[test] $1: ok"; else count 0 1; echo "[test] $1: FAILED"; fi; }
finish() { timings; echo "$passed passed, $failed failed, $skipped skipped"; }
trap finish EXIT
strip_colour() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

# ctest summary: "NN% tests passed, F tests failed out of T"; tests that skipped themselves are listed as "(Skipped)".
ctest_stage() {
  local name=$1 dir=$2; shift 2
  local log="$logs/$name.log"
  # In a session of its own, so no signal a test sends to a process group can reach this script.
  # Native tests never start the local account service on its fixed port (the end-to-end stage's stand-in needs it).
  LANTERNA_ACCOUNT_ORIGIN=http://accounts.invalid setsid -w ctest --test-dir "$dir" -j2 --timeout 600 --output-on-failure "$@" >"$log" 2>&1 </dev/null
  local line total fail skip
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "[test] $name: no test summary (see $log)"; tail -20 "$log"; count 0 1; return
  fi
  fail=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  skip=$(grep -cE '\(Skipped\)$' "$log" || true)
  count $((total - fail - skip)) "$fail" "$skip"
  echo "[test] $name: $line, $skip skipped"
  [ "$fail" -eq 0 ] || grep -E '^\s+[0-9]+ - ' "$log" | grep -v '(Skipped)' | head -40
}

echo "[test] installing what the build needs"
stage
if ! bash "$root/scripts/setup.sh" >"$logs/setup.log" 2>&1; then
  tail -20 "$logs/setup.log"; count 0 1; exit 1
fi
took install
source "$root/scripts/env.sh"

echo "[test] building (warnings are errors)"
stage
# Tests and benchmarks on explicitly: the run command may have configured the same folder without them.
if ! "$root/scripts/build.sh" "$root/build" -DLANTERNA_TESTS=ON -DLANTERNA_BENCH=ON -DLANTERNA_GUI=ON \
     -DLANTERNA_WERROR=ON >"$logs/build.log" 2>&1; then
  grep -E 'error|Error' "$logs/build.log" | head -40; tail -20 "$logs/build.log"; count 0 1; took build; exit 1
fi
took build

# clang-tidy runs beside the checks and the native tests below (cached per file, so usually seconds); its verdict is
# taken after them.
python3 "$root/scripts/check-tidy.py" "$root/build" >"$logs/tidy.log" 2>&1 &
tidy_pid=$!
tidy_at=$SECONDS

# Source checks: layers, formatting, the interface's lint, types and formatting.
stage
python3 "$root/scripts/check-layers.py" >"$logs/layers.log" 2>&1
rc=$?; verdict "layers" $rc; [ $rc -eq 0 ] || head -20 "$logs/layers.log"
bash "$root/scripts/check-format.sh" >"$logs/format.log" 2>&1
rc=$?; verdict "clang-format" $rc; [ $rc -eq 0 ] || head -20 "$logs/format.log"
if [ -f "$root/ui/package.json" ]; then
  for script in lint typecheck format:check; do
    if grep -q "\"$script\"" "$root/ui/package.json"; then
      (cd "$root/ui" && npm run --silent "$script") >"$logs/ui-$script.log" 2>&1
      rc=$?; verdict "ui $script" $rc; [ $rc -eq 0 ] || tail -30 "$logs/ui-$script.log"
    fi
  done
fi

took "source checks"
stage
if engine=$("$root/scripts/install-test-engine.sh" 2>"$logs/engine-install.log" | tail -1) && [ -x "$engine" ]; then
  export LANTERNA_TEST_ENGINE="$engine"
else
  echo "[test] the test engine could not be installed (see $logs/engine-install.log)"; count 0 1
fi

took "test engine"
# A private Docker daemon and the sandbox image for the sandbox tests; where Docker cannot start they skip with the
# doctor's reason (DOCKER_HOST still names the private socket, so no other daemon on the machine is used).
stage
docker_dir="$root/build/docker"
export DOCKER_HOST="unix://$docker_dir/docker.sock" QUILLION_SANDBOX_NETWORK=host
if bash "$root/scripts/dockerd-test.sh" start "$docker_dir" >/dev/null 2>"$logs/dockerd.log"; then
  trap 'bash "$root/scripts/dockerd-test.sh" stop "$docker_dir" >/dev/null 2>&1; finish' EXIT
  bash "$root/packaging/sandbox/build-image.sh" --build-dir "$root/build" --engine "${LANTERNA_TEST_ENGINE:-}" \
    >"$logs/sandbox-image.log" 2>&1
  rc=$?; verdict "sandbox image" $rc; [ $rc -eq 0 ] || tail -20 "$logs/sandbox-image.log"
else
  echo "[test] Docker could not start, the sandbox tests skip: $(tail -1 "$logs/dockerd.log")"
fi
took docker

stage
ctest_stage native "$root/build"
took native

wait "$tidy_pid"
rc=$?; took "clang-tidy (beside)" "$tidy_at"; verdict "clang-tidy" $rc; [ $rc -eq 0 ] || grep -E 'warning:|error:' "$logs/tidy.log" | head -30

# Packaging: both install forms from this build folder; the .deb is installed here, run and purged again.
stage
bash "$root/packaging/test-package.sh" "$root/build" >"$logs/package.log" 2>&1
p=$(grep -cE '^ok ' "$logs/package.log" || true)
f=$(grep -cE '^FAILED' "$logs/package.log" || true)
s=$(grep -cE '^skipped ' "$logs/package.log" || true)
if [ "$p" -eq 0 ] && [ "$f" -eq 0 ] && [ "$s" -eq 0 ]; then f=1; tail -20 "$logs/package.log"; fi
count "$p" "$f" "$s"
took packaging
echo "[test] packaging: $p passed, $f failed, $s skipped"
[ "$f" -eq 0 ] || grep -E '^FAILED|^E:' "$logs/package.log" | head -20

echo "[test] building with AddressSanitizer and UndefinedBehaviorSanitizer"
stage
if cmake -S "$root" -B "$root/build-asan" -G Ninja -DLANTERNA_SANITIZE=ON -DLANTERNA_GUI=OFF -DLANTERNA_BENCH=OFF \
     -DCMAKE_BUILD_TYPE=Debug >"$logs/asan-build.log" 2>&1 && ninja -C "$root/build-asan" >>"$logs/asan-build.log" 2>&1; then
  took "sanitizer build"
  stage
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest_stage sanitizers "$root/build-asan" -E 'EngineReal|RealEngine|RealDocker'
  took "sanitizer tests"
else
  tail -30 "$logs/asan-build.log"; count 0 1; took "sanitizer build"
fi

echo "[test] fuzzing each target for ${FUZZ_SECONDS:-30} s"
stage
FUZZ_SECONDS="${FUZZ_SECONDS:-30}" bash "$root/scripts/fuzz.sh" >"$logs/fuzz.log" 2>&1
p=$(grep -cE '^fuzz_[a-z0-9_]+ ok' "$logs/fuzz.log" || true)
f=$(grep -cE '^fuzz_[a-z0-9_]+ FAILED' "$logs/fuzz.log" || true)
if [ "$p" -eq 0 ] && [ "$f" -eq 0 ]; then f=1; tail -20 "$logs/fuzz.log"; fi
count "$p" "$f"
took fuzz
echo "[test] fuzz: $p passed, $f failed"
[ "$f" -eq 0 ] || grep -E 'FAILED|ERROR|SUMMARY' "$logs/fuzz.log" | head -20

if [ -f "$root/ui/package.json" ]; then
  log="$logs/ui.log"
  stage
  # The contract test runs the page's command wrappers against this build's `lanterna invoke`.
  (cd "$root/ui" && LANTERNA_BIN="$root/build/lanterna" NO_COLOR=1 npx vitest run --reporter=default) >"$log" 2>&1
  line=$(strip_colour "$log" | grep -E '^\s*Tests\s' | tail -1)
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  s=$(grep -oE '[0-9]+ skipped' <<<"$line" | grep -oE '[0-9]+' || echo 0)
  [ -n "$line" ] || { f=1; tail -30 "$log"; }
  count "${p:-0}" "${f:-0}" "${s:-0}"
  took "ui tests"
  echo "[test] ui: ${line:-no summary}"
  [ "${f:-0}" -eq 0 ] || grep -E 'FAIL|✗|×' "$log" | head -30
fi

if [ -x "$root/e2e/run.sh" ]; then
  log="$logs/e2e.log"
  stage
  e2e_status=0
  LANTERNA_BIN="$root/build/lanterna" "$root/e2e/run.sh" >"$log" 2>&1 || e2e_status=$?
  p=$(strip_colour "$log" | grep -E '^# pass [0-9]+' | awk '{s+=$3} END {print s+0}')
  # Tests cancelled by a failing before/after hook count as failed.
  f=$(strip_colour "$log" | grep -E '^# (fail|cancelled) [0-9]+' | awk '{s+=$3} END {print s+0}')
  if [ "$e2e_status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  s=$(strip_colour "$log" | grep -E '^# skipped [0-9]+' | awk '{s+=$3} END {print s+0}')
  if [ "$p" -eq 0 ] && [ "$f" -eq 0 ]; then f=1; tail -30 "$log"; fi
  count "$p" "$f" "$s"
  took e2e
  echo "[test] e2e: $p passed, $f failed, $s skipped"
  [ "$f" -eq 0 ] || grep -E '^not ok|# Subtest|Error|cancelled' "$log" | head -40
fi

[ "$failed" -eq 0 ]
