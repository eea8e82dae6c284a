#!/usr/bin/env bash
# Runs the console locally on a private MariaDB, all state in one directory; the server also
# serves the browser console built into web/dist/ at its address.
#   scripts/run.sh        install deps, build, start (or reuse) the database, (re)start the server
#   scripts/run.sh stop   stop the server and the database
# Settings (environment):
#   QUILLON_RUN_DIR         state directory: database, config, log (default .quillon/)
#   QUILLON_PORT            the console's port (8888)
#   QUILLON_RUN_MYSQL_PORT  the private MariaDB's port (23306)
#   QUILLON_ADDRESS         the address the console listens on (127.0.0.1)
#   QUILLON_RUN_CAPTCHA     0: no captcha at sign-in (default 1)
# The first run writes them into the state directory's config; a later run keeps what is there
# unless QUILLON_PORT or QUILLON_RUN_MYSQL_PORT is set, which moves that port.
#   QUILLON_BUILD_DIR       where the server is built (build/)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUN_DIR="${QUILLON_RUN_DIR:-$ROOT/.quillon}"
BUILD_DIR="${QUILLON_BUILD_DIR:-$ROOT/build}"
BIN="$BUILD_DIR/quillon"
CONF="$RUN_DIR/config.yml"
PIDFILE="$RUN_DIR/quillon.pid"
LOG="$RUN_DIR/quillon.log"
OUT="$RUN_DIR/quillon.out"
ADMIN_MARK="$RUN_DIR/admin-created"
MYSQL_PORT_FILE="$RUN_DIR/mysql/port"
DB_NAME=quillon
STOP_COMMAND="scripts/run.sh stop"
[[ -z "${QUILLON_RUN_DIR:-}" ]] || STOP_COMMAND="QUILLON_RUN_DIR=$(printf '%q' "$RUN_DIR") $STOP_COMMAND"
WEB_DIST="$ROOT/web/dist"

# shellcheck source=scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"

# What this run started, so that a failure stops it again instead of leaving it running.
STARTED_DATABASE=0
STARTED_SERVER=0

die() { echo "run: $*" >&2; exit 1; }
rel() { echo "${1#"$ROOT"/}"; }

on_exit() {
  local status=$?
  [[ $status -eq 0 ]] && return 0
  if [[ $STARTED_SERVER -eq 1 ]]; then stop_server >&2 || true; fi
  if [[ $STARTED_DATABASE -eq 1 ]]; then services stop mysql >&2 || true; fi
  echo "run: failed (exit status $status); stopped what this run had started (the rest: $STOP_COMMAND)" >&2
  exit "$status"
}

# The database keeps the port it was last started on unless QUILLON_RUN_MYSQL_PORT names one.
services() {
  local port=23306
  [[ -s "$MYSQL_PORT_FILE" ]] && port="$(cat "$MYSQL_PORT_FILE")"
  port="${QUILLON_RUN_MYSQL_PORT:-$port}"
  QUILLON_SVC_DIR="$RUN_DIR" QUILLON_MYSQL_PORT="$port" QUILLON_SVC_MYSQL_PORT_VAR=QUILLON_RUN_MYSQL_PORT \
    bash "$ROOT/scripts/services.sh" "$@"
}

sql() {
  mariadb --defaults-file="$RUN_DIR/mysql/client.cnf" --default-character-set=utf8mb4 \
    --batch --skip-column-names "$@"
}

env_value() { sed -n "s/^export $1=//p" <<<"$2"; }

start_database() {
  pidfile_pid "$RUN_DIR/mysql/pid" >/dev/null || STARTED_DATABASE=1
  services start mysql
  # The password is named QUILLON_TEST_MYSQL_PASSWORD there (the server would take
  # QUILLON_MYSQL_PASSWORD over its config); here it only fills the config.
  local env
  env="$(services env)"
  MYSQL_HOST="$(env_value QUILLON_MYSQL_HOST "$env")"
  MYSQL_PORT="$(env_value QUILLON_MYSQL_PORT "$env")"
  MYSQL_USER="$(env_value QUILLON_MYSQL_USER "$env")"
  MYSQL_PASSWORD="$(env_value QUILLON_TEST_MYSQL_PASSWORD "$env")"
  [[ -n "$MYSQL_HOST" && -n "$MYSQL_PORT" && -n "$MYSQL_USER" && -n "$MYSQL_PASSWORD" ]] \
    || die "scripts/services.sh env gave no database address, user or password"
}

database_exists() {
  [[ "$(sql -e "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '$DB_NAME'")" == 1 ]]
}

# Loads the schema only into a new database; a failed load leaves no half-built one. A database
# that was there already gets the migrations instead (schema.sql is always the whole schema).
create_database() {
  if database_exists; then
    migrate_database
    return 0
  fi
  echo "run: creating database $DB_NAME and loading db/schema.sql, db/seed.sql"
  sql -e "CREATE DATABASE $DB_NAME CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  local f
  for f in "$ROOT/db/schema.sql" "$ROOT/db/seed.sql"; do
    [[ -f "$f" ]] || continue
    if ! sql "$DB_NAME" <"$f"; then
      sql -e "DROP DATABASE $DB_NAME" || true
      die "loading $(rel "$f") failed; database $DB_NAME removed"
    fi
  done
}

