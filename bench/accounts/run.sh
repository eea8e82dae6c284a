#!/usr/bin/env bash
# Account list benchmark: GET /api/sys/accounts?pageNum=1&pageSize=10 through quillon (signed in,
# keep-alive, wrk) against a bare Connector/C client running the same two statements (the count
# and the page select) with the same number of connections. The ratio says how much of the
# database's pace the layers around it (HTTP, token check, pool, JSON) keep.
#
#   bench/accounts/run.sh
#
# Ports: QUILLON_BENCH_ACCOUNTS_PORT (18890), QUILLON_BENCH_ACCOUNTS_MYSQL_PORT (33307).
# QUILLON_BENCH_DURATION (10, seconds), QUILLON_BENCH_WARMUP (2, seconds), QUILLON_BENCH_THREADS
# (wrk threads, 2), QUILLON_BENCH_CONNECTIONS (64: HTTP connections, plain client threads and by
# default quillon's pool size), QUILLON_BENCH_ACCOUNTS (100 extra accounts),
# QUILLON_BENCH_MAX_IDLE / QUILLON_BENCH_MAX_OPEN (mysql.max-idle-conns / max-open-conns of
# quillon; default the number of connections); QUILLON_BENCH_SETTINGS, more settings of quillon's
# as SECTION.KEY=VALUE words (e.g. "server.io-threads=4 server.worker-threads=16").
# QUILLON_BENCH_BUILD_DIR (build/) holds the binary, brought up to date (RelWithDebInfo) first;
# QUILLON_BENCH_SKIP_BUILD=1 uses it as it is. QUILLON_BENCH_PROFILE=perf records a
# call graph of quillon during the measured HTTP run (report in the kept temp directory).
# QUILLON_BENCH_PROFILE=stat counts quillon's instructions (user, kernel) and context switches
# per answer instead, figures that a busy machine moves far less than the rates.
# QUILLON_BENCH_DB_CPUS / QUILLON_BENCH_CLIENT_CPUS (taskset lists, e.g. 0-3 and 4-14) pin MariaDB
# and everything that talks to it (quillon, wrk, the plain client) to cores of their own, so that
# the database sets the pace and the ratio says how much of that pace each side keeps; unset, all
# share every core and the ratio compares CPU spent per answer as much as anything.
# QUILLON_BENCH_KEEP=1 keeps the temp directory (logs, wrk output).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$ROOT/bench/accounts"
BUILD_DIR="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build}"
BIN="$BUILD_DIR/quillon"
PORT="${QUILLON_BENCH_ACCOUNTS_PORT:-18890}"
MYSQL_PORT="${QUILLON_BENCH_ACCOUNTS_MYSQL_PORT:-33307}"
DURATION="${QUILLON_BENCH_DURATION:-10}"
WARMUP="${QUILLON_BENCH_WARMUP:-2}"
THREADS="${QUILLON_BENCH_THREADS:-2}"
CONNS="${QUILLON_BENCH_CONNECTIONS:-64}"
ACCOUNTS="${QUILLON_BENCH_ACCOUNTS:-100}"
MAX_IDLE="${QUILLON_BENCH_MAX_IDLE:-$CONNS}"
MAX_OPEN="${QUILLON_BENCH_MAX_OPEN:-$CONNS}"
PROFILE="${QUILLON_BENCH_PROFILE:-}"
DB_CPUS="${QUILLON_BENCH_DB_CPUS:-}"
CLIENT_CPUS="${QUILLON_BENCH_CLIENT_CPUS:-}"
DB_NAME=quillon_bench_accounts
ADMIN=benchadmin
PAGE_SIZE=10
URL="http://127.0.0.1:$PORT/api/sys/accounts?pageNum=1&pageSize=$PAGE_SIZE"
GOAL_RATIO=0.8

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

[[ "$DURATION" =~ ^[0-9]+$ && "$WARMUP" =~ ^[0-9]+$ && "$DURATION" -gt 0 ]] \
  || die "QUILLON_BENCH_DURATION and QUILLON_BENCH_WARMUP are whole seconds"
[[ "$CONNS" =~ ^[0-9]+$ && "$CONNS" -gt 0 && "$THREADS" =~ ^[0-9]+$ && "$THREADS" -gt 0 ]] \
  || die "QUILLON_BENCH_CONNECTIONS and QUILLON_BENCH_THREADS are positive numbers"
