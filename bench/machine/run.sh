#!/usr/bin/env bash
# Machine benchmark, side by side in one run, both sides reusing one SSH connection:
#   1. GET /api/machines/:id/scripts/:sid/run of a script `echo ok` (signed in, keep-alive, wrk)
#      against `ssh -o ControlMaster=auto -o ControlPath=... host echo ok` over an OpenSSH master
#      connection, at 1 and at 16 concurrent callers: requests per second and the ratio
#      (goal >= 1.0: the console keeps its connection open as the master does and starts no
#      process per command).
#   2. 16 concurrent Runs of a 10 MB output (`head -c 10000000 /dev/zero`) over the console's
#      shared connection (bench_machine, the SSH layer itself) against 16 concurrent ssh clients
#      over the master: MB/s and the ratio (goal >= 0.8).
#
#   bench/machine/run.sh
#
# Everything runs on 127.0.0.1 against servers of its own (MariaDB, sshd from scripts/services.sh
# in a private state directory; the sshd account is the test account, so this needs root or sudo).
# Ports: QUILLON_BENCH_MACHINE_PORT (18891), QUILLON_BENCH_MACHINE_MYSQL_PORT (33308),
# QUILLON_BENCH_MACHINE_SSH_PORT (12232). QUILLON_BENCH_DURATION (10, seconds per measurement),
# QUILLON_BENCH_BUILD_DIR (build-release/, a Release tree with the benchmarks),
# QUILLON_BENCH_SKIP_BUILD=1 uses the binaries there as they are, QUILLON_BENCH_KEEP=1 keeps the
# temp directory (logs, wrk and benchmark output).
set -euo pipefail
export LC_ALL=C  # a decimal point in $EPOCHREALTIME and in awk's numbers

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$ROOT/bench/machine"
BUILD_DIR="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build-release}"
BIN="$BUILD_DIR/quillon"
BENCH_BIN="$BUILD_DIR/bench/bench_machine"
PORT="${QUILLON_BENCH_MACHINE_PORT:-18891}"
MYSQL_PORT="${QUILLON_BENCH_MACHINE_MYSQL_PORT:-33308}"
SSH_PORT="${QUILLON_BENCH_MACHINE_SSH_PORT:-12232}"
DURATION="${QUILLON_BENCH_DURATION:-10}"
DB_NAME=quillon_bench_machine
ADMIN=benchadmin
BIG=10000000

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

[[ "$DURATION" =~ ^[0-9]+$ && "$DURATION" -gt 0 ]] || die "QUILLON_BENCH_DURATION is a whole number of seconds"

bench_workdir quillon-bench-machine

# Signs in, registers the bench sshd and a script `echo ok`; sets TOKEN and RUN_PATH.
prepare_console() {
  local answer
  bench_sign_in
  bench_add_machine bench
  answer="$(api POST "/api/machines/$MACHINE_ID/scripts" \
    "{\"Name\":\"ok\",\"MachineId\":$MACHINE_ID,\"Type\":1,\"Description\":\"bench\",\"Script\":\"echo ok\"}")"
  [[ "$(json_get code <<<"$answer")" == 200 ]] || die "saving the script failed: $answer"
  SCRIPT_ID="$(api GET "/api/machines/$MACHINE_ID/scripts" | json_get data.list.0.id)"
  RUN_PATH="/api/machines/$MACHINE_ID/scripts/$SCRIPT_ID/run"
  answer="$(api GET "$RUN_PATH")"
  [[ "$answer" == '{"code":200,"msg":"success","data":"ok\n"}' ]] || die "unexpected run answer: $answer"
}

# ------------------------------------------------------------------------------------ OpenSSH

# ssh_loop FILE COMMAND: runs the command over the master for DURATION seconds, writes the count.
ssh_loop() {
  local file="$1" cmd="$2" n=0 end now
  end=$(awk -v t="$EPOCHREALTIME" -v d="$DURATION" 'BEGIN {printf "%.6f", t + d}')
  while :; do
    now="$EPOCHREALTIME"
    [[ "${now/./}" -ge "${end/./}" ]] && break
    if [[ "$cmd" == "echo ok" ]]; then
      [[ "$(ssh "${SSH_OPTS[@]}" "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" "$cmd")" == ok ]] || { echo fail >"$file"; return; }
    else
      ssh "${SSH_OPTS[@]}" "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" "$cmd" >/dev/null || { echo fail >"$file"; return; }
    fi
    n=$((n + 1))
  done
  echo "$n" >"$file"
}

