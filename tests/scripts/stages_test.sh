#!/usr/bin/env bash
# make test's lanes: a failed background stage fails the run, a failed run leaves nothing of the background
# lane running, the lane runs at the lowest priority, and a stage's CPU time is its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
marker="tavro-stages-test-$$"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run NAME BODY: runs BODY as make test's script would, with the stages sourced and set -e on.
run() {
  local name=$1 body=$2
  cat >"$work/$name.sh" <<SCRIPT
set -euo pipefail
stage_log="$work/$name.log"
: >"\$stage_log"
source "$root/scripts/stages.sh"
trap stop_background EXIT
burn() { python3 -c 'import time
end, limit = time.process_time() + 1.5, time.monotonic() + 60
while time.process_time() < end and time.monotonic() < limit: pass'; }
$body
SCRIPT
  bash "$work/$name.sh" >"$work/$name.out" 2>&1
}

# A background stage that fails fails the run once the foreground is done, and the foreground still ran.
lane() { stage checks false; }
if run bg_fails "$(declare -f lane); start_background lane; stage tests true; finish_background; echo reached-end"; then
  fail "a failed background stage let the run pass"
fi
grep -q $'^tests\t' "$work/bg_fails.log" || fail "the foreground stage did not run beside a failed background one"
! grep -q reached-end "$work/bg_fails.out" || fail "the run went on after the background lane failed"

# A failed foreground stage ends the background lane and what it started.
lane() { stage long sleep 300; }
if run fg_fails "$(declare -f lane | sed "s/sleep 300/bash -c 'exec -a $marker sleep 300'/"); start_background lane; sleep 0.5; stage tests false"; then
  fail "a failed foreground stage let the run pass"
fi
sleep 0.5
if pgrep -f "$marker" >/dev/null; then
  fail "the background lane outlived the run"
  pkill -f "$marker" || true
fi

# The lane's stages run in the idle scheduling class and are logged as background ones; a stage's CPU time does
# not take in the background lane that ended (and was reaped) while it ran. `burn` spends CPU time, not wall
# time, so a loaded machine still gives it its second.
lane() { stage niceness sh -c 'echo "niceness $(nice) $(chrt -p $$)"'; stage busy burn; }
run lanes "$(declare -f lane); start_background lane; stage waiting sleep 3; stage working burn; finish_background" \
  || fail "the lanes run failed: $(cat "$work/lanes.out")"
grep -q '^\[background\] niceness 19 .*SCHED_IDLE' "$work/lanes.out" || fail "the background lane did not run idle at niceness 19: $(cat "$work/lanes.out")"
awk -F'\t' '$1 == "busy" && $4 == "background" { ok = 1 } END { exit !ok }' "$work/lanes.log" \
  || fail "a background stage was not logged as one: $(cat "$work/lanes.log")"
awk -F'\t' '$1 == "waiting" && $3 == 0 && $4 == "" { ok = 1 } END { exit !ok }' "$work/lanes.log" \
  || fail "a sleeping stage was charged the background lane's CPU time: $(cat "$work/lanes.log")"
awk -F'\t' '$1 == "working" && $3 >= 1 { ok = 1 } END { exit !ok }' "$work/lanes.log" \
  || fail "a busy stage's CPU time was not recorded: $(cat "$work/lanes.log")"

# A window bench of the lane waits for the foreground's window stages to end; outside make test it does not wait.
lane() { stage bench wait_for_windows; echo lane-went-on; }
run windows "export TAVRO_WINDOWS_DONE='$work/windows-done'; $(declare -f lane); start_background lane; stage tests sleep 2; echo windows-over; windows_done; finish_background" \
  || fail "the windows run failed: $(cat "$work/windows.out")"
order=$(grep -o -E 'windows-over|lane-went-on' "$work/windows.out" | tr '\n' ' ')
[ "$order" = "windows-over lane-went-on " ] || fail "the lane's window bench did not wait for the window stages: $order"
run no_windows "unset TAVRO_WINDOWS_DONE; timeout 10 bash -c 'source \"\$0\"; wait_for_windows' '$root/scripts/stages.sh' && echo went-on" \
  || fail "outside make test the wait did not return: $(cat "$work/no_windows.out")"

# make test's own lane (scripts/test) with its commands stubbed: the lint and the fuzz stage run while the window
# tests do, and only the bench smoke's window part waits for them. The stubbed smoke waits unless told it runs
# its native part alone, as the real one does.
fake="$work/fake-root"
mkdir -p "$fake/scripts" "$fake/bin"
for name in lint fuzz; do printf '#!/usr/bin/env bash\necho ran-%s\n' "$name" >"$fake/scripts/$name"; done
cat >"$fake/scripts/bench-smoke" <<STUB
#!/usr/bin/env bash
source "$root/scripts/stages.sh"
[ "\$1 \$2" = "--part native" ] || wait_for_windows
echo "ran-smoke \$*"
STUB
printf '#!/usr/bin/env bash\necho ran-cmake\n' >"$fake/bin/cmake"
chmod +x "$fake/scripts/"* "$fake/bin/cmake"
own_lane=$(sed -n '/^checks_and_fuzzing() {/,/^}/p' "$root/scripts/test")
[ -n "$own_lane" ] || fail "scripts/test has no checks_and_fuzzing lane"
run own_lane "cd '$fake'; export PATH='$fake/bin':\$PATH TAVRO_WINDOWS_DONE='$work/own-windows-done' build_dir=build jobs=1
$own_lane
start_background checks_and_fuzzing; stage tests sleep 3; echo windows-over; windows_done; finish_background" \
  || fail "the own lane's run failed: $(cat "$work/own_lane.out")"
order=$(grep -o -E 'ran-lint|ran-fuzz|windows-over' "$work/own_lane.out" | tr '\n' ' ')
[ "$order" = "ran-lint ran-fuzz windows-over " ] || fail "the lint and the fuzz waited for the window tests: $order"
grep -q 'ran-smoke --part windows' "$work/own_lane.out" || fail "the lane ran no window part of the bench smoke: $(cat "$work/own_lane.out")"

[ "$failures" -eq 0 ] && echo "stages: all cases passed"
[ "$failures" -eq 0 ]
