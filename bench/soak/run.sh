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

BENCH_TAG=soak
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

for v in SECONDS_LOAD WARMUP CONNS TERMINALS IDLE SLOW IDLE_SECONDS; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || die "$v must be a whole number"
done
# Bounded: a soak that runs away is a bug of its own.
((SECONDS_LOAD <= 3600 && CONNS <= 2048 && IDLE <= 15000)) || die "sizes past the bounds (3600 s, 2048 connections, 15000 idle)"

bench_workdir quillon-soak
BENCH_CMAKE=(-DQUILLON_BENCH=ON)

start_servers() {
  bench_services mysql="$MYSQL_PORT" redis="$REDIS_PORT" ssh="$SSH_PORT"
  bench_schema "$DB_NAME"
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
  bench_console_config "$DB_NAME" mysql.max-idle-conns=64 mysql.max-open-conns=64 ssh.host-key-policy=strict
  bench_create_admin "$ADMIN"
  # 5,000 idle connections and the load's own need descriptors beyond the usual 1,024.
  ulimit -n "$(ulimit -Hn)"
  bench_start_console
  note "quillon pid $SERVER_PID, descriptor limit $(awk '/Max open files/ {print $4}' "/proc/$SERVER_PID/limits")"
}

# api_ok METHOD PATH BODY: the envelope must say 200.
api_ok() {
  local answer
  answer="$(api "$@")"
  [[ "$(json_get code <<<"$answer" 2>/dev/null)" == 200 ]] || die "$1 $2 failed: $answer"
}

register() {
  local body
  api_ok POST /api/projects '{"name":"soak","remark":"soak"}'
  api_ok POST /api/projects/1/envs '{"name":"dev","remark":"dev","projectId":1}'
  bench_add_machine box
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
  bench_port_free "$PORT" QUILLON_SOAK_PORT
  bench_port_free "$MYSQL_PORT" QUILLON_SOAK_MYSQL_PORT
  bench_port_free "$REDIS_PORT" QUILLON_SOAK_REDIS_PORT
  bench_port_free "$SSH_PORT" QUILLON_SOAK_SSH_PORT
  bench_build quillon bench_soak
  start_servers
  start_quillon
  bench_sign_in
  register
  make_users
  write_routes
  note "$(bench_loadavg) on $(nproc) cores"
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
  note "$(bench_loadavg)"
  ((rc == 0)) && note "PASS" || note "FAIL"
  return "$rc"
}

main "$@"
