#!/usr/bin/env bash
# The window tests' shared symbolizer (symbolizer_relay.py and its client, llvm-symbolizer-relay):
# a real sanitized program that leaks reports the same stacks through it as through llvm-symbolizer
# itself, a suppression by function name still matches, processes one after another share one
# symbolizer, and a client whose relay is missing or fails answers through a symbolizer of its own.
#   tests/sanitizers/symbolizer_relay_test.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
relay_pid=""
stop_relay() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  relay_pid=""
}
trap 'stop_relay; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
symbolizer="$(command -v llvm-symbolizer)"
client="$root/tests/sanitizers/llvm-symbolizer-relay"

cat >"$work/leaky.c" <<'C'
#include <stdlib.h>
#include <string.h>
__attribute__((noinline)) static void *kept_by_a_library(void) { return malloc(24); }
__attribute__((noinline)) static void lost_by_us(void) { char *block = malloc(40); memset(block, 1, 40); }
int main(void) {
  void *volatile kept = kept_by_a_library();
  kept = 0;
  lost_by_us();
  return 0;
}
C
clang-19 -g -O0 -fsanitize=address -fno-omit-frame-pointer -o "$work/leaky" "$work/leaky.c"
echo "leak:kept_by_a_library" >"$work/supp"

# run NAME [ENV...]: the program's leak report, its addresses and process id left out.
run() {
  local name=$1
  shift
  env ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=1" \
    LSAN_OPTIONS="suppressions=$work/supp:print_suppressions=1" "$@" "$work/leaky" >/dev/null 2>"$work/$name.raw" || true
  sed -E 's/0x[0-9a-f]+//g; s/==[0-9]+==/==/' "$work/$name.raw" >"$work/$name.report"
}
start_relay() {
  rm -f "$work/sock" "$work/relay.out"
  python3 "$root/tests/sanitizers/symbolizer_relay.py" "$work/sock" "$1" >"$work/relay.out" 2>/dev/null &
  relay_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$work/relay.out" ] && break
    sleep 0.05
  done
  [ "$(head -n 1 "$work/relay.out")" = ready ] || fail "the relay did not start"
}
# The llvm-symbolizer processes the relay started.
relay_children() { pgrep -P "$relay_pid" -c -f llvm-symbolizer || true; }

run direct ASAN_SYMBOLIZER_PATH="$symbolizer"
grep -q "in lost_by_us .*leaky.c:4" "$work/direct.report" || fail "the leak is not named with its line: $(cat "$work/direct.raw")"
grep -q "1 *24 kept_by_a_library" "$work/direct.report" || fail "the suppression did not match: $(cat "$work/direct.raw")"

start_relay "$symbolizer"
via_relay=(ASAN_SYMBOLIZER_PATH="$client" TAVRO_SYMBOLIZER_SOCKET="$work/sock" TAVRO_SYMBOLIZER_REAL="$symbolizer")
run relayed-1 "${via_relay[@]}"
run relayed-2 "${via_relay[@]}"
[ "$(relay_children)" = 1 ] || fail "two processes did not share one symbolizer ($(relay_children) started)"
stop_relay
# A relay whose symbolizer gives no answer, and a socket nothing listens on.
start_relay /bin/true
run relay-fails "${via_relay[@]}"
stop_relay
run no-relay "${via_relay[@]}"

for name in relayed-1 relayed-2 relay-fails no-relay; do
  cmp -s "$work/direct.report" "$work/$name.report" || fail "$name: not the report llvm-symbolizer gives: $(diff "$work/direct.report" "$work/$name.report")"
done
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "symbolizer relay: same reports, one symbolizer, falls back"
