#!/usr/bin/env bash
# Test servers for the integration tests: MariaDB, Redis (plain and with a password) and
# OpenSSH, run as plain processes on 127.0.0.1 with all state under one directory.
#
#   scripts/services.sh start [SERVER...]   start (or reuse) servers and wait until they answer
#   scripts/services.sh stop [SERVER...]    stop servers by recorded pid (whole process tree)
#   scripts/services.sh env                 print `export` lines for the tests
#   scripts/services.sh status              show what runs; exit 1 unless all run
#
# SERVER is mysql, redis, redis-auth or ssh (default: all).
# State: $QUILLON_SVC_DIR (default /tmp/quillon-svc). Ports: QUILLON_MYSQL_PORT (13306),
# QUILLON_REDIS_PORT (16379), QUILLON_REDIS_AUTH_PORT (16380), QUILLON_SSH_PORT (12222).
# The SSH test account (QUILLON_SSH_USER, default quillontest) is a real local account
# with one password per machine, kept in /var/lib/quillon-test/ and copied into each state dir.
set -euo pipefail

SVC_DIR="${QUILLON_SVC_DIR:-/tmp/quillon-svc}"
SSH_USER="${QUILLON_SSH_USER:-quillontest}"
MYSQL_USER=quillon
MYSQL_DB=quillon_test
HOST=127.0.0.1
ALL_SERVERS=(mysql redis redis-auth ssh)
START_TIMEOUT=60

die() { echo "services: $*" >&2; exit 1; }
note() { echo "services: $*"; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

default_port() {
  case "$1" in
    mysql) echo "${QUILLON_MYSQL_PORT:-13306}" ;;
    redis) echo "${QUILLON_REDIS_PORT:-16379}" ;;
    redis-auth) echo "${QUILLON_REDIS_AUTH_PORT:-16380}" ;;
    ssh) echo "${QUILLON_SSH_PORT:-12222}" ;;
    *) die "unknown server '$1' (use: ${ALL_SERVERS[*]})" ;;
  esac
}

# The variable that moves a server's port. A caller that sets QUILLON_MYSQL_PORT itself
# (scripts/run.sh) names the one its users set instead.
port_variable() {
  case "$1" in
    mysql) echo "${QUILLON_SVC_MYSQL_PORT_VAR:-QUILLON_MYSQL_PORT}" ;;
    redis) echo QUILLON_REDIS_PORT ;;
    redis-auth) echo QUILLON_REDIS_AUTH_PORT ;;
    ssh) echo QUILLON_SSH_PORT ;;
  esac
}

# The port a server was last started on wins over the environment, so `env` and `stop`
# describe the running set.
port_of() {
  local f="$SVC_DIR/$1/port"
  if [[ -s "$f" ]]; then cat "$f"; else default_port "$1"; fi
}

# ---------------------------------------------------------------- secrets

SECRETS="$SVC_DIR/secrets.env"

ensure_secrets() {
  mkdir -p "$SVC_DIR"
  chmod 700 "$SVC_DIR"
  [[ -s "$SECRETS" ]] && return 0
  (
    umask 077
    {
      echo "MYSQL_PASSWORD=$(openssl rand -hex 16)"
      echo "REDIS_PASSWORD=$(openssl rand -hex 16)"
      echo "SSH_PASSWORD=$(openssl rand -hex 16)"
    } >"$SECRETS.tmp"
    mv "$SECRETS.tmp" "$SECRETS"
  )
}

secret() {
  [[ -s "$SECRETS" ]] || { echo ""; return 0; }
  sed -n "s/^$1=//p" "$SECRETS"
}

# ---------------------------------------------------------------- processes

# shellcheck source=scripts/lib/proc.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/proc.sh"

recorded_pid() { pidfile_pid "$SVC_DIR/$1/pid"; }
is_running() { recorded_pid "$1" >/dev/null; }

spawn() {
  local name="$1" runner="$2"
  shift 2
  local port
  port="$(cat "$SVC_DIR/$name/port")"
  if port_in_use "$port"; then
    die "port $port for $name is taken by another process (choose another with $(port_variable "$name"))"
  fi
  spawn_detached "$SVC_DIR/$name/pid" "$SVC_DIR/$name/server.log" "$runner" "$@" \
    || die "$name did not start"
}

stop_tree() {
  local pid
  pid="$(stop_pidfile "$SVC_DIR/$1/pid" "$2")"
  if [[ -n "$pid" ]]; then note "stopped $1 (pid $pid)"; fi
}

