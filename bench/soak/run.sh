#!/usr/bin/env bash
# Load and soak of the whole console on loopback, bounded in time and count:
#   1. 256 keep-alive connections for QUILLON_SOAK_SECONDS (60) after a warm-up (10 s) over a
#      mix of sign-in, account and project pages, exec-sql, Redis scan, script runs and file
#      reads, plus 20 open terminals echoing input. Every answer is checked (HTTP status and the
#      envelope's code); p50/p99 per route; the server's RSS after the warm-up must stay within
#      10% to the end, and its threads and descriptors must not grow.
#   2. 5,000 idle connections and 500 slowloris connections (a header line a second, never
#      finished) held while a probe measures how fast another client is served (goal: 100 ms).
#
#   bench/soak/run.sh
#
# Everything runs on private servers (MariaDB, Redis, sshd from scripts/services.sh with a state
# directory of its own) and a console on a private port; nothing shared is touched.
# Ports: QUILLON_SOAK_PORT (18895), QUILLON_SOAK_MYSQL_PORT (33321), QUILLON_SOAK_REDIS_PORT
# (16395), QUILLON_SOAK_SSH_PORT (12245). Sizes: QUILLON_SOAK_CONNS (256), QUILLON_SOAK_TERMINALS
# (20), QUILLON_SOAK_IDLE (5000), QUILLON_SOAK_SLOW (500), QUILLON_SOAK_IDLE_SECONDS (20).
# QUILLON_SOAK_PARTS ("load idle"). QUILLON_BENCH_BUILD_DIR (build/) holds the binaries, built
# with -DQUILLON_BENCH=ON; QUILLON_BENCH_SKIP_BUILD=1 uses them as they are; QUILLON_BENCH_KEEP=1
# keeps the temp directory (logs, the route mix, the client's reports).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build}"
BIN="$BUILD_DIR/quillon"
CLIENT="$BUILD_DIR/bench/bench_soak"
PORT="${QUILLON_SOAK_PORT:-18895}"
MYSQL_PORT="${QUILLON_SOAK_MYSQL_PORT:-33321}"
REDIS_PORT="${QUILLON_SOAK_REDIS_PORT:-16395}"
SSH_PORT="${QUILLON_SOAK_SSH_PORT:-12245}"
SECONDS_LOAD="${QUILLON_SOAK_SECONDS:-60}"
WARMUP="${QUILLON_SOAK_WARMUP:-10}"
CONNS="${QUILLON_SOAK_CONNS:-256}"
TERMINALS="${QUILLON_SOAK_TERMINALS:-20}"
IDLE="${QUILLON_SOAK_IDLE:-5000}"
SLOW="${QUILLON_SOAK_SLOW:-500}"
IDLE_SECONDS="${QUILLON_SOAK_IDLE_SECONDS:-20}"
PARTS="${QUILLON_SOAK_PARTS:-load idle}"
DB_NAME=quillon_soak
ADMIN=soakadmin

# shellcheck source=scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"

die() { echo "soak: $*" >&2; exit 1; }
note() { echo "soak: $*"; }

for v in SECONDS_LOAD WARMUP CONNS TERMINALS IDLE SLOW IDLE_SECONDS; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || die "$v must be a whole number"
done
# Bounded: a soak that runs away is a bug of its own.
((SECONDS_LOAD <= 3600 && CONNS <= 2048 && IDLE <= 15000)) || die "sizes past the bounds (3600 s, 2048 connections, 15000 idle)"

WORK="$(mktemp -d /tmp/quillon-soak.XXXXXX)"
SVC_DIR="$WORK/svc"

services() {
  QUILLON_SVC_DIR="$SVC_DIR" QUILLON_MYSQL_PORT="$MYSQL_PORT" QUILLON_REDIS_PORT="$REDIS_PORT" \
    QUILLON_SSH_PORT="$SSH_PORT" bash "$ROOT/scripts/services.sh" "$@"
}

