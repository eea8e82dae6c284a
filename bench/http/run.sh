#!/usr/bin/env bash
# HTTP benchmark: quillon's 404 answer (GET /api/nothing) against nginx serving a small static
# JSON file, both loaded by wrk over keep-alive on 127.0.0.1; then quillon's memory after the
# load and with 1,000 idle keep-alive connections open.
#
#   bench/http/run.sh
# Ports (keep them below the ephemeral range, 32768): QUILLON_BENCH_PORT (18888),
# QUILLON_BENCH_NGINX_PORT (18889), QUILLON_BENCH_MYSQL_PORT (13316).
# Load: QUILLON_BENCH_DURATION (10s), QUILLON_BENCH_THREADS (2), QUILLON_BENCH_CONNECTIONS (64).
# QUILLON_BENCH_KEEP=1 keeps the temp directory (logs); QUILLON_BENCH_SKIP_BUILD=1 uses the
# binary already in QUILLON_BENCH_BUILD_DIR (default build-release/).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$ROOT/bench/http"
BUILD_DIR="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build-release}"
BIN="$BUILD_DIR/quillon"
PORT="${QUILLON_BENCH_PORT:-18888}"
NGINX_PORT="${QUILLON_BENCH_NGINX_PORT:-18889}"
DURATION="${QUILLON_BENCH_DURATION:-10s}"
THREADS="${QUILLON_BENCH_THREADS:-2}"
CONNS="${QUILLON_BENCH_CONNECTIONS:-64}"
MYSQL_PORT="${QUILLON_BENCH_MYSQL_PORT:-13316}"
IDLE_CONNS=1000
GOAL_RATIO=0.8
GOAL_RSS_MB=30

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

bench_workdir quillon-bench
# nginx workers may run as nobody when started by root: they must reach the document root.
chmod 755 "$WORK"

start_nginx() {
  local dir="$WORK/nginx"
  mkdir -p "$dir/www" "$dir/tmp"
  chmod 755 "$dir" "$dir/www"
  # About the size of quillon's 404 object.
  printf '{"code":404,"msg":"not found","path":"/api/nothing","ok":0}' >"$dir/www/nothing.json"
  local t
  cat >"$dir/nginx.conf" <<EOF
worker_processes auto;
pid $dir/nginx.run.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 65;
  keepalive_requests 100000000;
$(for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $dir/tmp/$t;"; done)
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      root $dir/www;
      default_type application/json;
    }
  }
}
EOF
  spawn_detached "$WORK/nginx.pid" "$dir/out.log" "" \
    /usr/sbin/nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" -g 'daemon off;' \
    || die "nginx did not start"
  wait_for 10 answers "http://127.0.0.1:$NGINX_PORT/nothing.json" \
    || { cat "$dir/error.log" "$dir/out.log" >&2; die "nginx does not answer"; }
}

# Prints wrk's requests per second; the full report goes to a file.
load() {
  local name="$1" url="$2" out="$WORK/wrk-$1.txt"
  wrk -t "$THREADS" -c "$CONNS" -d 2s "$url" >/dev/null
  wrk -t "$THREADS" -c "$CONNS" -d "$DURATION" --latency "$url" >"$out"
  if grep -q 'Socket errors' "$out"; then
    echo "bench: $name: $(grep 'Socket errors' "$out" | sed 's/^ *//')" >&2
  fi
  bench_wrk_rate "$out"
}

kb_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }

main() {
  bash "$ROOT/scripts/install-deps.sh"
  # Both servers must hold 1,000+ sockets.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  bench_port_free "$PORT" QUILLON_BENCH_PORT
  bench_port_free "$NGINX_PORT" QUILLON_BENCH_NGINX_PORT
  bench_port_free "$MYSQL_PORT" QUILLON_BENCH_MYSQL_PORT
  bench_build quillon
  bench_services mysql="$MYSQL_PORT"
  bench_schema quillon_bench
  bench_console_config quillon_bench mysql.max-idle-conns=10 mysql.max-open-conns=50
  bench_start_console
  start_nginx
  local qpid q n ratio hwm idle
  qpid="$SERVER_PID"
  note "wrk: $THREADS threads, $CONNS keep-alive connections, $DURATION each (2 s warm-up)"
  q="$(load quillon "http://127.0.0.1:$PORT/api/nothing")"
  n="$(load nginx "http://127.0.0.1:$NGINX_PORT/nothing.json")"
  ratio="$(ratio "$q" "$n")"
  hwm="$(kb_of "$qpid" VmHWM)"
  idle="$(python3 "$HERE/idle_conns.py" "$PORT" "$qpid" "$IDLE_CONNS")"
  local rss answered open
  rss="$(sed -n 's/.*rss_kb=\([0-9]*\).*/\1/p' <<<"$idle")"
  answered="$(sed -n 's/.*answered=\([0-9]*\).*/\1/p' <<<"$idle")"
  open="$(sed -n 's/.* open=\([0-9]*\).*/\1/p' <<<"$idle")"
  echo
  printf '%-36s %s req/s\n' "quillon GET /api/nothing" "$q"
  printf '%-36s %s req/s\n' "nginx static JSON" "$n"
  printf '%-36s %s   (goal >= %s: %s)\n' "ratio quillon/nginx" "$ratio" "$GOAL_RATIO" \
    "$(verdict "$ratio" "$GOAL_RATIO" '>=')"
  printf '%-36s %s MB\n' "quillon peak RSS after load (VmHWM)" "$(mb "$hwm")"
  printf '%-36s %s MB   (goal < %s MB: %s; %s answered, %s still open)\n' \
    "quillon RSS, $IDLE_CONNS idle connections" "$(mb "$rss")" "$GOAL_RSS_MB" \
    "$(verdict "$(mb "$rss")" "$GOAL_RSS_MB" '<')" "$answered" "$open"
}

main "$@"