# ssh_rate CALLERS COMMAND: commands per second over the master with that many callers at once.
ssh_rate() {
  local callers="$1" cmd="$2" i total=0 c
  for ((i = 0; i < callers; i++)); do ssh_loop "$WORK/count.$i" "$cmd" & done
  wait
  for ((i = 0; i < callers; i++)); do
    c="$(<"$WORK/count.$i")"
    [[ "$c" =~ ^[0-9]+$ ]] || die "an ssh client over the master failed"
    total=$((total + c))
  done
  rm -f "$WORK"/count.*
  awk -v n="$total" -v d="$DURATION" 'BEGIN {printf "%.1f", n / d}'
}

# ------------------------------------------------------------------------------------ console

# http_rate CALLERS: wrk's requests per second of the run route; every answer is checked.
http_rate() {
  local callers="$1" threads=$(( $1 < 2 ? 1 : 2 )) out="$WORK/wrk-$1.txt"
  wrk -t "$threads" -c "$callers" -d "${DURATION}s" -s "$HERE/check_ok.lua" -H "Authorization: $TOKEN" \
    "http://127.0.0.1:$PORT$RUN_PATH" >"$out"
  grep -q '^answers: .* bad=0$' "$out" || { cat "$out" >&2; die "some answers were not {code 200, data \"ok\\n\"}"; }
  bench_wrk_rate "$out"
}

main() {
  bash "$ROOT/scripts/install-deps.sh"
  bench_port_free "$PORT" QUILLON_BENCH_MACHINE_PORT
  bench_port_free "$MYSQL_PORT" QUILLON_BENCH_MACHINE_MYSQL_PORT
  bench_port_free "$SSH_PORT" QUILLON_BENCH_MACHINE_SSH_PORT
  bench_build quillon bench_machine
  bench_services mysql="$MYSQL_PORT" ssh="$SSH_PORT"
  bench_schema "$DB_NAME"
  bench_console_config "$DB_NAME" ssh.host-key-policy=strict
  bench_create_admin "$ADMIN"
  bench_start_console
  prepare_console
  bench_ssh_master
  note "$(bench_loadavg) on $(nproc) cores; ${DURATION}s per measurement"

  local h1 h16 s1 s16
  h1="$(http_rate 1)"
  s1="$(ssh_rate 1 "echo ok")"
  h16="$(http_rate 16)"
  s16="$(ssh_rate 16 "echo ok")"

  "$BENCH_BIN" --benchmark_format=json --benchmark_min_time="$DURATION" \
    --benchmark_filter='BM_Run10MB' >"$WORK/bench_machine.json" 2>"$WORK/bench_machine.err" \
    || { cat "$WORK/bench_machine.err" >&2; die "bench_machine failed"; }
  local ours theirs
  ours="$(python3 -c '
import json, sys
b = [x for x in json.load(open(sys.argv[1]))["benchmarks"] if x["name"].startswith("BM_Run10MB")]
if not b or b[0].get("error_occurred"): sys.exit("no result")
print("%.1f" % (b[0]["bytes_per_second"] / 1e6))' "$WORK/bench_machine.json")" || die "bench_machine gave no result"
  local runs
  runs="$(ssh_rate 16 "head -c $BIG /dev/zero")"
  theirs="$(awk -v r="$runs" -v b="$BIG" 'BEGIN {printf "%.1f", r * b / 1e6}')"
  note "$(bench_loadavg)"

  echo
  printf '%-58s %10s   %10s   %6s\n' "" "quillon" "OpenSSH" "ratio"
  printf '%-58s %8s/s   %8s/s   %6s  (goal >= 1.0: %s)\n' "script run echo ok over HTTP vs ssh via master, 1 caller" \
    "$h1" "$s1" "$(ratio "$h1" "$s1")" "$(verdict "$(ratio "$h1" "$s1")" 1.0)"
  printf '%-58s %8s/s   %8s/s   %6s  (goal >= 1.0: %s)\n' "script run echo ok over HTTP vs ssh via master, 16 callers" \
    "$h16" "$s16" "$(ratio "$h16" "$s16")" "$(verdict "$(ratio "$h16" "$s16")" 1.0)"
  printf '%-58s %6s MB/s   %6s MB/s   %6s  (goal >= 0.8: %s)\n' "16 concurrent Runs of 10 MB vs 16 ssh via master" \
    "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$(verdict "$(ratio "$ours" "$theirs")" 0.8)"
  bench_log_problems
  return 0
}

main "$@"
