#!/usr/bin/env bash
# The page's layering table (frontend/.dependency-cruiser.cjs) passes on the page and fails, naming the
# rule, the file and its import, on each wrong import below and on each loop of imports inside a folder;
# a table line that names a folder of a later line is refused.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
frontend="$root/frontend"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cruise() { (cd "$1" && node "$frontend/depcruise.mjs" --no-progress --config "$2" src 2>&1); }

cruise "$frontend" "$frontend/.dependency-cruiser.cjs" >/dev/null || { echo "FAIL: the page itself breaks the layering table"; exit 1; }

# One tree holds every case; each case's importing file is its own, so one run answers them all.
# importing file under src/ ({n}: the case's number) | imported file | how | pass or fail | the rule
cases=$(cat <<'CASES'
core/{n}/a.ts|bridge/b.ts|value|pass|
core/{n}/a.ts|chat/b.ts|value|fail|core
bridge/{n}/a.ts|core/b.ts|value|fail|bridge
chat/{n}/a.ts|agents/b.ts|value|fail|chat
agents/{n}/a.ts|chat/b.ts|type|fail|agents
threads/{n}/a.ts|agents/b.ts|type|fail|threads
agents/{n}/a.ts|threads/b.ts|value|pass|
search/{n}/a.ts|chat/b.ts|type|fail|search
auth/{n}/a.tsx|shell/services.ts|value|fail|auth
auth/{n}/a.tsx|frame/services.ts|value|pass|
terminals/{n}/a.ts|threads/b.ts|value|fail|terminals
workspaces/{n}/a.tsx|shell/b.ts|value|fail|workspaces
shell/{n}/a.ts|agents/b.ts|value|pass|
shell/{n}/a.ts|App.tsx|value|fail|shell
case{n}.tsx|shell/b.ts|value|pass|
chat/{n}/a.ts|chat/screen/b.ts|value|pass|
chat/{n}/a.test.ts|test/render.tsx|dynamic|pass|
chat/{n}/a.ts|test/render.tsx|value|fail|test-code
chat/{n}/a.ts|chat/testBridge.ts|value|fail|test-code
chat/{n}/a.test.ts|chat/testBridge.ts|value|pass|
agents/{n}/a.test.ts|threads/testThreads.ts|value|pass|
threads/{n}/a.test.ts|agents/testAgents.ts|value|fail|threads
chat/{n}/a.test.ts|shell/services.ts|value|fail|chat
test/{n}/a.ts|chat/b.ts|type|fail|test
newarea/{n}/a.ts|core/b.ts|value|fail|no-table-line
mcp/{n}/a.ts|newarea/b.ts|value|fail|to-no-table-line
CASES
)

n=0
while IFS='|' read -r from to how want rule; do
  n=$((n + 1))
  file="$work/src/${from//\{n\}/$n}"
  mkdir -p "$(dirname "$file")" "$(dirname "$work/src/$to")"
  [ -f "$work/src/$to" ] || echo 'export const b = 1;' > "$work/src/$to"
  spec=$(realpath -m --relative-to="$(dirname "$file")" "$work/src/${to%.*}")
  case "$spec" in .*) ;; *) spec="./$spec" ;; esac
  case "$how" in
    value) echo "import { b } from '$spec'; export const a = b;" > "$file" ;;
    type) echo "import type { b } from '$spec'; export type A = typeof b;" > "$file" ;;
    dynamic) echo "export const a = () => import('$spec');" > "$file" ;;
  esac
done <<<"$cases"

output=$(cruise "$work" "$frontend/.dependency-cruiser.cjs") && { echo "FAIL: the tree of wrong imports passed"; exit 1; }

failures=0
n=0
while IFS='|' read -r from to how want rule; do
  n=$((n + 1))
  importer="src/${from//\{n\}/$n}"
  lines=$(grep -F -- " $importer → " <<<"$output" || true)
  if [ "$want" = pass ] && [ -n "$lines" ]; then
    echo "FAIL: $importer importing $to ($how) should pass: $lines"
    failures=$((failures + 1))
  elif [ "$want" = fail ] && ! grep -qF -- "error $rule: $importer → src/$to" <<<"$lines"; then
    echo "FAIL: $importer importing $to ($how) should fail by rule $rule, got: ${lines:-nothing}"
    failures=$((failures + 1))
  fi
done <<<"$cases"

# Two files of one folder that import each other fail, each loop named by its files, by value, type or
# lazily alike; a file importing one of a loop without leading back passes.
loops=$(cat <<'LOOPS'
value|value
type|value
type|type
dynamic|value
LOOPS
)
rm -rf "$work/src" && mkdir -p "$work/src"
n=0
while IFS='|' read -r there back; do
  n=$((n + 1))
  dir="$work/src/chat/loop$n"
  mkdir -p "$dir"
  write_import() {
    case "$2" in
      value) echo "import { b as other } from './$3'; export const a = other; export const b = 1;" > "$1" ;;
      type) echo "import type { b as other } from './$3'; export type A = typeof other; export const b = 1;" > "$1" ;;
      dynamic) echo "export const a = () => import('./$3'); export const b = 1;" > "$1" ;;
    esac
  }
  write_import "$dir/first.ts" "$there" second
  write_import "$dir/second.ts" "$back" first
  echo "import { b } from './first'; export const c = b;" > "$dir/outside.ts"
done <<<"$loops"
output=$(cruise "$work" "$frontend/.dependency-cruiser.cjs") && { echo "FAIL: the tree of import loops passed"; failures=$((failures + 1)); }
n=0
while IFS='|' read -r there back; do
  n=$((n + 1))
  # The loop is named by the file it starts from, then the files round it, back to that file.
  named=$(grep -A2 -F -- "error no-circular: src/chat/loop$n/" <<<"$output" || true)
  if ! grep -qF "loop$n/first.ts" <<<"$named" || ! grep -qF "loop$n/second.ts" <<<"$named"; then
    echo "FAIL: the loop of loop$n ($there, then $back) was not named with both its files: ${named:-nothing}"
    failures=$((failures + 1))
  fi
  if grep -qF -- "loop$n/outside.ts" <<<"$output"; then
    echo "FAIL: loop$n/outside.ts, which only imports the loop, was taken for part of it"
    failures=$((failures + 1))
  fi
done <<<"$loops"

# A line that names a folder of a later line would let imports run both ways.
sed -E 's/^core( +)bridge$/core\1bridge chat/' "$frontend/.dependency-cruiser.cjs" > "$work/cycle.cjs"
if output=$(cruise "$frontend" "$work/cycle.cjs"); then
  echo "FAIL: a table line naming a folder of a later line was taken"
  failures=$((failures + 1))
elif ! grep -qF 'the layering table: core names chat, which has no line before it' <<<"$output"; then
  echo "FAIL: the refused table line was not named: $output"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "page layering: all cases passed"
exit $((failures > 0))