# wait_until NAME WHAT LOG CHECK...: fails at once when the server has exited.
wait_until() {
  local name="$1" what="$2" log="$3" i
  shift 3
  for ((i = 0; i < START_TIMEOUT * 10; i++)); do
    "$@" && return 0
    if ! is_running "$name"; then
      show_start_logs "$name" "$log"
      die "$what exited during start-up; see $log and $SVC_DIR/$name/server.log"
    fi
    sleep 0.1
  done
  show_start_logs "$name" "$log"
  die "$what does not answer after ${START_TIMEOUT}s; see $log and $SVC_DIR/$name/server.log"
}

# A server that dies early may say why in its own log or only on its standard output.
show_start_logs() {
  local f
  for f in "$2" "$SVC_DIR/$1/server.log"; do
    [[ -s "$f" ]] && tail -n 30 "$f" >&2
  done
  return 0
}

# ---------------------------------------------------------------- MariaDB

mysql_files() {
  MY_DIR="$SVC_DIR/mysql"
  MY_CNF="$MY_DIR/my.cnf"
  MY_CLIENT_CNF="$MY_DIR/client.cnf"
  MY_SOCK="$MY_DIR/mysqld.sock"
  # A Unix socket path holds at most 107 bytes; a deep state directory gets one in /tmp.
  if [[ ${#MY_SOCK} -gt 100 ]]; then
    MY_SOCK="/tmp/quillon-mysql-$(md5sum <<<"$MY_DIR" | cut -c1-12).sock"
  fi
}

write_mysql_conf() {
  local port="$1"
  cat >"$MY_CNF" <<EOF
[mysqld]
user=$(id -un)
datadir=$MY_DIR/data
# A tmpdir of its own: a starting server deletes every "#sql*" file in its tmpdir, which in a
# shared /tmp are the temporary tables another server is using at that moment.
tmpdir=$MY_DIR/tmp
socket=$MY_SOCK
pid-file=$MY_DIR/mysqld.pid
log-error=$MY_DIR/error.log
port=$port
bind-address=$HOST
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
max_connections=1000
innodb_buffer_pool_size=128M
innodb_log_file_size=64M
# Test data only: durability is not worth the fsyncs.
innodb_flush_log_at_trx_commit=0
innodb_doublewrite=0
sync_binlog=0

[client]
socket=$MY_SOCK
default-character-set=utf8mb4
EOF
  (
    umask 077
    cat >"$MY_CLIENT_CNF" <<EOF
[client]
host=$HOST
port=$port
user=$MYSQL_USER
password=$(secret MYSQL_PASSWORD)
database=$MYSQL_DB
default-character-set=utf8mb4
EOF
  )
}

mysql_root() {
  mariadb --defaults-file="$MY_CNF" --default-character-set=utf8mb4 -u "$(id -un)" --batch --skip-column-names "$@"
}

mysql_socket_ready() { mysql_root -e 'SELECT 1' >/dev/null 2>&1; }

mysql_tcp_ready() {
  [[ "$(mariadb --defaults-file="$MY_CLIENT_CNF" --batch --skip-column-names \
    -e 'SELECT 41+1' 2>/dev/null)" == 42 ]]
}

mysql_setup_sql() {
  local pw="$1" h
  for h in 127.0.0.1 localhost %; do
    echo "CREATE USER IF NOT EXISTS '$MYSQL_USER'@'$h' IDENTIFIED BY '$pw';"
    echo "ALTER USER '$MYSQL_USER'@'$h' IDENTIFIED BY '$pw';"
    echo "GRANT ALL PRIVILEGES ON *.* TO '$MYSQL_USER'@'$h' WITH GRANT OPTION;"
  done
  echo "CREATE DATABASE IF NOT EXISTS $MYSQL_DB CHARACTER SET utf8mb4;"
  echo "FLUSH PRIVILEGES;"
}

start_mysql() {
  mysql_files
  mkdir -p "$MY_DIR"
  if ! is_running mysql; then
    local port
    port="$(default_port mysql)"
    mkdir -p "$MY_DIR/tmp"
    write_mysql_conf "$port"
    echo "$port" >"$MY_DIR/port"
    if [[ ! -d "$MY_DIR/data/mysql" ]]; then
      note "initialising MariaDB data in $MY_DIR/data"
      rm -rf "$MY_DIR/data"
      # --defaults-file must come first, or /etc/mysql is read as well. --force: go on where
      # the host name does not resolve (no /etc/hosts); grants use addresses anyway.
      mariadb-install-db --defaults-file="$MY_CNF" --auth-root-authentication-method=socket \
        --skip-test-db --skip-name-resolve --force >"$MY_DIR/install.log" 2>&1 \
        || { cat "$MY_DIR/install.log" >&2; die "mariadb-install-db failed"; }
    fi
    spawn mysql "" /usr/sbin/mariadbd --defaults-file="$MY_CNF"
    note "started MariaDB on $HOST:$port"
  fi
  wait_until mysql MariaDB "$MY_DIR/error.log" mysql_socket_ready
  mysql_tcp_ready || mysql_setup_sql "$(secret MYSQL_PASSWORD)" | mysql_root
  wait_until mysql "MariaDB (user $MYSQL_USER over TCP)" "$MY_DIR/error.log" mysql_tcp_ready
}

# ---------------------------------------------------------------- Redis

write_redis_conf() {
  local name="$1" port="$2" dir="$SVC_DIR/$1"
  {
    echo "port $port"
    echo "bind $HOST"
    echo "daemonize no"
    echo 'save ""'
    echo "appendonly no"
    echo "dir $dir"
    echo 'logfile ""'
    if [[ "$name" == redis-auth ]]; then echo "requirepass $(secret REDIS_PASSWORD)"; fi
  } >"$dir/redis.conf"
  chmod 600 "$dir/redis.conf"
}

redis_reply() {
  local name="$1"
  shift
  if [[ "$name" == redis-auth ]]; then
    REDISCLI_AUTH="$(secret REDIS_PASSWORD)" redis-cli -h "$HOST" -p "$(port_of "$name")" "$@" 2>/dev/null
  else
    redis-cli -h "$HOST" -p "$(port_of "$name")" "$@" 2>/dev/null
  fi
}

# redis-cli exits 0 on errors such as NOAUTH: compare the text.
redis_ready() { [[ "$(redis_reply "$1" PING)" == PONG ]]; }

start_redis() {
  local name="$1" dir="$SVC_DIR/$1"
  mkdir -p "$dir"
  if ! is_running "$name"; then
    local port
    port="$(default_port "$name")"
    write_redis_conf "$name" "$port"
    echo "$port" >"$dir/port"
    spawn "$name" "" redis-server "$dir/redis.conf"
    note "started Redis ($name) on $HOST:$port"
  fi
  wait_until "$name" "Redis ($name)" "$dir/server.log" redis_ready "$name"
}

# ---------------------------------------------------------------- sshd

ssh_files() {
  SSH_DIR="$SVC_DIR/ssh"
  SSHD_CONF="$SSH_DIR/sshd_config"
  KNOWN_HOSTS="$SSH_DIR/known_hosts"
}

# The SSH account is machine-wide while state directories are not: every directory uses the
# password recorded for the account (root-only), so starting one set never breaks the
# logins of another set that runs beside it.
SHARED_SSH_SECRET="/var/lib/quillon-test/$SSH_USER.password"

adopt_shared_ssh_password() {
  local pw
  if ! as_root test -s "$SHARED_SSH_SECRET"; then
    as_root mkdir -p "$(dirname "$SHARED_SSH_SECRET")"
    secret SSH_PASSWORD | as_root sh -c "umask 077; cat >'$SHARED_SSH_SECRET'"
  fi
  pw="$(as_root cat "$SHARED_SSH_SECRET")"
  if [[ "$pw" != "$(secret SSH_PASSWORD)" ]]; then
    sed -i "s/^SSH_PASSWORD=.*/SSH_PASSWORD=$pw/" "$SECRETS"
  fi
}

ensure_ssh_user() {
  if ! id "$SSH_USER" >/dev/null 2>&1; then
    as_root useradd -m -s /bin/bash "$SSH_USER"
    note "created local account $SSH_USER"
  fi
  adopt_shared_ssh_password
  # The account stays locked until it has a password.
  echo "$SSH_USER:$(secret SSH_PASSWORD)" | as_root chpasswd
}

ensure_host_keys() {
  local t
  for t in ed25519 ecdsa rsa; do
    [[ -s "$SSH_DIR/ssh_host_${t}_key" ]] && continue
    ssh-keygen -q -t "$t" -N '' -C "quillon-test-$t" -f "$SSH_DIR/ssh_host_${t}_key"
  done
}

write_sshd_conf() {
  local port="$1" t
  {
    echo "Port $port"
    echo "ListenAddress $HOST"
    for t in ed25519 ecdsa rsa; do echo "HostKey $SSH_DIR/ssh_host_${t}_key"; done
    echo "PidFile $SSH_DIR/sshd.pid"
    echo "UsePAM yes"
    echo "PasswordAuthentication yes"
    echo "KbdInteractiveAuthentication no"
    echo "PermitRootLogin no"
    echo "AllowUsers $SSH_USER"
    echo "Subsystem sftp internal-sftp"
    echo "MaxStartups 200"
    echo "MaxSessions 64"
    echo "UseDNS no"
    echo "PrintMotd no"
    echo "X11Forwarding no"
  } >"$SSHD_CONF"
}

ssh_keys_ready() {
  local n
  n="$(ssh-keyscan -T 2 -t ed25519,ecdsa,rsa -p "$(port_of ssh)" "$HOST" 2>/dev/null | grep -c . || true)"
  [[ "$n" -ge 3 ]]
}

start_ssh() {
  ssh_files
  mkdir -p "$SSH_DIR"
  if ! is_running ssh; then
    local port
    port="$(default_port ssh)"
    ensure_host_keys
    write_sshd_conf "$port"
    echo "$port" >"$SSH_DIR/port"
    ensure_ssh_user
    as_root mkdir -p /run/sshd
    as_root /usr/sbin/sshd -t -f "$SSHD_CONF" || die "sshd rejects $SSHD_CONF"
    # Created by us, so that it stays ours when sshd (maybe as root) appends to it.
    : >>"$SSH_DIR/sshd.log"
    spawn ssh "$(runner_of ssh)" /usr/sbin/sshd -D -f "$SSHD_CONF" -E "$SSH_DIR/sshd.log"
    note "started sshd on $HOST:$port (user $SSH_USER)"
  fi
  wait_until ssh sshd "$SSH_DIR/sshd.log" ssh_keys_ready
  ssh-keyscan -T 5 -t ed25519,ecdsa,rsa -p "$(port_of ssh)" "$HOST" >"$KNOWN_HOSTS.tmp" 2>/dev/null
  mv "$KNOWN_HOSTS.tmp" "$KNOWN_HOSTS"
}

# ---------------------------------------------------------------- commands

servers_or_all() {
  if [[ $# -gt 0 ]]; then
    local s
    for s in "$@"; do default_port "$s" >/dev/null; done
    printf '%s\n' "$@"
  else
    printf '%s\n' "${ALL_SERVERS[@]}"
  fi
}

runner_of() { if [[ "$1" == ssh && $(id -u) -ne 0 ]]; then echo sudo; fi; }

with_lock() {
  mkdir -p "$SVC_DIR"
  exec 9>"$SVC_DIR/lock"
  flock 9
}

cmd_start() {
  ensure_secrets
  with_lock
  local s
  for s in $(servers_or_all "$@"); do
    case "$s" in
      mysql) start_mysql ;;
      redis | redis-auth) start_redis "$s" ;;
      ssh) start_ssh ;;
    esac
  done
}

cmd_stop() {
  [[ -d "$SVC_DIR" ]] || return 0
  with_lock
  local s
  for s in $(servers_or_all "$@"); do
    stop_tree "$s" "$(runner_of "$s")"
  done
}

# The password's name is not QUILLON_MYSQL_PASSWORD: the console takes that one over its config
# file's, so every console started from this env would use the test server's password.
cmd_env() {
  local kv
  for kv in \
    "QUILLON_SVC_DIR=$SVC_DIR" \
    "QUILLON_MYSQL_HOST=$HOST" \
    "QUILLON_MYSQL_PORT=$(port_of mysql)" \
    "QUILLON_MYSQL_USER=$MYSQL_USER" \
    "QUILLON_TEST_MYSQL_PASSWORD=$(secret MYSQL_PASSWORD)" \
    "QUILLON_MYSQL_DB=$MYSQL_DB" \
    "QUILLON_REDIS_HOST=$HOST" \
    "QUILLON_REDIS_PORT=$(port_of redis)" \
    "QUILLON_REDIS_AUTH_PORT=$(port_of redis-auth)" \
    "QUILLON_REDIS_PASSWORD=$(secret REDIS_PASSWORD)" \
    "QUILLON_SSH_HOST=$HOST" \
    "QUILLON_SSH_PORT=$(port_of ssh)" \
    "QUILLON_SSH_USER=$SSH_USER" \
    "QUILLON_SSH_PASSWORD=$(secret SSH_PASSWORD)" \
    "QUILLON_SSH_KNOWN_HOSTS=$SVC_DIR/ssh/known_hosts"; do
    printf 'export %s=%q\n' "${kv%%=*}" "${kv#*=}"
  done
}

cmd_status() {
  local s pid rc=0
  for s in "${ALL_SERVERS[@]}"; do
    if pid="$(recorded_pid "$s")"; then
      echo "$s: running (pid $pid, $HOST:$(port_of "$s"))"
    else
      echo "$s: stopped"
      rc=1
    fi
  done
  return "$rc"
}

main() {
  local cmd="${1:-}"
  shift || true
  case "$cmd" in
    start) cmd_start "$@" ;;
    stop) cmd_stop "$@" ;;
    env) ensure_secrets; cmd_env ;;
    status) cmd_status ;;
    *) echo "usage: $0 start|stop [mysql|redis|redis-auth|ssh...] | env | status" >&2; exit 2 ;;
  esac
}

main "$@"