cleanup() {
  local rc=$?
  set +e
  stop_pidfile "$WORK/quillon.pid" >/dev/null
  [[ -d "$SVC_DIR" ]] && services stop >/dev/null 2>&1
  if [[ "${QUILLON_BENCH_KEEP:-0}" == 1 || $rc -ne 0 ]]; then
    echo "soak: logs kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build() {
  if [[ "${QUILLON_BENCH_SKIP_BUILD:-0}" == 1 ]]; then
    [[ -x "$BIN" && -x "$CLIENT" ]] || die "$BIN or $CLIENT missing (QUILLON_BENCH_SKIP_BUILD=1)"
    return 0
  fi
  note "building quillon and bench_soak in ${BUILD_DIR#"$ROOT"/}/"
  {
    cmake -S "$ROOT" -B "$BUILD_DIR" -DQUILLON_BENCH=ON &&
      cmake --build "$BUILD_DIR" -j "${QUILLON_JOBS:-4}" --target quillon bench_soak
  } >"$WORK/build.log" 2>&1 || { tail -n 40 "$WORK/build.log" >&2; die "build failed"; }
  [[ -x "$BIN" && -x "$CLIENT" ]] || die "the build made no $BIN or $CLIENT"
}

sql() { mariadb --defaults-file="$SVC_DIR/mysql/client.cnf" --batch --skip-column-names "$@"; }

start_servers() {
  local p
  for p in "$MYSQL_PORT" "$REDIS_PORT" "$SSH_PORT" "$PORT"; do
    port_in_use "$p" && die "port $p is taken (see the QUILLON_SOAK_*_PORT settings)"
  done
  services start mysql redis ssh >"$WORK/services.log" 2>&1 || { cat "$WORK/services.log" >&2; die "servers did not start"; }
  eval "$(services env | grep -E '^export QUILLON_(MYSQL|REDIS|SSH)_')"
  sql -e "CREATE DATABASE $DB_NAME CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  local f
  for f in "$ROOT/db/schema.sql" "$ROOT/db/seed.sql"; do
    sql "$DB_NAME" <"$f" || die "loading ${f#"$ROOT"/} failed"
  done
  # Accounts for the account pages, keys for the scans.
  sql "$DB_NAME" -e "
    INSERT INTO t_sys_account (create_time, creator_id, creator, update_time, modifier_id, modifier,
                               username, password, status)
    SELECT NOW(), 1, 'admin', NOW(), 1, 'admin', CONCAT('soak_user_', seq), 'x', 1 FROM seq_1_to_200"
  local i
  for ((i = 0; i < 500; i++)); do echo "SET soak:key:$i value-$i"; done |
    redis-cli -h 127.0.0.1 -p "$REDIS_PORT" >/dev/null
}

start_quillon() {
  (
    umask 077
    cat >"$WORK/config.yml" <<EOF
app:
  name: quillon
  version: soak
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
  db-name: $DB_NAME
  username: "$QUILLON_MYSQL_USER"
  password: "$QUILLON_TEST_MYSQL_PASSWORD"
  max-idle-conns: 64
  max-open-conns: 64
log:
  level: warn
  file:
    path: "$WORK"
    name: quillon.log
captcha:
  enable: false
crypto:
  key: "$(openssl rand -base64 32)"
ssh:
  known-hosts: "$WORK/known_hosts"
  host-key-policy: strict
EOF
  )
  cp "$QUILLON_SSH_KNOWN_HOSTS" "$WORK/known_hosts"
  local out
  out="$(cd "$WORK" && "$BIN" -e "$WORK/config.yml" --create-admin "$ADMIN" 2>"$WORK/create-admin.err")" \
    || { cat "$WORK/create-admin.err" >&2; die "--create-admin failed"; }
  ADMIN_PASSWORD="$(sed -n 's/^password: //p' <<<"$out")"
  [[ -n "$ADMIN_PASSWORD" ]] || die "--create-admin printed no password"
  # 5,000 idle connections and the load's own need descriptors beyond the usual 1,024.
  ulimit -n "$(ulimit -Hn)"
  (cd "$WORK" && spawn_detached "$WORK/quillon.pid" "$WORK/quillon.out" "" "$BIN" -e "$WORK/config.yml") \
    || die "quillon did not start"
  wait_for 30 answers "http://127.0.0.1:$PORT/api/nothing" \
    || { tail -n 20 "$WORK/quillon.out" "$WORK/quillon.log" >&2 2>/dev/null; die "quillon does not answer"; }
  SERVER_PID="$(pidfile_pid "$WORK/quillon.pid")"
  note "quillon pid $SERVER_PID, descriptor limit $(awk '/Max open files/ {print $4}' "/proc/$SERVER_PID/limits")"
}