[[ "$ACCOUNTS" =~ ^[0-9]+$ ]] || die "QUILLON_BENCH_ACCOUNTS is a number"

bench_workdir quillon-bench-accounts
if [[ -n "$PROFILE" ]]; then BENCH_KEEP=1; fi
BENCH_CMAKE=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)

start_database() {
  bench_services mysql="$MYSQL_PORT"
  export QUILLON_MYSQL_DB="$DB_NAME"
  bench_schema "$DB_NAME"
  bench_pin "$DB_CPUS" "$(mysqld_pid)"
  # Some have signed in, some never: both shapes of last_login_time go through the JSON.
  ((ACCOUNTS == 0)) && return 0
  sql "$DB_NAME" -e "
    INSERT INTO t_sys_account (create_time, creator_id, creator, update_time, modifier_id, modifier,
                               username, password, status, last_login_time)
    SELECT NOW() - INTERVAL seq MINUTE, 1, 'admin', NOW(), 1, 'admin', CONCAT('bench_user_', seq),
           'x', IF(seq % 7 = 0, 0, 1), IF(seq % 3 = 0, NULL, NOW() - INTERVAL seq HOUR)
    FROM seq_1_to_$ACCOUNTS"
}

start_quillon() {
  # shellcheck disable=SC2086 # QUILLON_BENCH_SETTINGS is a list of SECTION.KEY=VALUE words
  bench_console_config "$DB_NAME" mysql.max-idle-conns="$MAX_IDLE" mysql.max-open-conns="$MAX_OPEN" \
    ${QUILLON_BENCH_SETTINGS:-}
  bench_create_admin "$ADMIN"
  bench_start_console
  bench_pin "$CLIENT_CPUS" "$(pidfile_pid "$WORK/quillon.pid")"
}

# One answer must be code 200 with a full page and the right total; prints the total.
check_answer() {
  local answer
  answer="$(curl -s -m 10 -H "Authorization: $TOKEN" "$URL")"
  python3 -c '
import json, sys
a = json.loads(sys.argv[1])
want_rows, want_total = int(sys.argv[2]), int(sys.argv[3])
ok = a.get("code") == 200 and len(a["data"]["list"]) == want_rows and a["data"]["total"] == want_total
if not ok:
    sys.exit("bench: unexpected answer (want code 200, %d rows, total %d): %s" % (want_rows, want_total, sys.argv[1][:600]))
print(a["data"]["total"])' "$answer" "$EXPECT_ROWS" "$EXPECT_TOTAL"
}

# The statements quillon runs for one answer, read from the server's general log, so that the
# plain client runs exactly those (one per line: count first, then the page).
capture_statements() {
  sql -e "SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1"
  check_answer >/dev/null
  sql -e "SET GLOBAL general_log = 0"
  sql -e "SELECT command_type, REPLACE(REPLACE(CONVERT(argument USING utf8mb4), '\\n', ' '), '\\t', ' ')
          FROM mysql.general_log
          WHERE command_type IN ('Query', 'Execute', 'Prepare') AND argument LIKE '%t_sys_account%'
            AND argument NOT LIKE '%general_log%'
          ORDER BY event_time" >"$WORK/statements.txt"
  # A statement kept prepared shows up once as Prepare, then as Execute on every run.
  PREPARED=0
  if grep -qP '^Prepare\t' "$WORK/statements.txt"; then
    PREPARED=1
    grep -P '^Prepare\t' "$WORK/statements.txt" | grep -q '?' \
      && die "quillon's statements are prepared with bound values; teach the plain client to bind them"
    grep -vP '^Prepare\t' "$WORK/statements.txt" >"$WORK/statements.run" && mv "$WORK/statements.run" "$WORK/statements.txt"
  fi
  COUNT_SQL="$(awk -F'\t' 'tolower($2) ~ /count\(/ {print $2; exit}' "$WORK/statements.txt")"
  PAGE_SQL="$(awk -F'\t' 'tolower($2) ~ / limit / && tolower($2) !~ /count\(/ {print $2; exit}' "$WORK/statements.txt")"
  if [[ "$(wc -l <"$WORK/statements.txt")" -ne 2 || -z "$COUNT_SQL" || -z "$PAGE_SQL" ]]; then
    cat "$WORK/statements.txt" >&2
    die "expected one count and one page statement per answer (above: what the server saw)"
  fi
  return 0
}

