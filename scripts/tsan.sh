#!/usr/bin/env bash
# Builds the concurrency tests under ThreadSanitizer into build-tsan/ and runs them against the
# test servers: the SSH stress test and the rest of tests/machine, the caches and the periodic
# tasks (tests/cache, tests/utils), the pools
# (tests/mysql), the terminals (tests/terminal) and the HTTP/WebSocket layer (tests/http).
# Any TSan report fails the run. Run it before every submission.
#   scripts/tsan.sh [gtest filter]
# QUILLON_TSAN_BUILD_DIR overrides the build directory, QUILLON_JOBS the number of jobs.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QUILLON_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
JOBS="${QUILLON_JOBS:-$(nproc)}"
SERVICES="$ROOT/scripts/services.sh"
TESTS=(test_machine test_cache test_utils test_mysql test_terminal test_http test_ctx test_sys)

bash "$ROOT/scripts/install-deps.sh"
# The terminal tests start the server binary, so it is built too.
mkdir -p "$BUILD_DIR"
for t in quillon "${TESTS[@]}"; do
  # gcc warns that TSan does not model Asio's fences; the output shows only when a build fails.
  QUILLON_BUILD_DIR="$BUILD_DIR" QUILLON_BUILD_TARGET="$t" QUILLON_JOBS="$JOBS" \
    bash "$ROOT/scripts/build.sh" -DQUILLON_TESTS=ON -DQUILLON_SANITIZE=thread >"$BUILD_DIR/build-$t.log" 2>&1 || {
    tail -n 60 "$BUILD_DIR/build-$t.log" >&2
    echo "tsan: building $t failed (whole output in $BUILD_DIR/build-$t.log)" >&2
    exit 1
  }
done

mapfile -t started < <(bash "$SERVICES" status | sed -n 's/: stopped$//p')
if [[ ${#started[@]} -gt 0 ]]; then
  trap 'bash "$SERVICES" stop "${started[@]}"' EXIT
fi
bash "$SERVICES" start
eval "$(bash "$SERVICES" env)"

# A report ends the binary with exit code 66 even when its tests pass.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}"
filter=()
[[ -n "${1:-}" ]] && filter=(--gtest_filter="$1")
status=0
for t in "${TESTS[@]}"; do
  log="$BUILD_DIR/tsan-$t.log"
  start=$SECONDS
  if "$BUILD_DIR/tests/$t" "${filter[@]}" >"$log" 2>&1; then
    echo "tsan: $t passed ($((SECONDS - start)) s)"
  else
    rc=$?
    grep -m1 -A40 'WARNING: ThreadSanitizer' "$log" >&2 || tail -n 40 "$log" >&2
    echo "tsan: $t FAILED (exit $rc; whole output in $log)" >&2
    status=1
  fi
done
exit "$status"
