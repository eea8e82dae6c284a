#!/usr/bin/env bash
# Redis routes beside bare hiredis at the same concurrency, in one run (see redis_bench.cpp):
# the scan of a 100-key page and the string-value read of a 1 KiB value.
#
#   bench/redis/run.sh
#
# QUILLON_BENCH_REDIS_PORT (16391): the private redis-server the bench starts (its database holds
# only the bench's keys). QUILLON_BENCH_DURATION (5 seconds per measurement), QUILLON_BENCH_CALLERS
# (16). The console database is the MariaDB of scripts/services.sh (started when stopped).
# QUILLON_BENCH_BUILD_DIR (build-release/) is configured with -DQUILLON_BENCH=ON;
# QUILLON_BENCH_SKIP_BUILD=1 uses it as it is.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build-release}"
REDIS_PORT="${QUILLON_BENCH_REDIS_PORT:-16391}"
DURATION="${QUILLON_BENCH_DURATION:-5}"
CALLERS="${QUILLON_BENCH_CALLERS:-16}"

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

[[ "$DURATION" =~ ^[0-9]+$ && "$CALLERS" =~ ^[0-9]+$ ]] || die "duration and callers are whole numbers"

# The shared test MariaDB: started when it is not running, never stopped here.
"$ROOT/scripts/services.sh" status | grep -q '^mysql: running' || "$ROOT/scripts/services.sh" start mysql >/dev/null
eval "$("$ROOT/scripts/services.sh" env)"

bench_workdir quillon-bench-redis
bench_build bench_redis

bench_port_free "$REDIS_PORT" QUILLON_BENCH_REDIS_PORT
spawn_detached "$WORK/redis.pid" "$WORK/redis.out" "" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 \
  --save "" --appendonly no --dir "$WORK" --logfile "$WORK/redis.log" || die "redis-server did not start"
pong() { [[ "$(redis-cli -p "$REDIS_PORT" PING 2>/dev/null)" == PONG ]]; }
wait_for 5 pong || die "redis-server did not start"

"$(bench_bin bench_redis)" "127.0.0.1:$REDIS_PORT" "$DURATION" "$CALLERS"
