#!/usr/bin/env bash
# Managed-database benchmark, one run, side by side:
#  1. GET /api/dbs/:id/exec-sql of "select * from t_bench" (50 rows of 10 columns once the row
#     limit is added) through the console's managed pool (2 connections), at 16 concurrent
#     keep-alive callers (wrk), against a bare Connector/C client whose 16 callers share 2
#     connections and run the same statement: answers per second and their ratio (goal >= 0.8);
#  2. GET /api/dbs/:id/hint-tables of a 50-table schema, one caller: milliseconds per answer.
#
#   bench/dbs/run.sh
#
# A private MariaDB is started for the run (port QUILLON_BENCH_DBS_MYSQL_PORT, 33308) and the
# routes are served by bench_dbs_server (port QUILLON_BENCH_DBS_PORT, 18891). QUILLON_BENCH_DURATION
# (10 s), QUILLON_BENCH_WARMUP (2 s), QUILLON_BENCH_CALLERS (16), QUILLON_BENCH_THREADS (wrk
# threads, 2), QUILLON_BENCH_IO_THREADS (server I/O threads, 4), QUILLON_BENCH_WORKERS (handler
# threads, 64 as server.worker-threads defaults to), QUILLON_BENCH_ROUNDS (3: the three exec-sql
# runs alternate that many times, and the medians are reported, since one pair of runs on a shared
# machine can be off by a third). QUILLON_BENCH_BUILD_DIR
# (build-bench/) is configured with -DQUILLON_BENCH=ON (QUILLON_BENCH_SKIP_BUILD=1 uses it as it is); QUILLON_BENCH_KEEP=1 keeps the temp
# directory (logs, wrk output). QUILLON_BENCH_PROFILE=perf records a call graph of the server
# during the measured exec-sql run (report in the kept temp directory). QUILLON_BENCH_DB_CPUS and
# QUILLON_BENCH_CLIENT_CPUS (taskset lists) pin MariaDB, and the server, wrk and the plain client,
# to cores of their own.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$ROOT/bench/dbs"
BUILD_DIR="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build-bench}"
BIN="$BUILD_DIR/bench/bench_dbs_server"
PORT="${QUILLON_BENCH_DBS_PORT:-18891}"
MYSQL_PORT="${QUILLON_BENCH_DBS_MYSQL_PORT:-33308}"
DURATION="${QUILLON_BENCH_DURATION:-10}"
WARMUP="${QUILLON_BENCH_WARMUP:-2}"
CALLERS="${QUILLON_BENCH_CALLERS:-16}"
THREADS="${QUILLON_BENCH_THREADS:-2}"
IO_THREADS="${QUILLON_BENCH_IO_THREADS:-4}"
WORKERS="${QUILLON_BENCH_WORKERS:-64}"
ROUNDS="${QUILLON_BENCH_ROUNDS:-3}"
CONSOLE_DB=quillon_bench_dbs_console
DATA_DB=quillon_bench_dbs_data
HINT_DB=quillon_bench_dbs_hints
QUERY="select * from t_bench"
POOL_CONNS=2
GOAL_RATIO=0.8
PROFILE="${QUILLON_BENCH_PROFILE:-}"
DB_CPUS="${QUILLON_BENCH_DB_CPUS:-}"
CLIENT_CPUS="${QUILLON_BENCH_CLIENT_CPUS:-}"

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

[[ "$DURATION" =~ ^[0-9]+$ && "$WARMUP" =~ ^[0-9]+$ && "$DURATION" -gt 0 ]] \
  || die "QUILLON_BENCH_DURATION and QUILLON_BENCH_WARMUP are whole seconds"
[[ "$CALLERS" =~ ^[0-9]+$ && "$CALLERS" -gt 0 && "$THREADS" =~ ^[0-9]+$ && "$THREADS" -gt 0 && "$ROUNDS" =~ ^[1-9][0-9]*$ ]] \
  || die "QUILLON_BENCH_CALLERS, QUILLON_BENCH_THREADS and QUILLON_BENCH_ROUNDS are positive numbers"

bench_workdir quillon-bench-dbs
if [[ -n "$PROFILE" ]]; then BENCH_KEEP=1; fi
BENCH_CMAKE=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BENCH=ON)