# ---------------------------------------------------------------------------------- measuring

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
mysqld_pid() { pidfile_pid "$SVC_DIR/mysql/pid"; }
# Connections the server has accepted so far: a pool that keeps too few idle ones reconnects.
connections_made() { sql -e "SHOW GLOBAL STATUS LIKE 'Connections'" | awk '{print $2}'; }

# timed_wrk REPORT URL: a measured wrk run (signed in, latencies) writing REPORT; prints wrk's own
# CPU time in clock ticks (bash's `times` reports the subshell's children: wrk alone).
timed_wrk() {
  (
    bench_on_cpus wrk -t "$THREADS" -c "$CONNS" -d "${DURATION}s" --latency -H "Authorization: $TOKEN" "$2" >"$1"
    times >"$1.times"  # not in a pipe, whose subshell would have no children
    awk -v hz="$(getconf CLK_TCK)" 'NR == 2 {
      t = 0
      for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
      printf "%d", t * hz }' "$1.times"
  )
}

# The same load on a route without handler work (the 404 answer): quillon's CPU for the HTTP
# exchange alone, one ingredient of the ceiling below.
load_not_found() {
  local qpid q0
  qpid="$(pidfile_pid "$WORK/quillon.pid")"
  bench_on_cpus wrk -t "$THREADS" -c "$CONNS" -d "${WARMUP}s" "http://127.0.0.1:$PORT/api/nothing" >/dev/null
  q0="$(cpu_ticks "$qpid")"
  timed_wrk "$WORK/wrk-404.txt" "http://127.0.0.1:$PORT/api/nothing" >/dev/null
  NF_CPU_Q=$(($(cpu_ticks "$qpid") - q0))
  NF_RATE="$(bench_wrk_rate "$WORK/wrk-404.txt")"
  [[ -n "$NF_RATE" ]] || { cat "$WORK/wrk-404.txt" >&2; die "wrk printed no rate for the 404 route"; }
}

# Prints wrk's requests per second; the report goes to $WORK/wrk.txt.
load_http() {
  bench_on_cpus wrk -t "$THREADS" -c "$CONNS" -d "${WARMUP}s" -H "Authorization: $TOKEN" "$URL" >"$WORK/wrk-warmup.txt"
  local qpid mpid q0 m0
  qpid="$(pidfile_pid "$WORK/quillon.pid")"
  mpid="$(mysqld_pid)"
  if [[ "$PROFILE" == perf ]]; then
    bench_perf_record 199 "$qpid"
  elif [[ "$PROFILE" == stat ]]; then
    # Counts that hold still on a busy machine, unlike rates: instructions and context switches.
    perf stat -x, -e instructions:u,instructions:k,context-switches -p "$qpid" -o "$WORK/perf-stat.txt" \
      >"$WORK/perf-record.log" 2>&1 &
    PERF_PID=$!
    sleep 0.5
  fi
  local c0
  c0="$(connections_made)"
  bench_server_commands >"$WORK/commands-before.txt"
  q0="$(cpu_ticks "$qpid")"
  m0="$(cpu_ticks "$mpid")"
  HTTP_CPU_W="$(timed_wrk "$WORK/wrk.txt" "$URL")"
  HTTP_CPU_Q=$(($(cpu_ticks "$qpid") - q0))
  HTTP_CPU_M=$(($(cpu_ticks "$mpid") - m0))
  # The two status queries themselves count one each.
  HTTP_NEW_CONNS=$(($(connections_made) - c0 - 1))
  bench_server_commands >"$WORK/commands-after.txt"
  bench_perf_stop
  grep -E 'Socket errors|Non-2xx' "$WORK/wrk.txt" | sed 's/^ */bench: http: /' >&2 || true
  HTTP_P50="$(awk '$1 == "50%" {print $2}' "$WORK/wrk.txt")"
  HTTP_P99="$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")"
  HTTP_RATE="$(bench_wrk_rate "$WORK/wrk.txt")"
  [[ -n "$HTTP_RATE" ]] || { cat "$WORK/wrk.txt" >&2; die "wrk printed no rate"; }
  local answers
  answers="$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")"
  if [[ "$PROFILE" == stat && -s "$WORK/perf-stat.txt" ]]; then
    HTTP_STAT="$(awk -F, -v n="${answers:-0}" 'n > 0 && $1 ~ /^[0-9]+$/ {printf ($3 ~ /instructions/ ? "%s %.0f  " : "%s %.2f  "), $3, $1 / n}' "$WORK/perf-stat.txt")"
  fi
  HTTP_COMMANDS="$(bench_commands_per_answer "$WORK/commands-before.txt" "$WORK/commands-after.txt" "${answers:-0}")"
}

