#!/usr/bin/env bash
# GET /health of quillion-server against the engine's own GET /global/health, in the same run and on loopback
# only, plus the engine's health through the server's proxy; then the idle memory of both programs.
# Each load is bounded in time (BENCH_SECONDS, default 5) and connections (BENCH_CONNECTIONS, default 16).
# Usage: LANTERNA_TEST_ENGINE=/path/to/opencode bash bench/server/health_bench.sh [build-dir]
set -euo pipefail

build=${1:-build}
server_bin="$build/quillion-server"
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-16}
engine_bin=${LANTERNA_TEST_ENGINE:-}

command -v wrk > /dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
[ -x "$server_bin" ] || { echo "no $server_bin: build the quillion-server target first" >&2; exit 2; }
[ -x "$engine_bin" ] || { echo "LANTERNA_TEST_ENGINE must name the engine (scripts/install-test-engine.sh)" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

export HOME="$work/home" XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config" \
  XDG_CACHE_HOME="$work/xdg-cache" XDG_STATE_HOME="$work/xdg-state"
mkdir -p "$HOME" "$work/project"

engine_port=$(free_port)
engine_user=opencode
engine_pass=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
(cd "$work/project" && OPENCODE_SERVER_USERNAME=$engine_user OPENCODE_SERVER_PASSWORD=$engine_pass \
  exec "$engine_bin" serve --hostname 127.0.0.1 --port "$engine_port" > "$work/engine.log" 2>&1) &
engine_pid=$!
pids+=("$engine_pid")
basic="Authorization: Basic $(printf '%s:%s' "$engine_user" "$engine_pass" | base64 -w0)"
for _ in $(seq 1 600); do
  curl -fs -H "$basic" "http://127.0.0.1:$engine_port/global/health" > /dev/null && break
  sleep 0.2
done
curl -fs -H "$basic" "http://127.0.0.1:$engine_port/global/health" > /dev/null || { echo "the engine did not come up" >&2; exit 1; }

client_token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
QUILLION_TOKEN=$client_token QUILLION_HOST_TOKEN=host-$client_token \
  QUILLION_OPENCODE_USERNAME=$engine_user QUILLION_OPENCODE_PASSWORD=$engine_pass \
  "$server_bin" --port 0 --workspace "$work/project" --opencode-base-url "http://127.0.0.1:$engine_port" \
  --data-dir "$work/server-data" > "$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 1 100); do grep -q "listening on" "$work/server.log" && break; sleep 0.05; done
server_port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
[ -n "$server_port" ] || { echo "quillion-server did not start: $(cat "$work/server.log")" >&2; exit 1; }

sleep 1
server_idle=$(rss_mb "$server_pid")
engine_idle=$(rss_mb "$engine_pid")

# "req/s p99" of one bounded wrk run.
load() {
  local url=$1
  shift
  wrk -t1 -c"$connections" -d"${seconds}s" --latency "$@" "$url" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk.out")
  p99=$(awk '$1 == "99%" { print $2 }' "$work/wrk.out")
  echo "$rps $p99"
}

read -r engine_rps engine_p99 < <(load "http://127.0.0.1:$engine_port/global/health" -H "$basic")
read -r server_rps server_p99 < <(load "http://127.0.0.1:$server_port/health")
read -r proxy_rps proxy_p99 < <(load "http://127.0.0.1:$server_port/opencode/global/health" \
  -H "Authorization: Bearer $client_token")
server_loaded=$(rss_mb "$server_pid")

echo "wrk -t1 -c$connections -d${seconds}s --latency, loopback"
printf '%-44s %12s %10s\n' "endpoint" "req/s" "p99"
printf '%-44s %12s %10s\n' "engine GET /global/health" "$engine_rps" "$engine_p99"
printf '%-44s %12s %10s\n' "quillion-server GET /health" "$server_rps" "$server_p99"
printf '%-44s %12s %10s\n' "quillion-server GET /opencode/global/health" "$proxy_rps" "$proxy_p99"
awk -v s="$server_rps" -v e="$engine_rps" -v p="$proxy_rps" \
  'BEGIN { printf "server /health vs engine health: %.2fx; proxied engine health vs direct: %.2fx\n", s / e, p / e }'
echo "idle RSS: quillion-server ${server_idle} MB, engine ${engine_idle} MB; quillion-server after the load ${server_loaded} MB"
