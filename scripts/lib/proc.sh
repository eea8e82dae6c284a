# shellcheck shell=bash
# Detached processes recorded by pid, for the scripts in this directory (sourced).
#
# A pid file holds "PID STARTTIME" so a recycled pid is never mistaken for ours, and a
# zombie counts as dead (PID 1 may be slow to reap it).

# Prints the start time of a live, non-zombie process; fails otherwise.
proc_starttime() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  # Fields after the command name (which may hold spaces): state is 3rd, starttime 22nd.
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  [[ "$1" != Z && "$1" != X ]] || return 1
  echo "${20}"
}

# Prints the pid recorded in FILE if that process still runs.
pidfile_pid() {
  local pid start now
  [[ -s "$1" ]] || return 1
  read -r pid start <"$1" || return 1
  now="$(proc_starttime "$pid")" || return 1
  [[ "$now" == "$start" ]] || return 1
  echo "$pid"
}

# spawn_detached PIDFILE LOG RUNNER CMD...
# Starts CMD in a session of its own, stdio on LOG, no other inherited fds, and waits until
# PIDFILE names it. RUNNER is "sudo" or empty; it must be a plain command, because a shell
# function run in the background would leave a subshell of the caller behind. The fds are
# closed before RUNNER runs: sudo stays alive as the parent and would keep them (and any
# lock among them) open for the life of the server.
spawn_detached() {
  local pidfile="$1" log="$2" runner="$3"
  shift 3
  local -a pre=()
  [[ -n "$runner" ]] && pre=("$runner")
  rm -f "$pidfile"
  (
    close_inherited_fds
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec "${pre[@]}" setsid bash -c 'echo "$$ $(cut -d" " -f22 /proc/$$/stat)" >"$1"; shift; exec "$@"' \
      spawn "$pidfile" "$@"
  ) </dev/null >>"$log" 2>&1 &
  local i
  for ((i = 0; i < 50; i++)); do
    [[ -s "$pidfile" ]] && return 0
    sleep 0.1
  done
  echo "could not start $1; see $log" >&2
  return 1
}

close_inherited_fds() {
  local fd n
  for fd in /proc/"$BASHPID"/fd/*; do
    n="${fd##*/}"
    if [[ "$n" =~ ^[0-9]+$ ]] && ((n > 2)); then eval "exec $n>&-" 2>/dev/null || true; fi
  done
}

proc_descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    proc_descendants "$child"
  done
}

proc_alive_any() {
  local p
  for p in "$@"; do
    proc_starttime "$p" >/dev/null && return 0
  done
  return 1
}

# stop_pidfile PIDFILE [RUNNER]
# Stops the recorded process and everything below it: TERM, up to 10 s, then KILL. The
# tree is collected first because children may run in sessions of their own (sshd) and
# outlive their parent. Prints the pid it stopped; silent when nothing ran.
stop_pidfile() {
  local pidfile="$1" runner="${2:-}" pid i
  local -a pids
  pid="$(pidfile_pid "$pidfile")" || { rm -f "$pidfile"; return 0; }
  mapfile -t pids < <(echo "$pid"; proc_descendants "$pid")
  $runner kill -TERM "${pids[@]}" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    proc_alive_any "${pids[@]}" || break
    sleep 0.1
  done
  if proc_alive_any "${pids[@]}"; then
    $runner kill -KILL "${pids[@]}" 2>/dev/null || true
  fi
  rm -f "$pidfile"
  echo "$pid"
}

# wait_for SECONDS COMMAND...: retries COMMAND every 0.1 s.
wait_for() {
  local secs="$1" i
  shift
  for ((i = 0; i < secs * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# True when a TCP socket holds PORT: a server of someone else's would otherwise answer our
# readiness checks, and a connection using it as its local port makes our bind fail.
port_in_use() {
  [[ -n "$(ss -Htan exclude time-wait "sport = :$1" 2>/dev/null)" ]]
}
