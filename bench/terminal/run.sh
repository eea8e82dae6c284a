#!/usr/bin/env bash
# Web terminal and machine files benchmark, side by side in one run against OpenSSH (whose
# clients ride on one master connection, as the console keeps one connection per machine):
#   a. `cat` of a 200 MB text file through the WebSocket terminal, read as fast as the client can,
#      against `ssh -tt host cat file > /dev/null` (its login time taken off): MB/s of the file,
#      the ratio (goal >= 0.8) and the server's peak resident memory.
#   b. keystroke round trip (a key to its echo), median and p99, against the same through
#      `ssh -tt` (the terminal pushes output once per 60 ms: that sets a floor).
#   c. a 1 GB download (type=1) and upload through the file routes against `sftp get/put`: MB/s,
#      the ratio (goal >= 0.8) and the server's peak resident memory. The upload counts until
#      the file is whole on the machine (the route answers before its background copy).
#   d. 50 terminals open at once on one machine: the server's memory and threads per terminal.
#
#   bench/terminal/run.sh
#
# Everything runs on 127.0.0.1 against servers of its own (MariaDB, sshd from scripts/services.sh
# in a private state directory; the sshd account is the test account, so this needs root).
# Ports: QUILLON_BENCH_TERM_PORT (18893), QUILLON_BENCH_TERM_MYSQL_PORT (33310),
# QUILLON_BENCH_TERM_SSH_PORT (12234). QUILLON_BENCH_TERM_CAT_MB (200), QUILLON_BENCH_TERM_FILE_MB
# (1000), QUILLON_BENCH_TERM_KEYS (400), QUILLON_BENCH_TERM_MANY (50), QUILLON_BENCH_TERM_PARTS
# ("a b c d", the measurements to run; repeating a letter repeats it); QUILLON_BENCH_BUILD_DIR
# (build-release/), QUILLON_BENCH_SKIP_BUILD=1, QUILLON_BENCH_KEEP=1 keeps the temp directory.
set -euo pipefail
export LC_ALL=C

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${QUILLON_BENCH_BUILD_DIR:-$ROOT/build-release}"
BIN="$BUILD_DIR/quillon"
CLIENT="$BUILD_DIR/bench/bench_terminal"
PORT="${QUILLON_BENCH_TERM_PORT:-18893}"
MYSQL_PORT="${QUILLON_BENCH_TERM_MYSQL_PORT:-33310}"
SSH_PORT="${QUILLON_BENCH_TERM_SSH_PORT:-12234}"
CAT_MB="${QUILLON_BENCH_TERM_CAT_MB:-200}"
FILE_MB="${QUILLON_BENCH_TERM_FILE_MB:-1000}"
KEYS="${QUILLON_BENCH_TERM_KEYS:-400}"
MANY="${QUILLON_BENCH_TERM_MANY:-50}"
PARTS="${QUILLON_BENCH_TERM_PARTS:-a b c d}"
DB_NAME=quillon_bench_term
ADMIN=benchadmin

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"

bench_workdir quillon-bench-term
REMOTE="$WORK/remote"  # the machine's files (the machine is this host)
bench_on_exit() {
  [[ -n "${WATCH_PID:-}" ]] && kill "$WATCH_PID" 2>/dev/null
}

start_quillon() {
  bench_console_config "$DB_NAME" server.max-body-size=$(((FILE_MB + 64) * 1000000)) \
    server.max-body-memory=$(((FILE_MB + 256) * 1000000)) ssh.host-key-policy=strict
  bench_create_admin "$ADMIN"
  # The upload's spilled file goes into WORK, where the benchmark sees it go away.
  bench_start_console TMPDIR="$WORK"
}

on_machine() { ssh "${SSH_OPTS[@]}" "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" "$@"; }
# ssh -tt with a login of its own: a client over the master connection has no local terminal to
# take modes from and leaves the remote pty without echo; a direct one gets the same default pty
# as the console's terminal. Its login time is measured apart and taken off.
direct_tt() {
  SSHPASS="$QUILLON_SSH_PASSWORD" sshpass -e ssh -tt -p "$QUILLON_SSH_PORT" -o UserKnownHostsFile="$WORK/known_hosts" \
    -o StrictHostKeyChecking=yes -o PubkeyAuthentication=no -o PreferredAuthentications=password \
    "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" "$@"
}

