#!/usr/bin/env bash
# Installs what building and testing Lanterna needs on Debian 12. Idempotent: apt runs only when something is missing.
# Run it, do not source it: its strict error mode must not leak into the caller (scripts/env.sh is for sourcing).
set -euo pipefail

PACKAGES="build-essential cmake ninja-build pkg-config ccache git ca-certificates curl nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libarchive-dev libsqlite3-dev zlib1g-dev libbz2-dev libzstd-dev libgtest-dev libgmock-dev libbenchmark-dev libboost1.81-dev clang libclang-rt-14-dev clang-format clang-tidy python3 wrk libwebkit2gtk-4.1-dev libgtk-3-dev zip unzip xvfb xauth chromium imagemagick x11-utils python3-xlib sqlite3 fonts-noto-cjk"

missing=()
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
