#!/usr/bin/env bash
# Redis routes beside bare hiredis at the same concurrency, in one run (see redis_bench.cpp):
# the scan of a 100-key page and the string-value read of a 1 KiB value.
#
#   bench/redis/run.sh
#
# QUILLON_BENCH_REDIS_PORT (16391): the private redis-server the bench starts (its database holds
# only the bench's keys). QUILLON_BENCH_DURATION (5 seconds per measurement), QUILLON_BENCH_CALLERS
# (16). The console database is the MariaDB of scripts/services.sh (started when stopped).
# QUILLON_BENCH_BUILD_DIR (build-release/) is configured with -DQUILLON_BENCH=ON.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build-release}"
PORT="${QUILLON_BENCH_REDIS_PORT:-16391}"
DURATION="${QUILLON_BENCH_DURATION:-5}"
CALLERS="${QUILLON_BENCH_CALLERS:-16}"

die() { echo "bench: $*" >&2; exit 1; }
[[ "$DURATION" =~ ^[0-9]+$ && "$CALLERS" =~ ^[0-9]+$ ]] || die "duration and callers are whole numbers"

"$ROOT/scripts/services.sh" status mysql | grep -q running || "$ROOT/scripts/services.sh" start mysql >/dev/null
eval "$("$ROOT/scripts/services.sh" env)"

WORK="$(mktemp -d /tmp/quillon-bench-redis.XXXXXX)"
REDIS_PID=
cleanup() {
  [[ -n "$REDIS_PID" ]] && kill "$REDIS_PID" 2>/dev/null && wait "$REDIS_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

{
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BENCH=ON -DQUILLON_TESTS=OFF &&
    cmake --build "$BUILD" -j "${QUILLON_JOBS:-4}" --target bench_redis
} >"$WORK/build.log" 2>&1 || { tail -n 40 "$WORK/build.log" >&2; die "build failed"; }

redis-cli -p "$PORT" PING >/dev/null 2>&1 && die "port $PORT is taken; set QUILLON_BENCH_REDIS_PORT"
redis-server --port "$PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK" \
  --logfile "$WORK/redis.log" &
REDIS_PID=$!
for _ in $(seq 100); do
  [[ "$(redis-cli -p "$PORT" PING 2>/dev/null)" == PONG ]] && break
  sleep 0.05
done
[[ "$(redis-cli -p "$PORT" PING 2>/dev/null)" == PONG ]] || die "redis-server did not start"

"$BUILD/bench/bench_redis" "127.0.0.1:$PORT" "$DURATION" "$CALLERS"
