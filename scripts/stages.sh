# shellcheck shell=bash
# Stages of `make test`, sourced by scripts/test. Each stage's wall and CPU time go to $stage_log as
# "stage<TAB>seconds<TAB>CPU seconds<TAB>lane" lines; the lane is empty, or "background" for the stages
# that run beside the others (scripts/build-budget ci reads them).
#   stage NAME COMMAND...          runs the command and records its times
#   start_background FUNCTION      runs FUNCTION's stages beside the caller's, at the lowest priority
#   finish_background              waits for them; fails when one of them failed
#   stop_background                ends them and everything they started (at exit)
#   windows_done / wait_for_windows  the foreground's window stages are over / waits for that (in the lane)

ticks_per_second=$(getconf CLK_TCK)
background_pid=

# The CPU time of process PID's finished children, in clock ticks (/proc/PID/stat's cutime and cstime).
child_ticks() {
  local stat
  read -r stat <"/proc/$1/stat"
  # shellcheck disable=SC2086
  set -- ${stat##*) }
  echo $((${14} + ${15}))
}

# The stage runs in a subshell of its own, which starts with no children's time: a background lane that
# ends and is reaped during a stage is not counted in it.
stage() {
  local name=$1 began=$SECONDS
  shift
  (
    # Taken here: inside $(...) BASHPID names that subshell.
    local me=$BASHPID
    "$@"
    printf '%s\t%s\t%s\t%s\n' "$name" $((SECONDS - began)) $(($(child_ticks "$me") / ticks_per_second)) \
      "${TAVRO_STAGE_LANE:-}" >>"$stage_log"
  )
}

# The stages that spend most of their time waiting (the unit tests on their child processes, the window
# on its web process) leave a core idle; CPU-bound stages that share nothing with them fill it. Those run
# at the idle scheduling class and the lowest I/O priority, so the waiting stages' timing barely moves,
# and their output streams with a prefix.
start_background() {
  {
    (
      # SCHED_IDLE: a core only when nothing else wants it (niced as well where that is refused).
      chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || true
      renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
      ionice -c 3 -p "$BASHPID" >/dev/null 2>&1 || true
      export TAVRO_STAGE_LANE=background
      "$@"
    ) 2>&1 | sed -u 's/^/[background] /'
  } &
  background_pid=$!
}

finish_background() {
  [ -n "$background_pid" ] || return 0
  local pid=$background_pid status=0
  background_pid=
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || echo "test: a background stage failed ($status)"
  return "$status"
}

# The window stages own the display and the cores while they run. A window bench in the background lane
# waits for them: in the idle class beside them its app gets next to no CPU on 2 cores, and its waits for
# the page run out. The foreground calls `windows_done` once its window stages have ended; the lane's
# `wait_for_windows` returns then, or at once outside `make test` (no TAVRO_WINDOWS_DONE).
windows_done() {
  [ -z "${TAVRO_WINDOWS_DONE:-}" ] || : >"$TAVRO_WINDOWS_DONE"
}

wait_for_windows() {
  [ -n "${TAVRO_WINDOWS_DONE:-}" ] || return 0
  while [ ! -e "$TAVRO_WINDOWS_DONE" ]; do sleep 1; done
}

# Each process is stopped before its children are listed, so none starts another while the tree is taken.
tree_of() {
  local child
  kill -STOP "$1" 2>/dev/null || return 0
  echo "$1"
  for child in $(pgrep -P "$1"); do tree_of "$child"; done
}

stop_background() {
  [ -n "$background_pid" ] || return 0
  local pids
  pids=$(tree_of "$background_pid")
  # shellcheck disable=SC2086
  [ -z "$pids" ] || { kill -TERM $pids 2>/dev/null; kill -CONT $pids 2>/dev/null; } || true
  background_pid=
}