start_database() {
  bench_services mysql="$MYSQL_PORT"
  bench_pin "$DB_CPUS" "$(pidfile_pid "$SVC_DIR/mysql/pid")"
  bench_schema "$CONSOLE_DB" "$ROOT/db/schema.sql"
  bench_db "$DATA_DB"
  bench_db "$HINT_DB"
  sql "$DATA_DB" -e "
    CREATE TABLE t_bench (id BIGINT PRIMARY KEY, name VARCHAR(32), email VARCHAR(64), age INT,
      score DECIMAL(8,2), created DATETIME, active TINYINT, note VARCHAR(128), city VARCHAR(32),
      amount DOUBLE);
    INSERT INTO t_bench SELECT seq, CONCAT('user_', seq), CONCAT('user_', seq, '@example.com'), 20 + seq % 50,
      seq * 1.25, NOW() - INTERVAL seq HOUR, seq % 2, REPEAT('n', 40 + seq % 40), 'Shenzhen', seq / 7
    FROM seq_1_to_500"
  local i ddl=""
  for ((i = 1; i <= 50; i++)); do
    ddl+="CREATE TABLE t_hint_$i (id BIGINT(20) PRIMARY KEY COMMENT '主键', name VARCHAR(32) COMMENT '名称',
      code VARCHAR(16), status TINYINT COMMENT '状态', created DATETIME, updated DATETIME, owner_id BIGINT,
      remark VARCHAR(255) COMMENT '备注') COMMENT='table $i';"
  done
  sql "$HINT_DB" -e "$ddl"
}

start_server() {
  spawn_detached "$WORK/server.pid" "$WORK/server.out" "" "$BIN" --port "$PORT" --console "$CONSOLE_DB" \
    --managed "$DATA_DB,$HINT_DB" --io-threads "$IO_THREADS" --workers "$WORKERS" --log "$WORK/server.log" || die "bench_dbs_server did not start"
  wait_for 30 answers "http://127.0.0.1:$PORT/api/nothing" \
    || { tail -n 20 "$WORK/server.out" >&2; die "bench_dbs_server does not answer"; }
  bench_pin "$CLIENT_CPUS" "$(pidfile_pid "$WORK/server.pid")"
  TOKEN="$(sed -n 's/^token=//p' "$WORK/server.out")"
  DATA_ID="$(sed -n "s/^db $DATA_DB=//p" "$WORK/server.out")"
  HINT_ID="$(sed -n "s/^db $HINT_DB=//p" "$WORK/server.out")"
  [[ -n "$TOKEN" && -n "$DATA_ID" && -n "$HINT_ID" ]] || { cat "$WORK/server.out" >&2; die "no token or ids"; }
  EXEC_URL="http://127.0.0.1:$PORT/api/dbs/$DATA_ID/exec-sql?sql=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$QUERY")"
  HINT_URL="http://127.0.0.1:$PORT/api/dbs/$HINT_ID/hint-tables"
}

# The answers must be what the benchmark claims to measure.
check_answers() {
  python3 - "$(curl -s -m 10 -H "Authorization: $TOKEN" "$EXEC_URL")" "$(curl -s -m 10 -H "Authorization: $TOKEN" "$HINT_URL")" <<'PY'
import json, sys
a, h = json.loads(sys.argv[1]), json.loads(sys.argv[2])
if a.get("code") != 200 or len(a["data"]["res"]) != 50 or len(a["data"]["colNames"]) != 10:
    sys.exit("bench: unexpected exec-sql answer: " + sys.argv[1][:400])
if h.get("code") != 200 or len(h["data"]) != 50 or any(len(v) != 8 for v in h["data"].values()):
    sys.exit("bench: unexpected hint-tables answer: " + sys.argv[2][:400])
PY
}

# Connections the server has accepted so far: a pool that closes what it could reuse reconnects.
connections_made() { sql -e "SHOW GLOBAL STATUS LIKE 'Connections'" | awk '{print $2}'; }

# median VALUES...: the middle value (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

wrk_latency() { awk '$1 == "Latency" {print $2; exit}' "$1"; }

