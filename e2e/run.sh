#!/usr/bin/env bash
# Installs the end-to-end test dependencies and runs the tests against LANTERNA_BIN.
set -euo pipefail
cd "$(dirname "$0")"
: "${LANTERNA_BIN:?LANTERNA_BIN must name the built lanterna executable}"
npm ci --no-audit --no-fund --loglevel=error
node --test --test-concurrency=1 tests/
