#!/usr/bin/env bash
# The window tests' retry starts fresh: a file killed part-way on its first run (tests/scripts/e2e_retry)
# runs again and finds nothing of that run (no request at the stand-in, no file in its home, no process
# left running), and is then named on the FLAKY line without failing the run.
#   tests/scripts/e2e_retry_test.sh [path/to/tavro-desktop]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
binary="${1:-$root/build/test/tavro-desktop}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

status=0
TAVRO_E2E_RETRY_TEST_DIR="$work" TAVRO_E2E_ARTIFACTS="$work/artifacts" TAVRO_E2E_JOBS=1 \
  "$root/tests/e2e/run" "$binary" tests/scripts/e2e_retry/fails_once.mjs >"$work/out" 2>&1 || status=$?
[ -e "$work/first-attempt.json" ] || fail "the file's first run did not start"
[ -e "$work/second-attempt" ] || fail "the file did not run a second time"
[ "$status" -eq 0 ] || fail "the run failed ($status): the second run found what the first left"
grep -q '^e2e: FLAKY, failed once and passed on a second run: tests/scripts/e2e_retry/fails_once.mjs' "$work/out" \
  || fail "the file is not named on the FLAKY line"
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
