#!/usr/bin/env bash
# The window tests' two ways of unwinding allocation stacks (tests/e2e/run): a file marked
# "// e2e-unwind: deep" gets the DWARF unwinding and lsan.supp alone, its retry too; any other file
# follows frame pointers with lsan-shallow.supp's lines added.
#   tests/scripts/e2e_unwind_test.sh [path/to/tavro-desktop]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
binary="${1:-$root/build/test/tavro-desktop}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

supp="$root/tests/sanitizers/lsan.supp"
status=0
ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$supp:print_suppressions=0" \
  TAVRO_E2E_UNWIND_TEST_DIR="$work" TAVRO_E2E_ARTIFACTS="$work/artifacts" TAVRO_E2E_JOBS=1 TAVRO_E2E_RECORD= \
  "$root/tests/e2e/run" "$binary" tests/scripts/e2e_unwind/deep.mjs tests/scripts/e2e_unwind/shallow.mjs >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the run failed ($status)"

# The last value of an option is the one the sanitizer takes.
option() { python3 -c 'import json, sys
options = json.load(open(sys.argv[1]))[sys.argv[2]] or ""
values = [part.split("=", 1)[1] for part in options.split(":") if part.startswith(sys.argv[3] + "=")]
print(values[-1] if values else "")' "$work/$1.json" "$2" "$3"; }
for run in deep deep-retry shallow; do
  [ -e "$work/$run.json" ] || { fail "no options recorded for $run"; continue; }
  want_unwind=0 want_supp="$supp"
  if [ "$run" = shallow ]; then want_unwind=1 want_supp=""; fi
  [ "$(option "$run" asan fast_unwind_on_malloc)" = "$want_unwind" ] || fail "$run: fast_unwind_on_malloc is not $want_unwind"
  [ "$(option "$run" asan detect_leaks)" = 1 ] || fail "$run: the leak check is off"
  got_supp="$(option "$run" lsan suppressions)"
  if [ -n "$want_supp" ]; then
    [ "$got_supp" = "$want_supp" ] || fail "$run: suppressions are $got_supp, not lsan.supp alone"
  else
    # lsan.supp's lines and lsan-shallow.supp's.
    python3 -c 'import json, sys
lines = json.load(open(sys.argv[1]))["lines"]
sys.exit(0 if "leak:libgtk-3.so" in lines and "leak:g_malloc" in lines else 1)' "$work/$run.json" \
      || fail "$run: the suppressions ($got_supp) are not lsan.supp with lsan-shallow.supp's lines"
  fi
done
if [ "$failures" -ne 0 ]; then
  cat "$work/out"
  exit 1
fi
echo "e2e unwind: deep where marked"