# run_plain NAME [--text]: sets PLAIN_RATE_<NAME> and PLAIN_CPU_M_<NAME>.
run_plain() {
  local name="$1" mpid m0 line
  shift
  mpid="$(mysqld_pid)"
  bench_on_cpus "$WORK/plain_client" --threads "$CONNS" --seconds "$DURATION" --warmup "$WARMUP" "$@" \
    "$COUNT_SQL" "$PAGE_SQL" >"$WORK/plain-$name.txt" 2>"$WORK/plain-$name.err" &
  local client=$!
  # The server's CPU over the client's measured seconds, not its warm-up.
  sleep "$WARMUP"
  m0="$(cpu_ticks "$mpid")"
  wait "$client" || { cat "$WORK/plain-$name.err" >&2; die "plain client failed"; }
  line="$(cat "$WORK/plain-$name.txt")"
  local total rows
  total="$(sed -n 's/.* total=\([0-9]*\).*/\1/p' <<<"$line")"
  rows="$(sed -n 's/.* rows=\([0-9]*\).*/\1/p' <<<"$line")"
  [[ "$total" == "$EXPECT_TOTAL" && "$rows" == "$EXPECT_ROWS" ]] \
    || die "plain client ($name) saw total=$total rows=$rows, want $EXPECT_TOTAL and $EXPECT_ROWS"
  printf -v "PLAIN_RATE_$name" '%s' "$(sed -n 's/.*pairs_per_sec=\([0-9.]*\).*/\1/p' <<<"$line")"
  printf -v "PLAIN_CPU_M_$name" '%s' "$(($(cpu_ticks "$mpid") - m0))"
  printf -v "PLAIN_P50_$name" '%s' "$(sed -n 's/.* p50_ms=\([0-9.]*\).*/\1/p' <<<"$line")ms"
  printf -v "PLAIN_P99_$name" '%s' "$(sed -n 's/.* p99_ms=\([0-9.]*\).*/\1/p' <<<"$line")ms"
  # The client's own CPU seconds, in clock ticks like the others.
  printf -v "PLAIN_CPU_C_$name" '%s' \
    "$(awk -v c="$(sed -n 's/.* cpu=\([0-9.]*\).*/\1/p' <<<"$line")" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%d", c * hz}')"
}

# CPU seconds per 1,000 requests from clock ticks over the measured run.
per_k() {
  awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v rate="$2" -v d="$DURATION" \
    'BEGIN {if (rate > 0) printf "%.3f", t / hz / (rate * d / 1000); else print "-"}'
}

