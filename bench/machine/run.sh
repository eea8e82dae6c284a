#!/usr/bin/env bash
# Machine client benchmark: commands over one shared SSH connection against OpenSSH's client over
# a shared master connection, on the test sshd (started with scripts/services.sh when stopped).
#
#   bench/machine/run.sh
#
# QUILLON_BENCH_DURATION (5, seconds), QUILLON_BENCH_WARMUP (1, seconds),
# QUILLON_BENCH_CONCURRENCY (16). QUILLON_BENCH_BUILD_DIR (build-bench/) holds the Release build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build-bench}"

QUILLON_BUILD_DIR="$BUILD_DIR" QUILLON_BUILD_TYPE=Release QUILLON_BUILD_TARGET=bench_machine \
  QUILLON_JOBS="${QUILLON_JOBS:-8}" bash "$ROOT/scripts/build.sh" -DQUILLON_BENCH=ON -DQUILLON_TESTS=OFF >/dev/null
if ! bash "$ROOT/scripts/services.sh" status 2>/dev/null | grep -q '^ssh: running'; then
  bash "$ROOT/scripts/services.sh" start ssh >/dev/null
fi
eval "$(bash "$ROOT/scripts/services.sh" env)"
exec "$BUILD_DIR/bench/bench_machine"
