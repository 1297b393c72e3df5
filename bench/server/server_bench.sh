#!/usr/bin/env bash
# quillion-server figures, each against the engine's own figure in the same run, on loopback only:
#   - wrk load: GET /health and GET /workspace/{id}/skills (a workspace of 200 skills) against the engine's
#     GET /global/health; the engine's health through the server's proxy;
#   - the event stream through the proxy (/w/{id}/opencode/event) against the engine's /event: time to first
#     byte and the latency each event gains on the way (sse_latency.mjs);
#   - resident memory of both programs when idle and of the server after the load.
# Bounded: BENCH_SECONDS per load (default 5), BENCH_CONNECTIONS (default 64), BENCH_EVENTS sessions created
# for the stream timing (default 200).
# Usage: LANTERNA_TEST_ENGINE=/path/to/opencode bash bench/server/server_bench.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
server_bin="$build/quillion-server"
seconds=${BENCH_SECONDS:-5}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-1}
events=${BENCH_EVENTS:-200}
skills=200
engine_bin=${LANTERNA_TEST_ENGINE:-}

command -v wrk > /dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
command -v node > /dev/null || { echo "node is needed for the event stream timing" >&2; exit 2; }
[ -x "$server_bin" ] || { echo "no $server_bin: build the quillion-server target first" >&2; exit 2; }
[ -x "$engine_bin" ] || { echo "LANTERNA_TEST_ENGINE must name the engine (scripts/install-test-engine.sh)" >&2; exit 2; }

work=$(mktemp -d)
pids=()
# The engine may take its time to stop: a few seconds, then it is killed.
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for _ in $(seq 1 50); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2> /dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
step() { echo "[bench ${SECONDS}s] $*" >&2; }
rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
secret() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

export HOME="$work/home" XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config" \
  XDG_CACHE_HOME="$work/xdg-cache" XDG_STATE_HOME="$work/xdg-state"
project="$work/project"
mkdir -p "$HOME" "$project"

# The workspace: 200 skills, as a person with a large library would have.
for i in $(seq -w 1 "$skills"); do
  mkdir -p "$project/.opencode/skills/skill-$i"
  printf -- '---\nname: skill-%s\ndescription: Benchmark skill number %s\n---\nDo step %s.\n' "$i" "$i" "$i" \
    > "$project/.opencode/skills/skill-$i/SKILL.md"
done

engine_port=$(free_port)
engine_user=opencode
engine_pass=$(secret)
(cd "$project" && OPENCODE_SERVER_USERNAME=$engine_user OPENCODE_SERVER_PASSWORD=$engine_pass \
  exec "$engine_bin" serve --hostname 127.0.0.1 --port "$engine_port" > "$work/engine.log" 2>&1) &
engine_pid=$!
pids+=("$engine_pid")
basic="Authorization: Basic $(printf '%s:%s' "$engine_user" "$engine_pass" | base64 -w0)"
for _ in $(seq 1 600); do
  curl -fs -H "$basic" "http://127.0.0.1:$engine_port/global/health" > /dev/null && break
  sleep 0.2
done
curl -fs -H "$basic" "http://127.0.0.1:$engine_port/global/health" > /dev/null || { echo "the engine did not come up" >&2; exit 1; }
step "engine ready"

client_token=$(secret)
QUILLION_TOKEN=$client_token QUILLION_HOST_TOKEN=host-$client_token \
  QUILLION_OPENCODE_USERNAME=$engine_user QUILLION_OPENCODE_PASSWORD=$engine_pass \
  "$server_bin" --port 0 --workspace "$project" --opencode-base-url "http://127.0.0.1:$engine_port" \
  --opencode-directory "$project" --data-dir "$work/server-data" > "$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 1 100); do grep -q "listening on" "$work/server.log" && break; sleep 0.05; done
server_port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")
[ -n "$server_port" ] || { echo "quillion-server did not start: $(cat "$work/server.log")" >&2; exit 1; }
server="http://127.0.0.1:$server_port"
bearer="Authorization: Bearer $client_token"
workspace_id=$(curl -fs -H "$bearer" "$server/workspaces" | python3 -c 'import json, sys; print(json.load(sys.stdin)["items"][0]["id"])')

sleep 1
server_idle=$(rss_mb "$server_pid")
engine_idle=$(rss_mb "$engine_pid")

# "req/s p99" of one bounded wrk run.
load() {
  local url=$1
  shift
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url" > "$work/wrk.out"
  local rps p99
  rps=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk.out")
  p99=$(awk '$1 == "99%" { print $2 }' "$work/wrk.out")
  echo "$rps $p99"
}
row() { printf '%-48s %12s %10s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }'; }

step "loads of ${seconds}s each"
read -r engine_rps engine_p99 < <(load "http://127.0.0.1:$engine_port/global/health" -H "$basic")
read -r health_rps health_p99 < <(load "$server/health")
read -r proxy_rps proxy_p99 < <(load "$server/opencode/global/health" -H "$bearer")

skills_url="$server/workspace/$workspace_id/skills"
skills_probe=$(curl -s -o "$work/skills.json" -w '%{http_code}' -H "$bearer" "$skills_url")
skills_rps="" skills_p99=""
if [ "$skills_probe" = 200 ]; then
  skills_count=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1])).get("items", [])))' "$work/skills.json")
  read -r skills_rps skills_p99 < <(load "$skills_url" -H "$bearer")
elif [ "$skills_probe" = 404 ] && grep -q '"not_found"' "$work/skills.json"; then
  echo "skills route missing"
else
  echo "GET /workspace/{id}/skills answered $skills_probe: $(head -c 300 "$work/skills.json")"
fi
server_loaded=$(rss_mb "$server_pid")

echo
echo "wrk -t$threads -c$connections -d${seconds}s --latency, loopback"
row "endpoint" "req/s" "p99"
row "engine GET /global/health" "$engine_rps" "$engine_p99"
row "quillion-server GET /health" "$health_rps" "$health_p99"
row "quillion-server GET /opencode/global/health" "$proxy_rps" "$proxy_p99"
[ -n "$skills_rps" ] && row "quillion-server GET /workspace/{id}/skills ($skills_count)" "$skills_rps" "$skills_p99"
echo "server /health vs engine health: $(ratio "$health_rps" "$engine_rps")"
echo "proxied engine health vs direct: $(ratio "$proxy_rps" "$engine_rps")"
[ -n "$skills_rps" ] && echo "server skills list ($skills_count skills) vs engine health: $(ratio "$skills_rps" "$engine_rps")"

echo
step "event stream"
echo "event stream, $events sessions created through the engine, both streams open at once"
node "$here/sse_latency.mjs" \
  --direct "http://127.0.0.1:$engine_port/event?directory=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$project")" \
  --direct-auth "${basic#Authorization: }" \
  --proxied "$server/w/$workspace_id/opencode/event" \
  --proxied-auth "Bearer $client_token" \
  --trigger "http://127.0.0.1:$engine_port/session?directory=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$project")" \
  --trigger-auth "${basic#Authorization: }" \
  --events "$events"
server_after_stream=$(rss_mb "$server_pid")
step "done"

echo
echo "RSS: quillion-server idle ${server_idle} MB, after the load ${server_loaded} MB, after the stream ${server_after_stream} MB;" \
  "engine idle ${engine_idle} MB"
