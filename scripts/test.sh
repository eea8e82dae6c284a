#!/usr/bin/env bash
# Installs dependencies, builds with tests, starts the test servers and runs the suite: ctest,
# then the browser console's type check and its tests in Debian's Chromium (node --test).
# Exits non-zero when either part fails. Servers that were already running are left running.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLON_BUILD_DIR:-$ROOT/build}"
SERVICES="$ROOT/scripts/services.sh"

bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/build.sh" -DQUILLON_TESTS=ON

# Stop on exit only the servers this run starts.
mapfile -t started < <(bash "$SERVICES" status | sed -n 's/: stopped$//p')
if [[ ${#started[@]} -gt 0 ]]; then
  trap 'bash "$SERVICES" stop "${started[@]}"' EXIT
fi
bash "$SERVICES" start
eval "$(bash "$SERVICES" env)"

status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${QUILLON_JOBS:-$(nproc)}" --timeout 900 || status=$?

echo "test: the browser console (type check, then node --test in Chromium)"
web_status=0
(cd "$ROOT/web" && npm run --silent check && QUILLON_BUILD_DIR="$BUILD_DIR" npm test --silent) || web_status=$?
if [[ $web_status -ne 0 && $status -eq 0 ]]; then status=$web_status; fi
exit "$status"
