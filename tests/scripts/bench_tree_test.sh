#!/usr/bin/env bash
# The shell bench's memory rows: a window's tree is found from the pid launched, every descendant
# counted, each split into its anonymous, file-backed and shared parts, and a newer process of the
# same executable outside it left out; the bench table shows sizes and holds a strict goal strictly.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$work/tree.mjs" <<SCRIPT
import { spawn } from 'node:child_process';
import { alive, childrenOf, descendants, treePss } from '$root/bench/process_tree.mjs';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A window-like tree: a shell with a child of its own executable and a grandchild of another.
const tree = spawn('bash', ['-c', 'bash -c "sleep 30 & wait" & python3 -c "import time; time.sleep(30)" & wait'], { stdio: 'ignore' });
await sleep(700);
// Started after it, running the same executable, outside the tree: what a by-name lookup would take.
const stranger = spawn('bash', ['-c', 'sleep 30 & wait'], { stdio: 'ignore' });
await sleep(700);
const failures = [];
const found = treePss(tree.pid);
const pids = found.split.map((p) => p.pid).sort();
const names = found.split.map((p) => p.name.replace(/[\\d.]+\$/, '')).sort();
if (JSON.stringify(pids) !== JSON.stringify(descendants(tree.pid).sort())) failures.push('split is not the whole tree: ' + pids);
if (JSON.stringify(names) !== JSON.stringify(['bash', 'bash', 'python', 'sleep'])) failures.push('names: ' + names);
if (found.split.some((p) => descendants(stranger.pid).includes(p.pid))) failures.push('a process outside the tree was counted');
if (found.kib !== found.split.reduce((sum, p) => sum + p.kib, 0) || found.kib <= 0) failures.push('total ' + found.kib);
// Each process's PSS in its anonymous, file-backed and shared parts (the kernel rounds each part).
for (const p of found.split) {
  if (!(p.anon > 0 && p.file > 0 && Math.abs(p.anon + p.file + p.shmem - p.kib) <= 3)) failures.push('parts of ' + p.name + ': ' + JSON.stringify(p));
}
if (!childrenOf(process.pid).includes(String(tree.pid)) || !alive(tree.pid)) failures.push('the launched pid is not a child');
tree.kill('SIGKILL');
stranger.kill('SIGKILL');
for (const pid of [...descendants(tree.pid), ...descendants(stranger.pid)]) process.kill(Number(pid), 'SIGKILL');
await sleep(200);
if (alive(tree.pid)) failures.push('a killed process still counted as alive');
console.log(failures.join('\n'));
process.exit(failures.length ? 1 : 0);
SCRIPT
node "$work/tree.mjs" || fail "tree counting"

mkdir -p "$work/results"
cat >"$work/results/rows.jsonl" <<'ROWS'
{"path": "strict at one", "kind": "size", "measured": 104857600, "baseline": 104857600, "goal": ["<", 1.0]}
{"path": "strict under one", "kind": "size", "measured": 99614720, "baseline": 104857600, "goal": ["<", 1.0]}
ROWS
echo '[]' >"$work/pairs.json"
table=$("$root/scripts/bench-table" "$work/results" --pairs="$work/pairs.json")
grep -q '^strict at one .*100.0 MiB.*< 1×  *NO$' <<<"$table" || fail "a ratio of exactly 1 met a strict goal: $table"
grep -q '^strict under one .*95.0 MiB.*yes$' <<<"$table" || fail "a ratio under 1 missed a strict goal: $table"
if "$root/scripts/bench-table" "$work/results" --pairs="$work/pairs.json" --check >/dev/null; then
  fail "--check passed a missed row"
fi

[ "$failures" -eq 0 ] && echo "bench tree: ok"
exit $((failures > 0))