main() {
  bash "$ROOT/scripts/install-deps.sh" >/dev/null
  bench_port_free "$PORT" QUILLON_BENCH_DBS_PORT
  bench_port_free "$MYSQL_PORT" QUILLON_BENCH_DBS_MYSQL_PORT
  bench_build bench_dbs_server
  bench_plain_client "$HERE/plain_client.cpp"
  start_database
  start_server
  check_answers
  note "$(bench_loadavg) on $(nproc) cores"

  note "exec-sql: wrk $THREADS threads, $CALLERS keep-alive connections, ${DURATION}s (${WARMUP}s warm-up)"
  note "plain client: $CALLERS callers sharing $POOL_CONNS connections; console pool alone: $CALLERS callers calling SelectData"
  ((ROUNDS > 1)) && note "$ROUNDS rounds, one run of each side in turn; medians"
  bench_on_cpus wrk -t "$THREADS" -c "$CALLERS" -d "${WARMUP}s" -H "Authorization: $TOKEN" "$EXEC_URL" >"$WORK/wrk-warmup.txt"
  local round rates=() plains=() directs=() ratios=() c0 newConns=0 line
  for ((round = 1; round <= ROUNDS; round++)); do
    if [[ "$PROFILE" == perf && $round -eq 1 ]]; then
      bench_perf_record 499 "$(pidfile_pid "$WORK/server.pid")"
    fi
    c0="$(connections_made)"
    bench_server_commands >"$WORK/commands-before.txt"
    bench_on_cpus wrk -t "$THREADS" -c "$CALLERS" -d "${DURATION}s" --latency -H "Authorization: $TOKEN" "$EXEC_URL" >"$WORK/wrk.txt"
    newConns=$((newConns + $(connections_made) - c0 - 1))  # the status query itself counts one
    bench_server_commands >"$WORK/commands-after.txt"
    bench_perf_stop
    grep -E 'Socket errors|Non-2xx' "$WORK/wrk.txt" | sed 's/^ */bench: http: /' >&2 || true
    rates+=("$(bench_wrk_rate "$WORK/wrk.txt")")
    [[ -n "${rates[-1]}" ]] || { cat "$WORK/wrk.txt" >&2; die "wrk printed no rate"; }
    cp "$WORK/wrk.txt" "$WORK/wrk-$round.txt"
    check_answers

    line="$(QUILLON_MYSQL_DB="$DATA_DB" bench_on_cpus "$WORK/plain_client" --callers "$CALLERS" --conns "$POOL_CONNS" \
      --seconds "$DURATION" --warmup "$WARMUP" "$QUERY LIMIT 50" 2>"$WORK/plain.err")" \
      || { cat "$WORK/plain.err" >&2; die "plain client failed"; }
    [[ "$line" == *" rows=50 cols=10" ]] || die "plain client read something else: $line"
    plains+=("$(sed -n 's/.*per_sec=\([0-9.]*\).*/\1/p' <<<"$line")")

    directs+=("$(bench_on_cpus "$BIN" --console "$CONSOLE_DB" --managed "$DATA_DB" --direct "$QUERY" --callers "$CALLERS" \
      --seconds "$DURATION" 2>"$WORK/direct.err" | sed -n 's/^direct per_sec=//p')") || true
    [[ -n "${directs[-1]}" ]] || { cat "$WORK/direct.err" >&2; die "the direct run failed"; }
    ratios+=("$(ratio "${rates[-1]}" "${plains[-1]}")")
    ((ROUNDS > 1)) && note "round $round: quillon ${rates[-1]}/s, plain ${plains[-1]}/s, pool alone ${directs[-1]}/s, ratio ${ratios[-1]}"
  done
  local http plain direct p50 p99
  http="$(median "${rates[@]}")"
  plain="$(median "${plains[@]}")"
  direct="$(median "${directs[@]}")"
  p50="$(awk '$1 == "50%" {print $2}' "$WORK/wrk.txt")"
  p99="$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")"

  note "hint-tables: one caller, ${DURATION}s"
  wrk -t 1 -c 1 -d "${WARMUP}s" -H "Authorization: $TOKEN" "$HINT_URL" >/dev/null
  wrk -t 1 -c 1 -d "${DURATION}s" -H "Authorization: $TOKEN" "$HINT_URL" >"$WORK/wrk-hints.txt"
  local hints
  hints="$(bench_wrk_rate "$WORK/wrk-hints.txt")"
  note "$(bench_loadavg)"

  local ratio
  ratio="$(median "${ratios[@]}")"
  echo
  printf '%-52s %10s /s   (p50 %s, p99 %s)\n' "quillon GET exec-sql (50 rows x 10 columns)" "$http" "$p50" "$p99"
  printf '%-52s %10s /s\n' "plain client, $CALLERS callers on $POOL_CONNS connections" "$plain"
  printf '%-52s %10s /s   (DbInstance::SelectData, no HTTP, no JSON)\n' "console pool alone, $CALLERS callers" "$direct"
  printf '%-52s %10s      (goal >= %s: %s)\n' "ratio quillon/plain (median of the rounds)" "$ratio" "$GOAL_RATIO" \
    "$(verdict "$ratio" "$GOAL_RATIO")"
  printf '%-52s %10s      (pool limit %s open)\n' "new database connections during the exec-sql run" "$newConns" \
    "$POOL_CONNS"
  # The console database's statements (operation log, permission look-ups) count here too.
  printf '%-52s %s\n' "MariaDB commands per exec-sql answer" \
    "$(bench_commands_per_answer "$WORK/commands-before.txt" "$WORK/commands-after.txt" \
      "$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")")"
  printf '%-52s %10s ms   (%s answers/s, wrk latency %s)\n' "quillon GET hint-tables (50 tables x 8 columns)" \
    "$(awk -v r="$hints" 'BEGIN {printf "%.2f", 1000 / r}')" "$hints" "$(wrk_latency "$WORK/wrk-hints.txt")"
  [[ -n "$PROFILE" ]] && note "profile: $WORK/perf-report.txt"
  return 0
}

main "$@"