answers() { [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$1")" != 000 ]]; }

json_get() {
  python3 -c '
import json, sys
v = json.load(sys.stdin)
for k in sys.argv[1].split("."):
    v = v[int(k)] if isinstance(v, list) else v[k]
print(v if not isinstance(v, (dict, list)) else json.dumps(v))' "$1"
}

api() {
  local args=(-s -m 30 -X "$1" -H "Authorization: ${TOKEN:-}" -H 'Content-Type: application/json')
  [[ $# -ge 3 ]] && args+=(--data-binary "$3")
  curl "${args[@]}" "http://127.0.0.1:$PORT$2"
}

# api_ok METHOD PATH BODY: the envelope must say 200.
api_ok() {
  local answer
  answer="$(api "$@")"
  [[ "$(json_get code <<<"$answer" 2>/dev/null)" == 200 ]] || die "$1 $2 failed: $answer"
}

LOGIN_BODY=
sign_in() {
  LOGIN_BODY="$(python3 -c 'import json, sys; print(json.dumps({"username": sys.argv[1], "password": sys.argv[2]}))' \
    "$ADMIN" "$ADMIN_PASSWORD")"
  local answer
  answer="$(api POST /api/sys/accounts/login "$LOGIN_BODY")"
  TOKEN="$(json_get data.token <<<"$answer" 2>/dev/null)" || die "sign-in failed: $answer"
}

register() {
  api_ok POST /api/projects '{"name":"soak","remark":"soak"}'
  api_ok POST /api/projects/1/envs '{"name":"dev","remark":"dev","projectId":1}'
  local body
  body="$(python3 -c 'import json, sys; print(json.dumps({"name": "box", "ip": sys.argv[1], "port": int(sys.argv[2]),
    "username": sys.argv[3], "password": sys.argv[4]}))' "$QUILLON_SSH_HOST" "$QUILLON_SSH_PORT" "$QUILLON_SSH_USER" \
    "$QUILLON_SSH_PASSWORD")"
  api_ok POST /api/machines "$body"
  api_ok POST /api/machines/1/files '{"Name":"etc","MachineId":1,"Type":1,"Path":"/etc"}'
  api_ok POST /api/machines/1/scripts '{"name":"soak","machineId":1,"type":1,"description":"soak","params":"","script":"echo soak-ok"}'
  body="$(python3 -c 'import json, sys; print(json.dumps({"name": "db", "type": "mysql", "host": sys.argv[1],
    "port": int(sys.argv[2]), "username": sys.argv[3], "password": sys.argv[4], "database": sys.argv[5],
    "projectId": 1, "envId": 1, "project": "soak", "env": "dev"}))' "$QUILLON_MYSQL_HOST" "$QUILLON_MYSQL_PORT" \
    "$QUILLON_MYSQL_USER" "$QUILLON_TEST_MYSQL_PASSWORD" "$DB_NAME")"
  api_ok POST /api/dbs "$body"
  api_ok POST /api/redis "{\"host\":\"127.0.0.1:$REDIS_PORT\",\"password\":\"\",\"db\":0,\"projectId\":1,\"envId\":1,\"project\":\"soak\",\"env\":\"dev\"}"
}

# Sign-in users: the limiter counts attempts in flight as failures (five at once lock an account
# at an address for a second), so the 4 sign-in connections spread over 16 accounts, as 16 people
# signing in would.
SIGNIN_USERS=16
make_users() {
  local i
  for ((i = 1; i <= SIGNIN_USERS; i++)); do
    # A new account's password is its user name.
    api_ok POST /api/sys/accounts "{\"username\":\"signer$i\"}"
  done
}