prepare() {
  local answer
  bench_sign_in
  bench_add_machine bench

  mkdir -p "$REMOTE"
  chmod 0777 "$WORK" "$REMOTE"
  note "making the files on the machine (${CAT_MB} MB text, ${FILE_MB} MB data)"
  # Text of base64 lines: what a long log looks like.
  on_machine "head -c $((CAT_MB * 750000)) /dev/urandom | base64 -w 120 > $REMOTE/cat.txt"
  on_machine "head -c $((FILE_MB * 1000000)) /dev/urandom > $REMOTE/big.bin"
  head -c $((FILE_MB * 1000000)) /dev/urandom >"$WORK/upload.bin"
  answer="$(api POST "/api/machines/$MACHINE_ID/files" \
    "{\"Name\":\"bench\",\"MachineId\":$MACHINE_ID,\"Type\":1,\"Path\":\"$REMOTE\"}")"
  [[ "$(json_get code <<<"$answer")" == 200 ]] || die "saving the file entry failed: $answer"
  FILE_ID="$(api GET "/api/machines/$MACHINE_ID/files" | json_get data.list.0.id)"
}

# Peak resident memory (MiB) of the server while the command runs.
with_peak() {
  local peak_file="$WORK/peak"
  echo 0 >"$peak_file"
  ( peak=0; while :; do
      r=$(awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status" 2>/dev/null || echo 0)
      (( r > peak )) && { peak=$r; echo "$peak" >"$peak_file"; }
      sleep 0.05
    done ) &
  WATCH_PID=$!
  "$@"
  kill "$WATCH_PID" 2>/dev/null; wait "$WATCH_PID" 2>/dev/null || true
  WATCH_PID=
  PEAK_MIB="$(awk '{printf "%.0f", $1 / 1024}' "$peak_file")"
}
rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$SERVER_PID/status"; }
now() { date +%s.%N; }
rate() { awk -v b="$1" -v t0="$2" -v t1="$3" 'BEGIN {printf "%.1f", b / (t1 - t0) / 1e6}'; }
field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }

# a. throughput of cat through the terminal and through ssh -tt.
part_a() {
  "$CLIENT" throughput "$PORT" "$MACHINE_ID" "$TOKEN" "$REMOTE/cat.txt" "$SERVER_PID" >"$WORK/a.txt" \
    || die "terminal throughput failed"
  [[ "$(field invalid_utf8 "$WORK/a.txt")" == 0 ]] || die "the terminal sent text that is not UTF-8"
  local bytes ours theirs t0 t1 login
  bytes="$(on_machine "wc -c < $REMOTE/cat.txt")"
  t0="$(now)"; direct_tt true >/dev/null 2>&1; t1="$(now)"
  login="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')"
  t0="$(now)"; direct_tt cat "$REMOTE/cat.txt" >/dev/null 2>&1; t1="$(now)"
  t1="$(awk -v a="$t1" -v l="$login" 'BEGIN {printf "%.6f", a - l}')"
  # Both rates are of the file's bytes (the pty turns each line end into two).
  ours="$(awk -v b="$bytes" -v s="$(field seconds "$WORK/a.txt")" 'BEGIN {printf "%.1f", b / s / 1e6}')"
  theirs="$(rate "$bytes" "$t0" "$t1")"
  row "a. cat of ${CAT_MB} MB through the terminal vs ssh -tt" "$ours" "$theirs" MB/s 0.8
  printf '%-52s %9s MiB (before: %s MiB)\n' "   server peak RSS during the cat" "$(field rss_peak_mib "$WORK/a.txt")" \
    "$(field rss_before_mib "$WORK/a.txt")"
}

# b. keystroke round trips.
part_b() {
  "$CLIENT" latency "$PORT" "$MACHINE_ID" "$TOKEN" "$KEYS" >"$WORK/b.txt" || die "terminal latency failed"
  SSHPASS="$QUILLON_SSH_PASSWORD" "$CLIENT" ssh-latency "$KEYS" -- sshpass -e ssh -tt -p "$QUILLON_SSH_PORT" \
    -o UserKnownHostsFile="$WORK/known_hosts" -o StrictHostKeyChecking=yes -o PubkeyAuthentication=no \
    -o PreferredAuthentications=password "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" >"$WORK/b-ssh.txt" 2>"$WORK/b-ssh.err" \
    || die "ssh latency failed"
  printf '%-52s %9s ms     %9s ms\n' "b. keystroke to echo, median" "$(field median_ms "$WORK/b.txt")" "$(field median_ms "$WORK/b-ssh.txt")"
  printf '%-52s %9s ms     %9s ms\n' "   keystroke to echo, p99" "$(field p99_ms "$WORK/b.txt")" "$(field p99_ms "$WORK/b-ssh.txt")"
}

sftp_batch() { sftp "${SSH_OPTS[@]/#-p/-P}" -q -b - "$QUILLON_SSH_USER@$QUILLON_SSH_HOST" >/dev/null <<<"$1"; }