# A database made by an older checkout gets the schema changes made since; every migration is
# written to be safe to run again.
migrate_database() {
  local f
  for f in "$ROOT"/db/migrations/*.sql; do
    [[ -f "$f" ]] || continue
    sql "$DB_NAME" <"$f" || die "migration $(rel "$f") failed on database $DB_NAME"
  done
}

app_version() {
  if [[ -s "$ROOT/VERSION" ]]; then head -n 1 "$ROOT/VERSION" | tr -d '[:space:]'; else echo 0.1.0; fi
}

# The console's pages: index.html at "/" (routes are hash routes, so no other path needs a page)
# and the bundles under /assets.
static_config() {
  cat <<EOF
  static:
    - relative-path: /assets
      root: "$WEB_DIST/assets"
  static-file:
    - relative-path: /
      filepath: "$WEB_DIST/index.html"
EOF
}

# A config written before the console existed gets its static entries under "server:".
add_static_config() {
  grep -qE '^  static(-file)?:' "$CONF" && return 0
  grep -qx 'server:' "$CONF" || return 0
  echo "run: adding the console's pages to $(rel "$CONF")"
  local block tmp="$CONF.tmp"
  block="$(static_config)"
  (umask 077 && BLOCK="$block" awk '{print} $0 == "server:" {print ENVIRON["BLOCK"]}' "$CONF" >"$tmp")
  mv "$tmp" "$CONF"
}

captcha_setting() {
  case "${QUILLON_RUN_CAPTCHA:-1}" in
    0 | false | no | off) echo false ;;
    *) echo true ;;
  esac
}

# The server's own annotated sample with this run's settings (quillon --print-config); the
# settings go on standard input, as they hold the keys and the database password.
config_text() {
  local jwt_key crypto_key
  jwt_key="$(openssl rand -base64 32)"
  crypto_key="$(openssl rand -base64 32)"
  "$BIN" --print-config --settings - <<EOF
app.name=quillon
app.version=$(app_version)
server.address=${QUILLON_ADDRESS:-127.0.0.1}
server.port=${QUILLON_PORT:-8888}
server.cors=true
server.static[0].relative-path=/assets
server.static[0].root=$WEB_DIST/assets
server.static-file[0].relative-path=/
server.static-file[0].filepath=$WEB_DIST/index.html
jwt.key=$jwt_key
jwt.expire-time=1440
mysql.host=$MYSQL_HOST:$MYSQL_PORT
mysql.config=charset=utf8mb4&parseTime=true&loc=Local
mysql.db-name=$DB_NAME
mysql.username=$MYSQL_USER
mysql.password=$MYSQL_PASSWORD
mysql.max-idle-conns=50
mysql.max-open-conns=50
log.level=info
log.file.path=$RUN_DIR
log.file.name=quillon.log
captcha.enable=$(captcha_setting)
crypto.key=$crypto_key
ssh.known-hosts=$RUN_DIR/known_hosts
ssh.host-key-policy=accept-new
EOF
}

# Written whole or not at all, so a run that fails half-way leaves no config that breaks the
# next one. An empty file (as older versions of this script could leave) is written anew.
write_config() {
  [[ -s "$CONF" ]] && return 0
  echo "run: writing $(rel "$CONF")"
  local tmp="$CONF.tmp.$$" text
  text="$(config_text)" || die "could not compose $(rel "$CONF")"
  if ! (umask 077 && printf '%s\n' "$text" >"$tmp"); then
    rm -f "$tmp"
    die "could not write $(rel "$CONF")"
  fi
  mv -f "$tmp" "$CONF"
}

# setting SECTION KEY: the value of SECTION.KEY in the config, quotes removed.
setting() {
  awk -v section="$1:" -v key="$2:" '$0 == section {s = 1; next} /^[^ ]/ {s = 0}
    s && $1 == key {v = $2; gsub(/"/, "", v); print v; exit}' "$CONF"
}

# set_setting SECTION KEY VALUE: replaces that line of the config (whole file or nothing).
set_setting() {
  local tmp="$CONF.tmp.$$"
  (umask 077 && awk -v section="$1:" -v key="$2:" -v value="$3" '$0 == section {s = 1; print; next}
    /^[^ ]/ {s = 0} s && $1 == key {sub(/:.*/, ": " value)} {print}' "$CONF" >"$tmp") \
    || { rm -f "$tmp"; die "could not update $(rel "$CONF")"; }
  mv -f "$tmp" "$CONF"
}

# Later runs: a port named by its variable moves the config along.
apply_port_settings() {
  local want="$MYSQL_HOST:$MYSQL_PORT"
  if [[ "$(setting mysql host)" != "$want" ]]; then
    echo "run: the database is on $want now; updating mysql.host in $(rel "$CONF")"
    set_setting mysql host "\"$want\""
  fi
  if [[ -n "${QUILLON_PORT:-}" && "$(setting server port)" != "$QUILLON_PORT" ]]; then
    echo "run: moving the console to port $QUILLON_PORT in $(rel "$CONF")"
    set_setting server port "$QUILLON_PORT"
  fi
}