# The mix: group, weight, name, method, path, body (tab-separated). Sign-ins (a slow password
# hash each, on a pool of its own) and the SSH routes have connections of their own, so that
# their slower answers do not decide how the fast ones are spread.
write_routes() {
  local sqltext="SELECT%20id%2C%20username%2C%20status%20FROM%20t_sys_account%20ORDER%20BY%20id%20LIMIT%2020"
  local i
  {
    for ((i = 1; i <= SIGNIN_USERS; i++)); do
      printf 'signin\t1\tsign-in\tPOST\t/api/sys/accounts/login\t{"username":"signer%d","password":"signer%d"}\n' "$i" "$i"
    done
    printf 'main\t20\taccounts page\tGET\t/api/sys/accounts?pageNum=2&pageSize=10\n'
    printf 'main\t5\taccounts by name\tGET\t/api/sys/accounts?username=soak_user_7\n'
    printf 'main\t8\taccount roles\tGET\t/api/sys/accounts/1/roles\n'
    printf 'main\t8\taccount resources\tGET\t/api/sys/accounts/1/resources\n'
    printf 'main\t5\troles\tGET\t/api/sys/roles\n'
    printf 'main\t5\tresource tree\tGET\t/api/sys/resources\n'
    printf 'main\t10\tprojects\tGET\t/api/projects\n'
    printf 'main\t8\tmy projects\tGET\t/api/accounts/projects\n'
    printf 'main\t5\tproject envs\tGET\t/api/projects/1/envs\n'
    printf 'main\t5\tproject members\tGET\t/api/projects/1/members\n'
    printf 'main\t10\texec-sql\tGET\t/api/dbs/1/exec-sql?sql=%s\n' "$sqltext"
    printf 'main\t10\tredis scan\tGET\t/api/redis/1/scan/0/50?match=soak:*\n'
    printf 'ssh\t3\tscript run\tGET\t/api/machines/1/scripts/1/run\n'
    printf 'ssh\t3\tfile read\tGET\t/api/machines/1/files/1/read?path=/etc/hostname\n'
    printf 'ssh\t1\tfile download\tGET\t/api/machines/1/files/1/read?type=1&path=/etc/services\n'
    printf 'ssh\t1\tdirectory\tGET\t/api/machines/1/files/1/read-dir?path=/etc/ssh\n'
  } >"$WORK/routes.tsv"
}

main() {
  bash "$ROOT/scripts/install-deps.sh"
  build
  start_servers
  start_quillon
  sign_in
  register
  make_users
  write_routes
  note "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  local rc=0 part
  for part in $PARTS; do
    case "$part" in
      load)
        note "load: $CONNS keep-alive connections (4 sign-in, 32 SSH routes, the rest the other pages) and" \
          "$TERMINALS terminals for ${SECONDS_LOAD}s after ${WARMUP}s of warm-up"
        "$CLIENT" load --port "$PORT" --token "$TOKEN" --routes "$WORK/routes.tsv" --conns "$CONNS" \
          --seconds "$SECONDS_LOAD" --warmup "$WARMUP" --group signin:4 --group ssh:32 \
          --terminals "$TERMINALS" --machine 1 --pid "$SERVER_PID" \
          --peer mysql:"$QUILLON_MYSQL_PORT" --peer redis:"$REDIS_PORT" --peer ssh:"$QUILLON_SSH_PORT" | tee "$WORK/load.txt" || rc=1
        ;;
      idle)
        note "idle: $IDLE idle and $SLOW slowloris connections for ${IDLE_SECONDS}s beside a probe"
        "$CLIENT" idle --port "$PORT" --token "$TOKEN" --idle "$IDLE" --slow "$SLOW" --seconds "$IDLE_SECONDS" \
          --pid "$SERVER_PID" | tee "$WORK/idle.txt" || rc=1
        ;;
      *) die "unknown part $part (load, idle)" ;;
    esac
  done
  kill -0 "$SERVER_PID" 2>/dev/null || die "quillon is gone"
  local problems
  problems="$(grep -cE '\[(ERROR|WARN)' "$WORK/quillon.log" 2>/dev/null || true)"
  note "quillon logged ${problems:-0} warnings/errors (first ones below)"
  grep -E '\[(ERROR|WARN)' "$WORK/quillon.log" 2>/dev/null | cut -c1-240 | sort | uniq -c | sort -rn | head -n 8 || true
  note "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  ((rc == 0)) && note "PASS" || note "FAIL"
  return "$rc"
}

main "$@"
