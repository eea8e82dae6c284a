#!/usr/bin/env bash
# Installs dependencies, builds with tests, starts the test servers and runs the suite: ctest,
# then the README's run command on a state directory of its own (tests/run/run_test.sh),
# then the browser console's type check and its tests in Debian's Chromium (node --test), then
# the whole ctest suite again from a second build under AddressSanitizer + UndefinedBehavior-
# Sanitizer (build-asan/). ctest includes every fuzz target replaying its seed corpus (fuzz.*).
# Exits non-zero when any part fails. Servers that were already running are left running.
# Quick local runs: QUILLON_SANITIZERS=0 skips the sanitizer build; CI runs it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLON_BUILD_DIR:-$ROOT/build}"
ASAN_BUILD_DIR="${QUILLON_ASAN_BUILD_DIR:-$ROOT/build-asan}"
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

echo "test: the run command (scripts/run.sh on a state directory of its own, then stop)"
run_status=0
bash "$ROOT/tests/run/run_test.sh" "$BUILD_DIR" || run_status=$?
if [[ $run_status -ne 0 && $status -eq 0 ]]; then status=$run_status; fi

echo "test: the browser console (type check, then node --test in Chromium)"
web_status=0
(cd "$ROOT/web" && npm run --silent check && QUILLON_BUILD_DIR="$BUILD_DIR" npm test --silent) || web_status=$?
if [[ $web_status -ne 0 && $status -eq 0 ]]; then status=$web_status; fi

if [[ "${QUILLON_SANITIZERS:-1}" != 0 ]]; then
  echo "test: the suite again under ASan + UBSan ($ASAN_BUILD_DIR)"
  QUILLON_BUILD_DIR="$ASAN_BUILD_DIR" bash "$ROOT/scripts/build.sh" -DQUILLON_TESTS=ON -DQUILLON_SANITIZE=address
  # Every UB finding is fatal (-fno-sanitize-recover); leaks are reported except those of system
  # libraries listed in scripts/lsan.supp.
  asan_status=0
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "${QUILLON_JOBS:-$(nproc)}" --timeout 900 || asan_status=$?
  if [[ $asan_status -ne 0 && $status -eq 0 ]]; then status=$asan_status; fi
fi

exit "$status"
