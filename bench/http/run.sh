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
IDLE_CONNS=1000
GOAL_RATIO=0.8
GOAL_RSS_MB=30

# shellcheck source=scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"

die() { echo "bench: $*" >&2; exit 1; }
note() { echo "bench: $*"; }

WORK="$(mktemp -d /tmp/quillon-bench.XXXXXX)"
# nginx workers may run as nobody when started by root: they must reach the document root.
chmod 755 "$WORK"
SVC_DIR="$WORK/svc"

services() {
  QUILLON_SVC_DIR="$SVC_DIR" QUILLON_MYSQL_PORT="${QUILLON_BENCH_MYSQL_PORT:-13316}" \
    bash "$ROOT/scripts/services.sh" "$@"
}

cleanup() {
  local rc=$?
  set +e
  stop_pidfile "$WORK/quillon.pid" >/dev/null
  stop_pidfile "$WORK/nginx.pid" >/dev/null
  [[ -d "$SVC_DIR" ]] && services stop >/dev/null
  if [[ "${QUILLON_BENCH_KEEP:-0}" == 1 || $rc -ne 0 ]]; then
    echo "bench: logs kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
  exit "$rc"
}
trap cleanup EXIT

build_release() {
  note "building a release binary in $(basename "$BUILD_DIR")/"
  QUILLON_BUILD_DIR="$BUILD_DIR" QUILLON_BUILD_TYPE=Release QUILLON_BUILD_TARGET=quillon \
    bash "$ROOT/scripts/build.sh" -DQUILLON_TESTS=OFF >"$WORK/build.log" 2>&1 \
    || { tail -n 40 "$WORK/build.log" >&2; die "build failed"; }
  [[ -x "$BIN" ]] || die "$BIN was not built"
}

start_database() {
  services start mysql >/dev/null
  eval "$(services env | grep -E '^export QUILLON_MYSQL_')"
  local cnf="$SVC_DIR/mysql/client.cnf"
  mariadb --defaults-file="$cnf" -e "CREATE DATABASE IF NOT EXISTS quillon_bench CHARACTER SET utf8mb4"
  local f
  for f in "$ROOT/db/schema.sql" "$ROOT/db/seed.sql"; do
    [[ -f "$f" ]] && mariadb --defaults-file="$cnf" quillon_bench <"$f"
  done
  return 0
}

write_quillon_config() {
  cat >"$WORK/config.yml" <<EOF
app:
  name: quillon
  version: bench
server:
  port: $PORT
  model: release
  cors: false
jwt:
  key: "$(openssl rand -base64 32)"
  expire-time: 1440
mysql:
  host: "$QUILLON_MYSQL_HOST:$QUILLON_MYSQL_PORT"
  config: "charset=utf8mb4&parseTime=true&loc=Local"
  db-name: quillon_bench
  username: "$QUILLON_MYSQL_USER"
  password: "$QUILLON_TEST_MYSQL_PASSWORD"
  max-idle-conns: 10
  max-open-conns: 50
log:
  level: warn
  file:
    path: "$WORK"
    name: quillon.log
crypto:
  key: "$(openssl rand -base64 32)"
ssh:
  known-hosts: "$WORK/known_hosts"
EOF
}

answers() {
  [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$1")" != 000 ]]
}

start_quillon() {
  port_in_use "$PORT" && die "port $PORT is taken (QUILLON_BENCH_PORT)"
  write_quillon_config
  (cd "$WORK" && spawn_detached "$WORK/quillon.pid" "$WORK/quillon.out" "" "$BIN" -e "$WORK/config.yml") \
    || die "quillon did not start"
  wait_for 30 answers "http://127.0.0.1:$PORT/api/nothing" \
    || { tail -n 20 "$WORK/quillon.out" "$WORK/quillon.log" >&2 2>/dev/null; die "quillon does not answer"; }
}

start_nginx() {
  port_in_use "$NGINX_PORT" && die "port $NGINX_PORT is taken (QUILLON_BENCH_NGINX_PORT)"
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
  awk '/^Requests\/sec:/ {print $2}' "$out"
}

kb_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }
verdict() { if awk -v a="$1" -v b="$2" "BEGIN {exit !(a $3 b)}"; then echo met; else echo MISSED; fi; }

main() {
  bash "$ROOT/scripts/install-deps.sh"
  # Both servers must hold 1,000+ sockets.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  if [[ "${QUILLON_BENCH_SKIP_BUILD:-0}" != 1 ]]; then build_release; fi
  [[ -x "$BIN" ]] || die "$BIN does not exist"
  start_database
  start_quillon
  start_nginx
  local qpid q n ratio hwm idle
  qpid="$(pidfile_pid "$WORK/quillon.pid")"
  note "wrk: $THREADS threads, $CONNS keep-alive connections, $DURATION each (2 s warm-up)"
  q="$(load quillon "http://127.0.0.1:$PORT/api/nothing")"
  n="$(load nginx "http://127.0.0.1:$NGINX_PORT/nothing.json")"
  ratio="$(awk -v q="$q" -v n="$n" 'BEGIN {printf "%.2f", q / n}')"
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
