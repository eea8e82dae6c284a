# shellcheck shell=bash
# shellcheck disable=SC2034 # variables set here (SERVER_PID, MACHINE_ID, ...) are the scripts' to read
# Set-up shared by the benchmark scripts bench/*/run.sh (sourced after ROOT is set).
#
# A script sets ROOT, and before calling these: BUILD_DIR (build tree), BIN (the console binary),
# PORT (the console's port). BENCH_TAG ("bench") prefixes messages and is the console's app
# version. Everything of a run lives in WORK (bench_workdir); private servers keep their state in
# WORK/svc and are stopped at exit, the shared ones are never touched.

# shellcheck source=scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"

BENCH_TAG="${BENCH_TAG:-bench}"
# Kept at exit when set to 1 (also on failure); a script may set it after sourcing.
BENCH_KEEP="${QUILLON_BENCH_KEEP:-0}"

die() { echo "$BENCH_TAG: $*" >&2; exit 1; }
note() { echo "$BENCH_TAG: $*"; }

# ------------------------------------------------------------------------------ work directory

# bench_workdir PREFIX: makes WORK (/tmp/PREFIX.XXXXXX) and sets the exit trap that stops what the
# run started: a script's own bench_on_exit (when defined) first, then the ssh master, perf, every
# $WORK/*.pid and the private servers.
bench_workdir() {
  WORK="$(mktemp -d "/tmp/$1.XXXXXX")"
  SVC_DIR="$WORK/svc"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local rc=$?
  set +e
  declare -F bench_on_exit >/dev/null && bench_on_exit
  [[ -S "$WORK/cm" ]] && ssh -o ControlPath="$WORK/cm" -O exit "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" >/dev/null 2>&1
  [[ -n "${PERF_PID:-}" ]] && kill -INT "$PERF_PID" 2>/dev/null && wait "$PERF_PID" 2>/dev/null
  local f
  for f in "$WORK"/*.pid; do
    [[ -e "$f" ]] && stop_pidfile "$f" >/dev/null
  done
  [[ -d "$SVC_DIR" ]] && services stop >/dev/null
  if [[ "$BENCH_KEEP" == 1 || $rc -ne 0 ]]; then
    echo "$BENCH_TAG: logs kept in $WORK" >&2
  else
    rm -rf "$WORK"
  fi
  exit "$rc"
}

# bench_port_free PORT SETTING: dies when PORT is taken, naming the setting that moves it.
bench_port_free() {
  if port_in_use "$1"; then die "port $1 is taken; set $2"; fi
}

# --------------------------------------------------------------------------------------- build

# BENCH_CMAKE: the configuration of BUILD_DIR (default a Release tree with the benchmarks).
BENCH_CMAKE=(-DCMAKE_BUILD_TYPE=Release -DQUILLON_BENCH=ON -DQUILLON_TESTS=OFF)

# The program a build target makes: quillon at the top of the tree, the benchmarks in bench/.
bench_bin() { if [[ "$1" == quillon ]]; then echo "$BUILD_DIR/quillon"; else echo "$BUILD_DIR/bench/$1"; fi; }

# bench_build TARGET...: configures BUILD_DIR with BENCH_CMAKE and builds the targets;
# QUILLON_BENCH_SKIP_BUILD=1 takes the programs there as they are.
bench_build() {
  local t
  if [[ "${QUILLON_BENCH_SKIP_BUILD:-0}" != 1 ]]; then
    note "building $* in ${BUILD_DIR#"$ROOT"/}/ (${BENCH_CMAKE[*]})"
    # The machine is shared: do not take every core unless asked to.
    {
      cmake -S "$ROOT" -B "$BUILD_DIR" "${BENCH_CMAKE[@]}" &&
        cmake --build "$BUILD_DIR" -j "${QUILLON_JOBS:-4}" --target "$@"
    } >"$WORK/build.log" 2>&1 || { tail -n 40 "$WORK/build.log" >&2; die "build failed"; }
  fi
  for t in "$@"; do
    [[ -x "$(bench_bin "$t")" ]] || die "$(bench_bin "$t") does not exist"
  done
}

# bench_plain_client SOURCE: compiles a bare Connector/C client into $WORK/plain_client.
bench_plain_client() {
  local flags libs
  flags="$(mariadb_config --cflags)" || die "mariadb_config is missing (libmariadb-dev)"
  libs="$(mariadb_config --libs)"
  # shellcheck disable=SC2086 # word lists from mariadb_config
  g++ -std=c++20 -O2 -Wall -Wextra -pthread $flags -o "$WORK/plain_client" "$1" $libs \
    >"$WORK/plain_client.build.log" 2>&1 || { cat "$WORK/plain_client.build.log" >&2; die "plain client did not compile"; }
}

# ------------------------------------------------------------------------------------- servers

# scripts/services.sh on the private state directory (a server's port is recorded there).
services() { QUILLON_SVC_DIR="$SVC_DIR" bash "$ROOT/scripts/services.sh" "$@"; }

# bench_services SERVER=PORT...: starts private servers (mysql, redis, ssh) on those ports and
# exports their settings (QUILLON_MYSQL_*, QUILLON_TEST_MYSQL_PASSWORD, QUILLON_SSH_*, ...).
bench_services() {
  local arg name
  local -a names=() ports=() prefixes=()
  for arg in "$@"; do
    name="${arg%%=*}"
    names+=("$name")
    ports+=("QUILLON_${name^^}_PORT=${arg#*=}")
    prefixes+=("${name^^}")
    [[ "$name" == mysql ]] && prefixes+=(TEST_MYSQL)
  done
  env "${ports[@]}" QUILLON_SVC_DIR="$SVC_DIR" bash "$ROOT/scripts/services.sh" start "${names[@]}" \
    >"$WORK/services.log" 2>&1 || { cat "$WORK/services.log" >&2; die "servers did not start"; }
  eval "$(services env | grep -E "^export QUILLON_($(IFS='|'; echo "${prefixes[*]}"))_")"
  # The keys services.sh scanned: the console and OpenSSH check the host key against one file.
  if [[ " ${names[*]} " == *" ssh "* ]]; then cp "$QUILLON_SSH_KNOWN_HOSTS" "$WORK/known_hosts"; fi
}

sql() { mariadb --defaults-file="$SVC_DIR/mysql/client.cnf" --batch --skip-column-names "$@"; }

# The private MariaDB's command counters (Questions, Com_*), one "name value" a line.
bench_server_commands() { sql -e "SHOW GLOBAL STATUS WHERE Variable_name = 'Questions' OR Variable_name LIKE 'Com\\_%'"; }
# bench_commands_per_answer BEFORE AFTER ANSWERS: what the server was asked per answer between two
# bench_server_commands snapshots (counters that moved by at least 0.01 per answer; the snapshots'
# own statements count a little).
bench_commands_per_answer() {
  awk -v n="$3" 'FNR == NR {a[$1] = $2; next} {d = $2 - a[$1]; if (n > 0 && d / n >= 0.01) printf "%s %.2f  ", $1, d / n}' "$1" "$2"
}

# bench_wrk_rate REPORT: the requests per second of a wrk report.
bench_wrk_rate() { awk '/^Requests\/sec:/ {print $2}' "$1"; }

# bench_on_cpus COMMAND...: runs a command on the cores in $CLIENT_CPUS when that is set.
bench_on_cpus() { if [[ -n "${CLIENT_CPUS:-}" ]]; then taskset -c "$CLIENT_CPUS" "$@"; else "$@"; fi; }
# bench_pin CPUS PID: moves every thread of PID (and so the threads it starts later) to CPUS (a
# taskset list; empty: leaves it).
bench_pin() { [[ -z "$1" ]] || taskset -a -cp "$1" "$2" >/dev/null || die "cannot pin $2 to cores $1"; }

# bench_db NAME: an empty database on the private MariaDB.
bench_db() { sql -e "CREATE DATABASE $1 CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"; }

# bench_schema NAME [FILE...]: a database loaded with FILEs (default the console's schema and seed).
bench_schema() {
  local db="$1" f
  shift
  (($#)) || set -- "$ROOT/db/schema.sql" "$ROOT/db/seed.sql"
  bench_db "$db"
  for f in "$@"; do
    sql "$db" <"$f" || die "loading ${f#"$ROOT"/} failed"
  done
}

# ------------------------------------------------------------------------------------- console

# bench_console_config DB [SECTION.KEY=VALUE...]: writes $WORK/config.yml for a console on PORT
# over database DB of the private MariaDB, from the server's own sample (BIN --print-config).
# Each extra setting is applied after these, e.g. mysql.max-open-conns=64 or
# ssh.host-key-policy=strict.
bench_console_config() {
  local db="$1" extra
  shift
  (
    umask 077  # it holds the database password and the keys
    # On standard input: the keys and the password stay off the command line.
    {
      cat <<EOF
app.name=quillon
app.version=$BENCH_TAG
server.port=$PORT
server.cors=false
jwt.key=$(openssl rand -base64 32)
jwt.expire-time=1440
mysql.host=$QUILLON_MYSQL_HOST:$QUILLON_MYSQL_PORT
mysql.config=charset=utf8mb4&parseTime=true&loc=Local
mysql.db-name=$db
mysql.username=$QUILLON_MYSQL_USER
mysql.password=$QUILLON_TEST_MYSQL_PASSWORD
log.level=warn
log.file.path=$WORK
log.file.name=quillon.log
captcha.enable=false
crypto.key=$(openssl rand -base64 32)
ssh.known-hosts=$WORK/known_hosts
EOF
      for extra in "$@"; do printf '%s\n' "$extra"; done
    } | "$BIN" --print-config --settings - >"$WORK/config.yml"
  ) || die "could not write $WORK/config.yml (see the setting named above)"
}

# bench_create_admin NAME: the account the run signs in with; sets ADMIN and ADMIN_PASSWORD.
bench_create_admin() {
  local out
  ADMIN="$1"
  out="$(cd "$WORK" && "$BIN" -e "$WORK/config.yml" --create-admin "$ADMIN" 2>"$WORK/create-admin.err")" \
    || { cat "$WORK/create-admin.err" >&2; die "--create-admin failed"; }
  ADMIN_PASSWORD="$(sed -n 's/^password: //p' <<<"$out")"
  [[ -n "$ADMIN_PASSWORD" ]] || die "--create-admin printed no password"
}

answers() { [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$1")" != 000 ]]; }

# bench_start_console [NAME=VALUE...]: starts BIN on $WORK/config.yml (with those variables in
# its environment) and waits until it answers; sets SERVER_PID.
bench_start_console() {
  (
    cd "$WORK"
    # shellcheck disable=SC2163 # NAME=VALUE pairs
    if (($#)); then export "$@"; fi
    spawn_detached "$WORK/quillon.pid" "$WORK/quillon.out" "" "$BIN" -e "$WORK/config.yml"
  ) || die "quillon did not start"
  wait_for 30 answers "http://127.0.0.1:$PORT/api/nothing" \
    || { tail -n 20 "$WORK/quillon.out" "$WORK/quillon.log" >&2 2>/dev/null; die "quillon does not answer"; }
  SERVER_PID="$(pidfile_pid "$WORK/quillon.pid")"
}

# Reads one member of the JSON on stdin by a dotted path ("data.token"); fails when it is absent.
json_get() {
  python3 -c '
import json, sys
v = json.load(sys.stdin)
for k in sys.argv[1].split("."):
    v = v[int(k)] if isinstance(v, list) else v[k]
print(v if not isinstance(v, (dict, list)) else json.dumps(v))' "$1"
}

# api METHOD PATH [BODY]: the answer's JSON text. The body goes on stdin, not on curl's command
# line, where any user of the machine could read a password in it.
api() {
  local args=(-s -m 30 -X "$1" -H "Authorization: ${TOKEN:-}" -H 'Content-Type: application/json')
  if [[ $# -ge 3 ]]; then
    printf '%s' "$3" | curl "${args[@]}" --data-binary @- "http://127.0.0.1:$PORT$2"
  else
    curl "${args[@]}" "http://127.0.0.1:$PORT$2"
  fi
}

# bench_sign_in: signs in as ADMIN; sets TOKEN.
bench_sign_in() {
  local body answer
  body="$(python3 -c 'import json, sys; print(json.dumps({"username": sys.argv[1], "password": sys.argv[2]}))' \
    "$ADMIN" "$ADMIN_PASSWORD")"
  answer="$(api POST /api/sys/accounts/login "$body")"
  TOKEN="$(json_get data.token <<<"$answer" 2>/dev/null)" || die "sign-in failed: $answer"
  # The password --create-admin printed is a first one: replaced once, the same token goes on.
  if [[ "$(json_get data.mustChangePassword <<<"$answer" 2>/dev/null)" == True ]]; then
    body="$(python3 -c 'import json, sys; print(json.dumps({"oldPassword": sys.argv[1], "newPassword": "chosen-" + sys.argv[1]}))' \
      "$ADMIN_PASSWORD")"
    answer="$(api POST /api/sys/accounts/change-password "$body")"
    [[ "$(json_get code <<<"$answer")" == 200 ]] || die "changing the first password failed: $answer"
    ADMIN_PASSWORD="chosen-$ADMIN_PASSWORD"
  fi
}

# bench_add_machine NAME: registers the private sshd as machine NAME; sets MACHINE_ID.
bench_add_machine() {
  local body answer
  body="$(python3 -c 'import json, sys; print(json.dumps({"name": sys.argv[1], "ip": sys.argv[2], "port": int(sys.argv[3]),
    "username": sys.argv[4], "password": sys.argv[5]}))' \
    "$1" "$QUILLON_SSH_HOST" "$QUILLON_SSH_PORT" "$QUILLON_SSH_USER" "$QUILLON_SSH_PASSWORD")"
  answer="$(api POST /api/machines "$body")"
  [[ "$(json_get code <<<"$answer")" == 200 ]] || die "saving the machine failed: $answer"
  MACHINE_ID="$(api GET /api/machines | json_get data.list.0.id)"
}

# --------------------------------------------------------------------------------------- OpenSSH

# bench_ssh_master: one OpenSSH master connection to the private sshd (password login), control
# socket $WORK/cm; SSH_OPTS make a client ride on it.
bench_ssh_master() {
  local control="$WORK/cm" i
  SSH_OPTS=(-p "$QUILLON_SSH_PORT" -o ControlMaster=auto -o ControlPath="$control"
            -o UserKnownHostsFile="$WORK/known_hosts" -o StrictHostKeyChecking=yes -o BatchMode=yes)
  # In the foreground of its own session (not -f): sshpass's terminal closing as it exits would
  # hang up a master that forked away but had not yet left that terminal.
  SSHPASS="$QUILLON_SSH_PASSWORD" setsid sshpass -e ssh -p "$QUILLON_SSH_PORT" -o ControlMaster=yes \
    -o ControlPath="$control" -o UserKnownHostsFile="$WORK/known_hosts" \
    -o StrictHostKeyChecking=yes -o PubkeyAuthentication=no -o PreferredAuthentications=password \
    -N "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" </dev/null >/dev/null 2>"$WORK/master.err" &
  for ((i = 0; i < 200; i++)); do
    ssh -o ControlPath="$control" -O check "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" >/dev/null 2>&1 && break
    sleep 0.05
  done
  [[ "$(ssh "${SSH_OPTS[@]}" "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" echo ok)" == ok ]] \
    || { cat "$WORK/master.err" >&2; die "ssh over the master failed"; }
}

# --------------------------------------------------------------------------------- measuring

bench_loadavg() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"; }

# bench_perf_record FREQUENCY PID: records a call graph of PID until bench_perf_stop.
bench_perf_record() {
  # DWARF unwinding: the build keeps no frame pointers. A low rate keeps the data small.
  perf record -F "$1" --call-graph dwarf,16384 -p "$2" -o "$WORK/perf.data" >"$WORK/perf-record.log" 2>&1 &
  PERF_PID=$!
  sleep 0.5
}

# Stops perf (record or stat); a recording is turned into $WORK/perf-report.txt (by symbol) and
# perf-children.txt (with callees).
bench_perf_stop() {
  [[ -n "${PERF_PID:-}" ]] || return 0
  kill -INT "$PERF_PID" 2>/dev/null || true
  wait "$PERF_PID" 2>/dev/null || true
  PERF_PID=
  [[ -f "$WORK/perf.data" ]] || return 0
  perf report -i "$WORK/perf.data" --no-children --sort dso,symbol --stdio -g none >"$WORK/perf-report.txt" 2>/dev/null || true
  perf report -i "$WORK/perf.data" --children --sort symbol --stdio -g none >"$WORK/perf-children.txt" 2>/dev/null || true
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
# verdict VALUE GOAL [OP]: "met" when VALUE OP GOAL holds (OP default >=), else "MISSED".
verdict() { if awk -v a="$1" -v b="$2" "BEGIN {exit !(a ${3:->=} b)}"; then echo met; else echo MISSED; fi; }

# bench_log_problems [WHEN]: notes how many warnings and errors the console logged.
bench_log_problems() {
  local n
  n="$(grep -ciE '\b(error|warn(ing)?)\b' "$WORK/quillon.log" 2>/dev/null || true)"
  if [[ "${n:-0}" -gt 0 ]]; then note "quillon logged $n warnings/errors${1:+ $1} (see $WORK/quillon.log)"; fi
}