server_port() {
  local port
  port="$(setting server port)"
  [[ "$port" =~ ^[0-9]+$ ]] \
    || die "$(rel "$CONF") has no server.port; set it (or QUILLON_PORT), or remove the file to have it written anew"
  echo "$port"
}

# The host a browser on this machine uses: a server on every interface or on loopback is
# reached as localhost.
server_host() {
  local address
  address="$(setting server address)"
  case "$address" in
    "" | 0.0.0.0 | :: | "[::]" | 127.0.0.1 | localhost) echo localhost ;;
    *:*) echo "[$address]" ;;
    *) echo "$address" ;;
  esac
}

# Prints the one-time password of a new administrator; later runs only say it exists. The mark
# is set once the server is up, so after a failed run the next one prints a fresh password.
create_admin() {
  [[ -f "$ADMIN_MARK" ]] && return 0
  echo "run: creating the administrator account 'admin'"
  echo "------------------------------------------------------------"
  if ! (cd "$ROOT" && "$BIN" -e "$CONF" --create-admin admin); then
    echo "------------------------------------------------------------"
    die "--create-admin failed (see above and $(rel "$LOG"))"
  fi
  echo "------------------------------------------------------------"
  ADMIN_NOTE="user 'admin' with the password printed above (shown once)"
}

stop_server() {
  local pid
  pid="$(stop_pidfile "$PIDFILE")"
  if [[ -n "$pid" ]]; then echo "run: stopped quillon (pid $pid)"; fi
}

ready() {
  [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://$1:$2/readyz")" == 200 ]]
}

# Before the administrator is made, so a run that cannot serve changes nothing.
free_server_port() {
  stop_server
  if port_in_use "$1"; then
    die "port $1 is taken by another process; choose another with QUILLON_PORT (or server.port in $(rel "$CONF"))"
  fi
}

start_server() {
  local host="$1" port="$2" pid
  : >>"$OUT"
  STARTED_SERVER=1
  (cd "$ROOT" && spawn_detached "$PIDFILE" "$OUT" "" "$BIN" -e "$CONF") || die "quillon did not start"
  pid="$(pidfile_pid "$PIDFILE")" || true
  local i
  for ((i = 0; i < 300; i++)); do
    ready "$host" "$port" && return 0
    if ! pidfile_pid "$PIDFILE" >/dev/null; then
      tail -n 20 "$OUT" >&2
      [[ -f "$LOG" ]] && tail -n 20 "$LOG" >&2
      die "quillon (pid ${pid:-?}) exited; see $(rel "$OUT") and $(rel "$LOG")"
    fi
    sleep 0.1
  done
  die "quillon is not ready on port $port after 30 s (GET /readyz); see $(rel "$LOG")"
}

summary() {
  local host="$1" port="$2" captcha=" and the captcha shown on the page"
  [[ -n "${ADMIN_NOTE:-}" ]] \
    || ADMIN_NOTE="user 'admin' with the password shown when it was created (new one: $(rel "$BIN") -e $(rel "$CONF") --create-admin admin)"
  if [[ "$(setting captcha enable)" == false ]]; then captcha=" (no captcha)"; fi
  cat <<EOF

Quillon is running (pid $(pidfile_pid "$PIDFILE")).
  URL:       http://$host:$port/   (the console; API under /api)
  Pages:     $(rel "$WEB_DIST")/   (working on them: cd web && npm run watch, then reload the page)
  Sign in:   $ADMIN_NOTE$captcha
  Log:       $(rel "$LOG")   (process output: $(rel "$OUT"))
  Database:  MariaDB on $MYSQL_HOST:$MYSQL_PORT, database $DB_NAME
             (client: mariadb --defaults-file=$(rel "$RUN_DIR")/mysql/client.cnf $DB_NAME)
  Stop:      $STOP_COMMAND
EOF
}

cmd_run() {
  bash "$ROOT/scripts/install-deps.sh"
  QUILLON_BUILD_DIR="$BUILD_DIR" QUILLON_BUILD_TARGET=quillon bash "$ROOT/scripts/build.sh"
  [[ -x "$BIN" ]] || die "$(rel "$BIN") was not built"
  mkdir -p "$RUN_DIR"
  trap on_exit EXIT
  start_database
  create_database
  write_config
  apply_port_settings
  add_static_config
  [[ -f "$WEB_DIST/index.html" ]] || echo "run: $(rel "$WEB_DIST")/index.html is missing; the console's pages will answer 404" >&2
  local host port
  port="$(server_port)"
  host="$(server_host)"
  free_server_port "$port"
  create_admin
  start_server "$host" "$port"
  [[ -n "${ADMIN_NOTE:-}" ]] && touch "$ADMIN_MARK"
  summary "$host" "$port"
}

cmd_stop() {
  stop_server
  if [[ -d "$RUN_DIR/mysql" ]]; then services stop mysql; fi
  return 0
}

case "${1:-}" in
  "") cmd_run ;;
  stop) cmd_stop ;;
  *) echo "usage: $0 [stop]" >&2; exit 2 ;;
esac