upload_whole() {
  local answer
  answer="$(curl -s -H "Authorization: $TOKEN" -F "path=$REMOTE" -F "file=@$WORK/upload.bin;filename=up.bin" \
    "http://127.0.0.1:$PORT/api/machines/$MACHINE_ID/files/$FILE_ID/upload")"
  [[ "$(json_get code <<<"$answer")" == 200 ]] || die "upload failed: $answer"
  # Whole once the copy task let go of its spilled file.
  until [[ "$(stat -c %s "$REMOTE/up.bin" 2>/dev/null || echo 0)" == "$SIZE" ]] && \
        ! ls "$WORK" | grep -q 'quillon-kept-upload'; do
    sleep 0.05
  done
}

# c. download and upload through the file routes and through sftp.
part_c() {
  local ours theirs peak t0 t1
  t0="$(now)"
  with_peak curl -s -f -o /dev/null -H "Authorization: $TOKEN" \
    "http://127.0.0.1:$PORT/api/machines/$MACHINE_ID/files/$FILE_ID/read?type=1&path=$REMOTE/big.bin"
  t1="$(now)"; peak="$PEAK_MIB"
  ours="$(rate "$SIZE" "$t0" "$t1")"
  t0="$(now)"; sftp_batch "get $REMOTE/big.bin $WORK/got.bin"; t1="$(now)"
  theirs="$(rate "$SIZE" "$t0" "$t1")"
  rm -f "$WORK/got.bin"
  row "c. download of ${FILE_MB} MB vs sftp get" "$ours" "$theirs" MB/s 0.8
  printf '%-52s %9s MiB\n' "   server peak RSS during the download" "$peak"

  rm -f "$REMOTE/up.bin" "$REMOTE/put.bin"
  t0="$(now)"; with_peak upload_whole; t1="$(now)"; peak="$PEAK_MIB"
  ours="$(rate "$SIZE" "$t0" "$t1")"
  cmp -s "$REMOTE/up.bin" "$WORK/upload.bin" || die "the uploaded file differs"
  t0="$(now)"; sftp_batch "put $WORK/upload.bin $REMOTE/put.bin"; t1="$(now)"
  theirs="$(rate "$SIZE" "$t0" "$t1")"
  row "   upload of ${FILE_MB} MB (until whole) vs sftp put" "$ours" "$theirs" MB/s 0.8
  printf '%-52s %9s MiB\n' "   server peak RSS during the upload" "$peak"
}

# d. many terminals at once.
part_d() {
  "$CLIENT" many "$PORT" "$MACHINE_ID" "$TOKEN" "$MANY" "$SERVER_PID" >"$WORK/d.txt" || die "many terminals failed"
  printf '%-52s %9s KiB per terminal (%s -> %s MiB, threads %s -> %s, %s of %s answering)\n' \
    "d. ${MANY} terminals open at once" "$(field kib_per_terminal "$WORK/d.txt")" \
    "$(field rss_before_mib "$WORK/d.txt")" "$(field rss_after_mib "$WORK/d.txt")" \
    "$(field threads_before "$WORK/d.txt")" "$(field threads_after "$WORK/d.txt")" \
    "$(field alive "$WORK/d.txt")" "$(field terminals "$WORK/d.txt")"
}

# row LABEL OURS THEIRS UNIT GOAL
row() {
  local r
  r="$(ratio "$2" "$3")"
  printf '%-52s %7s %s   %7s %s   %6s  (goal >= %s: %s)\n' "$1" "$2" "$4" "$3" "$4" "$r" "$5" "$(verdict "$r" "$5")"
}

main() {
  bash "$ROOT/scripts/install-deps.sh" >/dev/null
  bench_port_free "$PORT" QUILLON_BENCH_TERM_PORT
  bench_port_free "$MYSQL_PORT" QUILLON_BENCH_TERM_MYSQL_PORT
  bench_port_free "$SSH_PORT" QUILLON_BENCH_TERM_SSH_PORT
  bench_build quillon bench_terminal
  bench_services mysql="$MYSQL_PORT" ssh="$SSH_PORT"
  bench_schema "$DB_NAME"
  start_quillon
  bench_ssh_master
  prepare
  SIZE="$(stat -c %s "$WORK/upload.bin")"
  note "$(bench_loadavg) on $(nproc) cores; server idle at $(rss_mib) MiB"
  echo
  printf '%-52s %12s   %12s   %6s\n' "" "quillon" "OpenSSH" "ratio"
  local part
  for part in $PARTS; do
    case "$part" in
      a) part_a ;;
      b) part_b ;;
      c) part_c ;;
      d) part_d ;;
      *) die "unknown part $part (a, b, c or d)" ;;
    esac
  done
  echo
  note "$(bench_loadavg)"
  bench_log_problems
  return 0
}

main "$@"