main() {
  bash "$ROOT/scripts/install-deps.sh"
  bench_port_free "$PORT" QUILLON_BENCH_ACCOUNTS_PORT
  bench_port_free "$MYSQL_PORT" QUILLON_BENCH_ACCOUNTS_MYSQL_PORT
  bench_build quillon
  bench_plain_client "$HERE/plain_client.cpp"
  start_database
  EXPECT_TOTAL="$(sql "$DB_NAME" -e 'SELECT COUNT(*) FROM t_sys_account')"
  start_quillon
  EXPECT_TOTAL=$((EXPECT_TOTAL + 1))  # the signed-in administrator
  EXPECT_ROWS=$((EXPECT_TOTAL < PAGE_SIZE ? EXPECT_TOTAL : PAGE_SIZE))
  bench_sign_in
  capture_statements
  note "$EXPECT_TOTAL accounts; quillon pool $MAX_IDLE idle / $MAX_OPEN open"
  note "statements per answer: $COUNT_SQL | $PAGE_SQL ($( ((PREPARED)) && echo "prepared once, executed" || echo "text protocol"))"
  # Other work on the machine moves both rates; the load says how much there was.
  note "$(bench_loadavg) on $(nproc) cores"
  [[ -z "$DB_CPUS$CLIENT_CPUS" ]] || note "MariaDB on cores ${DB_CPUS:-all}, quillon, wrk and the plain client on ${CLIENT_CPUS:-all}"
  note "wrk: $THREADS threads, $CONNS keep-alive connections, ${DURATION}s (${WARMUP}s warm-up)"
  load_http
  check_answer >/dev/null
  bench_log_problems "during the run"
  note "plain client: $CONNS threads, one connection each, ${DURATION}s (${WARMUP}s warm-up)"
  run_plain prepared
  run_plain text --text
  load_not_found
  note "$(bench_loadavg)"
  local ratio
  ratio="$(ratio "$HTTP_RATE" "$PLAIN_RATE_prepared")"
  echo
  printf '%-44s %10s /s   (p50 %s, p99 %s)\n' "quillon GET /api/sys/accounts (page of $PAGE_SIZE)" "$HTTP_RATE" \
    "$HTTP_P50" "$HTTP_P99"
  printf '%-44s %10s /s   (p50 %s, p99 %s)\n' "plain client, prepared (count + page)" "$PLAIN_RATE_prepared" \
    "$PLAIN_P50_prepared" "$PLAIN_P99_prepared"
  printf '%-44s %10s /s\n' "plain client, text protocol (count + page)" \
    "$PLAIN_RATE_text"
  printf '%-44s %10s      (goal >= %s: %s)\n' "ratio quillon/plain (prepared)" "$ratio" "$GOAL_RATIO" \
    "$(verdict "$ratio" "$GOAL_RATIO")"
  printf '%-44s %10s      (MariaDB %s)\n' "CPU s per 1000 answers: quillon" \
    "$(per_k "$HTTP_CPU_Q" "$HTTP_RATE")" "$(per_k "$HTTP_CPU_M" "$HTTP_RATE")"
  printf '%-44s %10s      (MariaDB %s; text: client %s, MariaDB %s)\n' "CPU s per 1000 pairs: plain client" \
    "$(per_k "$PLAIN_CPU_C_prepared" "$PLAIN_RATE_prepared")" "$(per_k "$PLAIN_CPU_M_prepared" "$PLAIN_RATE_prepared")" \
    "$(per_k "$PLAIN_CPU_C_text" "$PLAIN_RATE_text")" "$(per_k "$PLAIN_CPU_M_text" "$PLAIN_RATE_text")"
  printf '%-44s %10s      (404 answers at %s /s, quillon %s)\n' "CPU s per 1000 requests: wrk" \
    "$(per_k "$HTTP_CPU_W" "$HTTP_RATE")" "$NF_RATE" "$(per_k "$NF_CPU_Q" "$NF_RATE")"
  # Where every process shares every core and the machine is full, rates go as the inverse of the
  # CPU spent per answer. A server that added nothing to the plain client's own work but the cost
  # of its HTTP exchange (its 404 answer, no handler), and asked MariaDB for no more than the plain
  # client does, would still pay that exchange and wrk out of the same cores.
  if [[ -z "$DB_CPUS$CLIENT_CPUS" ]]; then
    printf '%-44s %10s      (plain client + MariaDB per pair / the same + 404 exchange + wrk)\n' \
      "ratio ceiling on shared cores" \
      "$(awk -v c="$(per_k "$PLAIN_CPU_C_prepared" "$PLAIN_RATE_prepared")" \
        -v m="$(per_k "$PLAIN_CPU_M_prepared" "$PLAIN_RATE_prepared")" \
        -v h="$(per_k "$NF_CPU_Q" "$NF_RATE")" -v w="$(per_k "$HTTP_CPU_W" "$HTTP_RATE")" \
        'BEGIN {printf "%.2f", (c + m) / (c + m + h + w)}')"
  fi
  printf '%-44s %10s      (pool %s idle / %s open)\n' "new database connections during the HTTP run" \
    "$HTTP_NEW_CONNS" "$MAX_IDLE" "$MAX_OPEN"
  printf '%-44s %s\n' "MariaDB commands per answer" "$HTTP_COMMANDS"
  [[ -n "${HTTP_STAT:-}" ]] && printf '%-44s %s\n' "quillon per answer (perf stat)" "$HTTP_STAT"
  [[ "$PROFILE" == perf ]] && note "profile: $WORK/perf-report.txt"
  return 0
}

main "$@"
