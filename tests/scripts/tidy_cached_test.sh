#!/usr/bin/env bash
# The lint's tidy pass skips a file only while its preprocessed text (headers and comments included) is
# the one that passed; a file with a finding is read every time and fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TAVRO_TIDY_CACHE="$work/store"
unset CCACHE_DISABLE

mkdir -p "$work/src"
cp "$root/.clang-tidy" "$work/"
cat >"$work/src/probe.hpp" <<'CPP'
#pragma once
inline int probe_twice(int x) { return 2 * x; }
CPP
cat >"$work/src/probe.cpp" <<'CPP'
#include "probe.hpp"
int probe(int x) { return probe_twice(x); }
CPP
printf '[{"directory": "%s", "command": "c++ -std=c++20 -c %s -o probe.o", "file": "%s"}]\n' \
  "$work" "$work/src/probe.cpp" "$work/src/probe.cpp" >"$work/compile_commands.json"

failures=0
# expect STATUS READ: runs the pass and checks its status and how many files it read.
expect() {
  local want_status=$1 want_read=$2 what=$3 output status=0
  output=$("$root/scripts/tidy-cached" "$work" "$work/report.txt" "$work/src/probe.cpp" 2>&1) || status=$?
  if [ "$status" -ne "$want_status" ] || ! grep -q "$want_read to read" <<<"$output"; then
    echo "FAIL: $what: wanted status $want_status and $want_read read, got $status: $output"
    failures=$((failures + 1))
  fi
}

expect 0 1 "a first pass reads the file"
expect 0 0 "an unchanged file is not read again"
printf '// a comment\n' >>"$work/src/probe.hpp"
expect 0 1 "a changed header reads it again"
printf '#include <string>\nunsigned long copies(std::string s);\nunsigned long copies(std::string s) { return s.size(); }\n' >>"$work/src/probe.cpp"
expect 1 1 "a finding fails"
expect 1 1 "a finding is read again"
TAVRO_TIDY_CACHE=off expect 1 1 "with the store off"
# Unity batches of one target are read as one group; two files whose static names clash when read
# together are read batch by batch, and a finding in one still fails.
unity="$work/build/CMakeFiles/t.dir/Unity"
mkdir -p "$unity"
for name in one two; do
  printf 'static int twin() { return 1; }\nint %s() { return twin(); }\n' "$name" >"$work/src/$name.cpp"
done
printf '#include "%s"\n' "$work/src/one.cpp" >"$unity/unity_0_cxx.cxx"
printf '#include "%s"\n' "$work/src/two.cpp" >"$unity/unity_1_cxx.cxx"
printf '[' >"$work/build/compile_commands.json"
for batch in 0 1; do
  printf '%s{"directory": "%s", "command": "c++ -std=c++20 -c %s -o u%s.o", "file": "%s"}' "$([ $batch = 0 ] || echo ,)" \
    "$work/build" "$unity/unity_${batch}_cxx.cxx" "$batch" "$unity/unity_${batch}_cxx.cxx" >>"$work/build/compile_commands.json"
done
printf ']\n' >>"$work/build/compile_commands.json"
# expect_batches STATUS WHAT: one pass over both batches, as one group, with the store off.
expect_batches() {
  local want_status=$1 what=$2 output status=0
  output=$(TAVRO_TIDY_CACHE=off TAVRO_TIDY_GROUPS=1 "$root/scripts/tidy-cached" "$work/build" "$work/report.txt" \
    "$unity/unity_0_cxx.cxx" "$unity/unity_1_cxx.cxx" 2>&1) || status=$?
  if [ "$status" -ne "$want_status" ] || ! grep -q "of 1 files" <<<"$output"; then
    echo "FAIL: $what: wanted status $want_status from one group, got $status: $output"
    failures=$((failures + 1))
  fi
}
expect_batches 0 "clashing batches read one by one pass"
printf '#include <string>\nunsigned long copies(std::string s);\nunsigned long copies(std::string s) { return s.size(); }\n' >>"$work/src/two.cpp"
expect_batches 1 "a finding in a batch of a group fails"
grep -q "copies" "$work/report.txt" || { echo "FAIL: the group's finding is not in the report"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "tidy-cached: all cases passed"
exit "$failures"
