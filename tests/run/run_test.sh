#!/usr/bin/env bash
# The README's run command as a new user meets it: scripts/run.sh on a new state directory,
# again on the same one (database reused), and after a first run that failed half-way; each
# time the console must be ready, serve its pages and let the printed administrator sign in,
# and `scripts/run.sh stop` must leave nothing running.
#   tests/run/run_test.sh [BUILD_DIR]    (default build/; run by scripts/test.sh)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${1:-${QUILLON_BUILD_DIR:-$ROOT/build}}"
WORK="$(mktemp -d /tmp/quillon-run-test.XXXXXX)"
BLOCKER_PID=""

fail() {
  echo "run-test: FAIL: $*" >&2
  exit 1
}
note() { echo "run-test: $*"; }

cleanup() {
  local d
  [[ -n "$BLOCKER_PID" ]] && kill "$BLOCKER_PID" 2>/dev/null || true
  for d in "$WORK"/state-*; do
    [[ -d "$d" ]] && QUILLON_RUN_DIR="$d" bash "$ROOT/scripts/run.sh" stop >/dev/null 2>&1 || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# run_console STATE PORT MYSQL_PORT: scripts/run.sh as a user runs it; output in $WORK/out.
run_console() {
  QUILLON_RUN_DIR="$1" QUILLON_PORT="$2" QUILLON_RUN_MYSQL_PORT="$3" QUILLON_RUN_CAPTCHA=0 \
    QUILLON_BUILD_DIR="$BUILD_DIR" bash "$ROOT/scripts/run.sh" >"$WORK/out" 2>&1
}

show_out() { sed 's/^/    | /' "$WORK/out" >&2; }

http_code() { curl -s -o "$WORK/body" -m 5 -w '%{http_code}' "$@"; }

# check_console PORT PASSWORD: ready, pages and one asset served, the administrator signs in.
check_console() {
  local port="$1" password="$2" base="http://127.0.0.1:$1" code asset token
  [[ "$(http_code "$base/readyz")" == 200 ]] || fail "GET /readyz on port $port: $(cat "$WORK/body")"
  [[ "$(http_code "$base/")" == 200 ]] || fail "GET / answered $(cat "$WORK/body")"
  asset="$(grep -oE '/assets/[A-Za-z0-9._-]+\.js' "$WORK/body" | head -n 1)"
  [[ -n "$asset" ]] || fail "the page at / names no script under /assets"
  [[ "$(http_code "$base$asset")" == 200 && -s "$WORK/body" ]] || fail "GET $asset did not answer with the script"
  code="$(http_code -H 'Content-Type: application/json' \
    --data "$(python3 -c 'import json, sys; print(json.dumps({"username": "admin", "password": sys.argv[1]}))' "$password")" \
    "$base/api/sys/accounts/login")"
  [[ "$code" == 200 ]] || fail "sign-in answered HTTP $code"
  token="$(python3 -c 'import json, sys; d = json.load(sys.stdin); print(d["data"]["token"] if d.get("code") == 200 else "")' \
    <"$WORK/body" 2>/dev/null || true)"
  [[ -n "$token" ]] || fail "the printed administrator password does not sign in: $(cat "$WORK/body")"
  # The printed password is a first one, replaced before anything else; the same token then goes
  # on, and later checks sign in with the new password.
  if python3 -c 'import json, sys; sys.exit(0 if json.load(sys.stdin)["data"].get("mustChangePassword") else 1)' <"$WORK/body"; then
    code="$(http_code -H 'Content-Type: application/json' -H "Authorization: $token" \
      --data "$(python3 -c 'import json, sys; print(json.dumps({"oldPassword": sys.argv[1], "newPassword": "new-" + sys.argv[1]}))' "$password")" \
      "$base/api/sys/accounts/change-password")"
    [[ "$code" == 200 ]] && grep -q '"code":200' "$WORK/body" || fail "the first password could not be changed: $(cat "$WORK/body")"
    declare -g password="new-$password"
  fi
  [[ "$(http_code -H "Authorization: $token" "$base/api/sys/accounts?pageNum=1&pageSize=10")" == 200 ]] \
    && grep -q '"code":200' "$WORK/body" || fail "the administrator's token does not list accounts: $(cat "$WORK/body")"
}

# nothing_left STATE PORT MYSQL_PORT: no process of that state directory, both ports free.
nothing_left() {
  local state="$1" p
  sleep 0.2
  if pgrep -f -- "$state" >/dev/null; then
    ps -o pid,args -p "$(pgrep -d, -f -- "$state")" >&2 || true
    fail "processes of $state are still running"
  fi
  for p in "$2" "$3"; do
    [[ -z "$(ss -Htln "sport = :$p")" ]] || fail "port $p is still listened on"
  done
}

# 1. A new clone's first run, then the second run on the same state.
state="$WORK/state-new"
port="$(free_port)"
mysql_port="$(free_port)"
note "first run on a new state directory (port $port, database port $mysql_port)"
run_console "$state" "$port" "$mysql_port" || { show_out; fail "scripts/run.sh failed on a new state directory"; }
password="$(sed -n 's/^password: //p' "$WORK/out")"
[[ -n "$password" ]] || { show_out; fail "the first run printed no administrator password"; }
grep -q "http://localhost:$port/" "$WORK/out" || { show_out; fail "the first run did not print the console's address"; }
check_console "$port" "$password"

note "second run on the same state directory"
run_console "$state" "$port" "$mysql_port" || { show_out; fail "scripts/run.sh failed on its second run"; }
if grep -qE 'creating database|^password: ' "$WORK/out"; then show_out; fail "the second run did not reuse the database and account"; fi
check_console "$port" "$password"

QUILLON_RUN_DIR="$state" bash "$ROOT/scripts/run.sh" stop >"$WORK/out" 2>&1 || { show_out; fail "scripts/run.sh stop failed"; }
nothing_left "$state" "$port" "$mysql_port"

# 2. A first run that fails half-way (the console's port taken; an empty config.yml as an older
# run could leave) stops what it started and names the variable; the next run succeeds.
state="$WORK/state-failed"
mkdir -p "$state"
: >"$state/config.yml"
port="$(free_port)"
mysql_port="$(free_port)"
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(600)' "$port" &
BLOCKER_PID=$!
wait_listening() { local i; for ((i = 0; i < 50; i++)); do [[ -n "$(ss -Htln "sport = :$1")" ]] && return 0; sleep 0.1; done; return 1; }
wait_listening "$port" || fail "the test's own listener did not start"
note "a first run whose port is taken (port $port)"
if run_console "$state" "$port" "$mysql_port"; then show_out; fail "scripts/run.sh succeeded although port $port is taken"; fi
grep -q "port $port is taken.*QUILLON_PORT" "$WORK/out" || { show_out; fail "the failure does not say which port is taken and how to move it"; }
kill "$BLOCKER_PID"
wait "$BLOCKER_PID" 2>/dev/null || true
BLOCKER_PID=""
nothing_left "$state" "$port" "$mysql_port"
[[ -s "$state/config.yml" ]] || fail "the failed run left an empty config.yml"

port="$(free_port)"
note "the next run, on another port (port $port)"
run_console "$state" "$port" "$mysql_port" || { show_out; fail "scripts/run.sh failed after a failed first run"; }
password="$(sed -n 's/^password: //p' "$WORK/out")"
[[ -n "$password" ]] || { show_out; fail "the run after the failed one printed no administrator password"; }
check_console "$port" "$password"
QUILLON_RUN_DIR="$state" bash "$ROOT/scripts/run.sh" stop >"$WORK/out" 2>&1 || { show_out; fail "scripts/run.sh stop failed"; }
nothing_left "$state" "$port" "$mysql_port"

note "ok"
