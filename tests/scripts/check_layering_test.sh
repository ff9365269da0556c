#!/usr/bin/env bash
# The layering check passes on the tree and fails, naming file and line, on each wrong include below.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
check="$root/scripts/check-layering"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$check" "$root/src" || { echo "FAIL: the tree itself breaks the layering table"; exit 1; }

failures=0
# file under src/ | its include | pass or fail | what the output must say
while IFS='|' read -r file include want says; do
  [ -n "$file" ] || continue
  rm -rf "$work/src"; mkdir -p "$work/src/$(dirname "$file")"
  printf '#include <vector>\n#include "%s"\n' "$include" > "$work/src/$file"
  if output=$("$check" "$work/src" 2>&1); then got=pass; else got=fail; fi
  if [ "$got" != "$want" ] || ! grep -qF -- "$says" <<<"$output"; then
    echo "FAIL: $file including $include: wanted $want with '$says', got $got: $output"
    failures=$((failures + 1))
  fi
done <<'CASES'
core/a.cpp|core/result.hpp|pass|
core/a.cpp|database/sqlite.hpp|fail|src/core/a.cpp:2: core/ may not include database/
database/a.hpp|auth/refresh.hpp|fail|database/ may not include auth/
auth/a.cpp|credentials/credential_store.hpp|pass|
credentials/a.cpp|auth/auth.hpp|fail|credentials/ may not include auth/
auth/a.cpp|commands/command_registration.hpp|fail|auth/ may not include commands/
profiles/a.cpp|app/startup.hpp|fail|profiles/ may not include app/
commands/a.cpp|profiles/profiles.hpp|pass|
shell/gtk/a.cpp|commands/command_table.hpp|pass|
main.cpp|app/process_entry.hpp|pass|
main.cpp|database/connection.hpp|fail|main/ may not include database/
auth/a.cpp|refresh.hpp|fail|include written from src/ expected
newarea/a.cpp|core/result.hpp|fail|folder newarea/ has no line
CASES

[ "$failures" -eq 0 ] && echo "check-layering: all cases passed"
exit $((failures > 0))
