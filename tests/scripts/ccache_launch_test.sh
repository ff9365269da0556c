#!/usr/bin/env bash
# A second checkout's build hits the cache the first one filled, precompiled header and its users
# included, and compiles what it misses even when the first checkout is gone. The commands are the
# ones CMake gives clang for a precompiled header, through cmake/ccache-launch as the build runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset CCACHE_DISABLE CCACHE_RECACHE CCACHE_NODIRECT
export CCACHE_DIR="$work/cache" CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
compiler=clang++-19

# checkout DIR: a source folder with a build folder inside, as a clone has.
checkout() {
  local dir=$1 pch=$1/build/CMakeFiles/core.dir
  mkdir -p "$dir/src" "$pch"
  printf '#pragma once\ninline int twice(int x) { return 2 * x; }\n' >"$dir/src/heavy.hpp"
  printf '#include <string>\n#include <vector>\n#include "heavy.hpp"\n' >"$pch/cmake_pch.hxx"
  printf '/* generated */\n' >"$pch/cmake_pch.hxx.cxx"
  printf 'int use() { std::vector<std::string> v{"a"}; return twice(static_cast<int>(v.size())); }\n' >"$dir/src/use.cpp"
}
# compile DIR create|use SOURCE: one compile from DIR's build folder.
compile() {
  local dir=$1 what=$2 source=$3 flags pch=CMakeFiles/core.dir/cmake_pch.hxx
  flags=(-std=c++2b -I"$dir/src" -Winvalid-pch -Werror)
  if [ "$what" = create ]; then
    flags+=(-fpch-codegen -Xclang -emit-pch -Xclang -include -Xclang "$dir/build/$pch" -x c++-header -o "$pch.pch"
      -MD -MF "$pch.pch.d")
  else
    flags+=(-Xclang -include-pch -Xclang "$dir/build/$pch.pch" -Xclang -include -Xclang "$dir/build/$pch" -o use.o)
  fi
  (cd "$dir/build" && CCACHE_BASEDIR=$dir "$root/cmake/ccache-launch" ccache "$compiler" "${flags[@]}" -c "$source")
}
hits() { ccache --print-stats | awk -F'\t' '$1 == "direct_cache_hit" { print $2 }'; }

failures=0
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

checkout "$work/one"
compile "$work/one" create "$work/one/build/CMakeFiles/core.dir/cmake_pch.hxx.cxx" || fail "the first checkout's header"
compile "$work/one" use "$work/one/src/use.cpp" || fail "the first checkout's user"
# ninja reads the header's dependencies with ".." folded away by text: each must still name a file
# that is there, or every later build compiles the header and all its users again.
missing_dependencies() {
  (cd "$1/build" && python3 -c '
import os, sys
text = open(sys.argv[1]).read().replace("\\\n", " ")
names = text.split(":", 1)[1].split()
print(" ".join(n for n in names if not os.path.exists(os.path.normpath(n))))' CMakeFiles/core.dir/cmake_pch.hxx.pch.d)
}
missing=$(missing_dependencies "$work/one")
[ -z "$missing" ] || fail "the header's dependencies as ninja reads them are missing: $missing"
checkout "$work/two"
rm -rf "$work/one"
before=$(hits)
compile "$work/two" create "$work/two/build/CMakeFiles/core.dir/cmake_pch.hxx.cxx" || fail "the second checkout's header"
compile "$work/two" use "$work/two/src/use.cpp" || fail "the second checkout's user"
[ "$(( $(hits) - before ))" -eq 2 ] || fail "the second checkout hit $(( $(hits) - before )) of its 2 compiles"
# A miss compiles against the header the cache gave, which names no file of the first checkout.
printf 'int more() { return twice(3); }\n' >>"$work/two/src/use.cpp"
compile "$work/two" use "$work/two/src/use.cpp" || fail "a miss in the second checkout, the first one gone"
# The header's own code compiles from the build folder into the object its users call (the build's
# second reader), and the two link: the users hold no copy of the header's inline functions.
(cd "$work/two/build" && "$compiler" -std=c++2b -c CMakeFiles/core.dir/cmake_pch.hxx.pch -o pch_code.o \
  && printf 'int use();\nint main() { return use() == 2 ? 0 : 1; }\n' >main.cpp \
  && "$compiler" -std=c++2b main.cpp use.o pch_code.o -o linked && ./linked) \
  || fail "the header's code compiled and linked beside its users"
symbols=$(nm -C "$work/two/build/use.o")
! grep -q ' [TW] twice(int)' <<<"$symbols" || fail "a user compiled its own copy of the header's code"
[ "$failures" -eq 0 ] && echo "ccache-launch: all cases passed"
exit "$failures"
