#!/usr/bin/env bash
# Installs the end-to-end test dependencies and runs the tests against LANTERNA_BIN.
# A suite whose before/after hook failed is reported by node as "cancelled", not failed: it fails the run here.
set -euo pipefail
cd "$(dirname "$0")"
: "${LANTERNA_BIN:?LANTERNA_BIN must name the built lanterna executable}"
npm ci --no-audit --no-fund --loglevel=error
tap=$(mktemp)
trap 'rm -f "$tap"' EXIT
status=0
node --test --test-concurrency=1 --test-reporter=tap tests/ | tee "$tap" || status=$?
cancelled=$(grep -E '^# cancelled [0-9]+' "$tap" | awk '{s+=$3} END {print s+0}')
if [ "$cancelled" -gt 0 ]; then
  echo "# e2e: $cancelled cancelled by a failing before/after hook, counted as failed"
  status=1
fi
exit "$status"
