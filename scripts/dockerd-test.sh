#!/usr/bin/env bash
# A private Docker daemon for the sandbox tests, apart from any daemon the machine runs itself.
#   scripts/dockerd-test.sh start [DIR]   installs docker.io when dockerd is missing, starts dockerd with its data
#                                          root, exec root, pid file and socket under DIR (default build/docker),
#                                          waits for it and prints "export DOCKER_HOST=unix://DIR/docker.sock".
#                                          On failure it prints the reason on standard error and exits 1.
#   scripts/dockerd-test.sh stop [DIR]    removes its containers and stops it by the PID in its pid file.
#
# The daemon changes nothing in the machine's network: no bridge, no iptables rules, no forwarding. Containers of
# the tests therefore share the host's network (QUILLION_SANDBOX_NETWORK=host), so a container's server listens on
# loopback and the engine inside reaches the tests' scripted model there.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
action="${1:-}"
dir="${2:-$root/build/docker}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
sock="$dir/docker.sock"
pidfile="$dir/dockerd.pid"
log="$dir/dockerd.log"
export DOCKER_HOST="unix://$sock"

alive() { [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

start() {
  if ! command -v dockerd >/dev/null; then
    if [ "$(id -u)" -ne 0 ]; then echo "dockerd is not installed and installing docker.io needs root" >&2; return 1; fi
    echo "[dockerd-test] installing docker.io" >&2
    # Another apt run may hold the lock for a while.
    local tries=0
    until DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=120 docker.io >"$dir/install.log" 2>&1; do
      tries=$((tries + 1))
      [ $tries -lt 2 ] || { tail -5 "$dir/install.log" >&2; echo "installing docker.io failed" >&2; return 1; }
      apt-get update -q >>"$dir/install.log" 2>&1
    done
  fi
  if alive; then
    echo "export DOCKER_HOST=$DOCKER_HOST"
    return 0
  fi
  rm -f "$sock" "$pidfile"
  # Short exec root: containerd's sockets live under it and socket paths are limited to 108 bytes.
  setsid dockerd --data-root "$dir/data" --exec-root "$dir/x" --pidfile "$pidfile" -H "$DOCKER_HOST" \
    --bridge=none --iptables=false --ip6tables=false --ip-forward=false --ip-masq=false \
    --userland-proxy=false --log-level=warn >"$log" 2>&1 </dev/null &
  local launched=$!
  local i
  for i in $(seq 1 120); do
    if docker info >/dev/null 2>&1; then
      echo "export DOCKER_HOST=$DOCKER_HOST"
      return 0
    fi
    kill -0 "$launched" 2>/dev/null || break
    sleep 0.5
  done
  echo "dockerd did not start (log: $log):" >&2
  tail -5 "$log" >&2
  kill "$launched" 2>/dev/null
  return 1
}

stop() {
  alive || { rm -f "$pidfile"; return 0; }
  local pid
  pid="$(cat "$pidfile")"
  # Only this daemon's containers: DOCKER_HOST points at its socket.
  local ids
  ids="$(docker ps -aq 2>/dev/null)"
  [ -z "$ids" ] || docker rm -f $ids >/dev/null 2>&1
  kill "$pid" 2>/dev/null
  local i
  for i in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.5
  done
  kill -9 "$pid" 2>/dev/null
  rm -f "$pidfile"
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop [DIR]" >&2; exit 2 ;;
esac
