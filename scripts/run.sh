#!/usr/bin/env bash
# Runs the console locally on a private MariaDB, all state under .quillon/; the server also
# serves the browser console built into web/dist/ at its address.
#   scripts/run.sh        install deps, build, start (or reuse) the database, (re)start the server
#   scripts/run.sh stop   stop the server and the database
# QUILLON_PORT (8888) and QUILLON_RUN_MYSQL_PORT (23306) apply when .quillon/ is first set up.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUN_DIR="$ROOT/.quillon"
BIN="$ROOT/build/quillon"
CONF="$RUN_DIR/config.yml"
PIDFILE="$RUN_DIR/quillon.pid"
LOG="$RUN_DIR/quillon.log"
OUT="$RUN_DIR/quillon.out"
ADMIN_MARK="$RUN_DIR/admin-created"
DB_NAME=quillon
WEB_DIST="$ROOT/web/dist"

# shellcheck source=scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"

die() { echo "run: $*" >&2; exit 1; }
rel() { echo "${1#"$ROOT"/}"; }

services() {
  QUILLON_SVC_DIR="$RUN_DIR" QUILLON_MYSQL_PORT="${QUILLON_RUN_MYSQL_PORT:-23306}" \
    bash "$ROOT/scripts/services.sh" "$@"
}

sql() {
  mariadb --defaults-file="$RUN_DIR/mysql/client.cnf" --batch --skip-column-names "$@"
}

start_database() {
  services start mysql
  eval "$(services env | grep -E '^export QUILLON_MYSQL_')"
}

database_exists() {
  [[ "$(sql -e "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '$DB_NAME'")" == 1 ]]
}

# Loads the schema only into a new database; a failed load leaves no half-built one.
create_database() {
  database_exists && return 0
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

write_config() {
  [[ -f "$CONF" ]] && return 0
  echo "run: writing $(rel "$CONF")"
  (
    umask 077
    cat >"$CONF" <<EOF
app:
  name: quillon
  version: "$(app_version)"
server:
  port: ${QUILLON_PORT:-8888}
  model: release
  cors: true
$(static_config)
jwt:
  key: "$(openssl rand -base64 32)"
  expire-time: 1440
mysql:
  host: "$QUILLON_MYSQL_HOST:$QUILLON_MYSQL_PORT"
  config: "charset=utf8mb4&parseTime=true&loc=Local"
  db-name: $DB_NAME
  username: "$QUILLON_MYSQL_USER"
  password: "$QUILLON_TEST_MYSQL_PASSWORD"
  max-idle-conns: 50
  max-open-conns: 50
log:
  level: info
  file:
    path: "$RUN_DIR"
    name: quillon.log
crypto:
  key: "$(openssl rand -base64 32)"
ssh:
  known-hosts: "$RUN_DIR/known_hosts"
  host-key-policy: accept-new
EOF
  )
}

server_port() {
  awk '/^server:/ {s = 1; next} /^[^ ]/ {s = 0} s && $1 == "port:" {print $2; exit}' "$CONF"
}

# Prints the one-time password of a new administrator; later runs only say it exists.
create_admin() {
  [[ -f "$ADMIN_MARK" ]] && return 0
  if ! timeout 10 "$BIN" --help 2>&1 | grep -q -- '--create-admin'; then
    ADMIN_NOTE="this build cannot create accounts yet (no --create-admin)"
    return 0
  fi
  echo "run: creating the administrator account 'admin'"
  echo "------------------------------------------------------------"
  if (cd "$ROOT" && "$BIN" -e "$CONF" --create-admin admin); then
    echo "------------------------------------------------------------"
    touch "$ADMIN_MARK"
    ADMIN_NOTE="user 'admin' with the password printed above (shown once)"
  else
    echo "------------------------------------------------------------"
    echo "run: --create-admin failed (see above); the server starts without an account" >&2
    ADMIN_NOTE="no account yet: --create-admin failed; scripts/run.sh tries again next time"
  fi
}

stop_server() {
  local pid
  pid="$(stop_pidfile "$PIDFILE")"
  if [[ -n "$pid" ]]; then echo "run: stopped quillon (pid $pid)"; fi
}

answers() {
  [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$1/api/nothing")" != 000 ]]
}

start_server() {
  local port="$1" pid
  stop_server
  if port_in_use "$port"; then
    die "port $port is taken by another process; set server.port in $(rel "$CONF")"
  fi
  : >>"$OUT"
  (cd "$ROOT" && spawn_detached "$PIDFILE" "$OUT" "" "$BIN" -e "$CONF") || die "quillon did not start"
  pid="$(pidfile_pid "$PIDFILE")" || true
  local i
  for ((i = 0; i < 300; i++)); do
    answers "$port" && return 0
    if ! pidfile_pid "$PIDFILE" >/dev/null; then
      tail -n 20 "$OUT" >&2
      [[ -f "$LOG" ]] && tail -n 20 "$LOG" >&2
      die "quillon (pid ${pid:-?}) exited; see $(rel "$OUT") and $(rel "$LOG")"
    fi
    sleep 0.1
  done
  die "quillon does not answer on port $port after 30 s; see $(rel "$LOG")"
}

summary() {
  local port="$1"
  [[ -n "${ADMIN_NOTE:-}" ]] \
    || ADMIN_NOTE="user 'admin' with the password shown when it was created (new one: $(rel "$BIN") -e $(rel "$CONF") --create-admin admin)"
  cat <<EOF

Quillon is running (pid $(pidfile_pid "$PIDFILE")).
  URL:       http://localhost:$port/   (the console; API under /api)
  Pages:     $(rel "$WEB_DIST")/   (working on them: cd web && npm run watch, then reload the page)
  Sign in:   $ADMIN_NOTE
  Log:       $(rel "$LOG")   (process output: $(rel "$OUT"))
  Database:  MariaDB on $QUILLON_MYSQL_HOST:$QUILLON_MYSQL_PORT, database $DB_NAME
             (client: mariadb --defaults-file=$(rel "$RUN_DIR")/mysql/client.cnf $DB_NAME)
  Stop:      scripts/run.sh stop
EOF
}

cmd_run() {
  bash "$ROOT/scripts/install-deps.sh"
  QUILLON_BUILD_TARGET=quillon bash "$ROOT/scripts/build.sh"
  [[ -x "$BIN" ]] || die "$(rel "$BIN") was not built"
  mkdir -p "$RUN_DIR"
  start_database
  create_database
  write_config
  add_static_config
  [[ -f "$WEB_DIST/index.html" ]] || echo "run: $(rel "$WEB_DIST")/index.html is missing; the console's pages will answer 404" >&2
  local port
  port="$(server_port)"
  create_admin
  start_server "$port"
  summary "$port"
}

cmd_stop() {
  stop_server
  [[ -d "$RUN_DIR" ]] && services stop mysql
  return 0
}

case "${1:-}" in
  "") cmd_run ;;
  stop) cmd_stop ;;
  *) echo "usage: $0 [stop]" >&2; exit 2 ;;
esac
