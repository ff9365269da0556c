#!/usr/bin/env bash
# The recap at the end of a grouped window-test run that failed (tests/e2e/failure_recap.py), over real node
# output: it names the file that failed twice with its second run's error, leaves out a file that passed on
# its second run, stack frames and other files' output, and stays short.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$work/case.test.mjs" <<'JS'
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
describe('a case', () => {
  it('passes', () => {});
  it('checks the stored model', () => {
    if (process.env.OUTCOME === 'pass') return;
    assert.equal('org/private-1', 'org/private-2', `the ${process.env.OUTCOME} run's model`);
  });
});
JS
node_run() { OUTCOME=$1 node --test --test-reporter=spec "$work/case.test.mjs" 2>&1 || true; }
{
  echo "== e2e group 1 of 2: tests/e2e/twice.test.mjs tests/e2e/once.test.mjs (exit 1)"
  node_run first
  echo "e2e: tests/e2e/twice.test.mjs failed; running it once more, from a fresh stand-in and home"
  node_run second
  echo "e2e: tests/e2e/twice.test.mjs took 4 s"
  echo "e2e: tests/e2e/twice.test.mjs took 9 s"
  node_run flaky
  echo "e2e: tests/e2e/once.test.mjs failed; running it once more, from a fresh stand-in and home"
  node_run pass
  echo "e2e: tests/e2e/once.test.mjs took 2 s"
  echo "e2e: tests/e2e/once.test.mjs took 5 s"
} >"$work/group0.log"
{
  echo "== e2e group 2 of 2: tests/e2e/fine.test.mjs (exit 0)"
  node_run pass
  echo "e2e: tests/e2e/fine.test.mjs took 3 s"
} >"$work/group1.log"
echo tests/e2e/once.test.mjs >"$work/flaky"

python3 "$root/tests/e2e/failure_recap.py" "$work/flaky" "$work/group0.log" "$work/group1.log" >"$work/recap"
recap=$(cat "$work/recap")
[ "$(head -n 1 "$work/recap")" = "e2e: what failed, again:" ] || fail "the recap has no heading: $recap"
grep -qx "e2e: tests/e2e/twice.test.mjs" "$work/recap" || fail "the file that failed twice is not named: $recap"
grep -q "the second run's model" "$work/recap" || fail "its second run's error is not there: $recap"
grep -q "checks the stored model" "$work/recap" || fail "the failing test is not named: $recap"
! grep -q "the first run's model" "$work/recap" || fail "its first run's error was kept: $recap"
! grep -q "once.test.mjs\|flaky run" "$work/recap" || fail "a file that passed on its second run is there: $recap"
! grep -q "fine.test.mjs" "$work/recap" || fail "a file that passed is there: $recap"
! grep -qE "^\s+(at |operator: |actual: )" "$work/recap" || fail "stack frames or error fields are there: $recap"
[ "$(wc -l <"$work/recap")" -le 12 ] || fail "the recap of one failed test is long: $recap"
: >"$work/none"
[ -z "$(python3 "$root/tests/e2e/failure_recap.py" "$work/flaky" "$work/group1.log")" ] || fail "a run with no failure has a recap"

[ "$failures" -eq 0 ] && echo "e2e recap: all cases passed"
[ "$failures" -eq 0 ]
