#!/usr/bin/env bash
# The window tests start each file fresh: in one group, a file that leaves state at the stand-in
# (tests/scripts/e2e_retry/leaves_state.mjs: an account and its rows, queued answers, an employee, a
# wallet, modes) is followed by one killed part-way on its first run (fails_once.mjs), which finds none
# of it, leaves its own and runs again finding nothing of that run (no state at the stand-in, no file in
# its home, no process left running), and is then named on the FLAKY line without failing the run; the
# last file (sees_nothing.mjs) finds the stand-in as the group started. The runner names the file that
# left queued answers.
#   tests/scripts/e2e_retry_test.sh [path/to/tavro-desktop]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
binary="${1:-$root/build/test/tavro-desktop}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

files=(tests/scripts/e2e_retry/leaves_state.mjs tests/scripts/e2e_retry/fails_once.mjs tests/scripts/e2e_retry/sees_nothing.mjs)
status=0
TAVRO_E2E_RETRY_TEST_DIR="$work" TAVRO_E2E_ARTIFACTS="$work/artifacts" TAVRO_E2E_JOBS=1 TAVRO_E2E_RECORD= \
  "$root/tests/e2e/run" "$binary" "${files[@]}" >"$work/out" 2>&1 || status=$?
[ -e "$work/fresh.json" ] || fail "the first file did not note the stand-in as it started"
[ -e "$work/first-attempt.json" ] || fail "the failing file's first run did not start"
if [ -e "$work/first-attempt-found.json" ]; then
  found=$(cat "$work/first-attempt-found.json")
  [ "$found" = "[]" ] || fail "the file after another in its group found what that one left: $found"
fi
[ -e "$work/second-attempt" ] || fail "the failing file did not run a second time"
[ -e "$work/last-file" ] || fail "the group's last file did not run"
[ "$status" -eq 0 ] || fail "the run failed ($status): a file or a retry found what an earlier run left"
grep -qxE 'e2e: FLAKY, failed once and passed on a second run: tests/scripts/e2e_retry/fails_once.mjs ?' "$work/out" \
  || fail "the FLAKY line does not name the failing file alone"
# Its retry would pass from a stand-in of its own: its first run must not fail.
if grep -q '^e2e: tests/scripts/e2e_retry/sees_nothing.mjs failed' "$work/out"; then
  fail "the group's last file found what the files before it left"
fi
for what in "chat answers" "speech-to-text replies"; do
  grep -q "^e2e: leaves_state.mjs left 1 queued $what; dropped" "$work/out" \
    || fail "the runner does not name the file that left queued $what"
done
if [ -e "$work/first-attempt.json" ]; then
  pid=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pid"])' "$work/first-attempt.json")
  if grep -qa tavro-retry-leftover "/proc/$pid/cmdline" 2>/dev/null; then
    fail "the first run's process outlived the run"
    pkill -P "$pid" 2>/dev/null || true
    kill "$pid"
  fi
fi
if [ "$failures" -ne 0 ]; then
  cat "$work/out"
  exit 1
fi
echo "e2e retry: fresh"
