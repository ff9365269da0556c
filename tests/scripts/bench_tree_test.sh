#!/usr/bin/env bash
# The shell bench's memory rows: a window's tree is found from the pid launched, every descendant
# counted, each split into its anonymous, file-backed and shared parts, and a newer process of the
# same executable outside it left out; the bench table shows sizes and holds a strict goal strictly, reads a
# native bench measured in repetitions at its median (bench_table_repetitions.json) and a one-run report as
# it comes, and --check-pairs holds for both.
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

# Repetitions: each median differs from the mean, the first and the last repetition, so a row read from any of
# those shows another ratio than 2.00x. The one-run report is the smoke run's (fixed counts cut to one).
reps="$work/repetitions"
mkdir -p "$reps"
cp "$root/tests/scripts/bench_table_repetitions.json" "$reps/native.json"
cat >"$reps/smoke.json" <<'JSON'
{"benchmarks": [
  {"name": "BM_Single/iterations:1", "run_name": "BM_Single/iterations:1", "run_type": "iteration", "repetitions": 1, "repetition_index": 0, "threads": 1, "iterations": 1, "real_time": 9, "cpu_time": 6, "time_unit": "ms"},
  {"name": "BM_SingleBare/iterations:1", "run_name": "BM_SingleBare/iterations:1", "run_type": "iteration", "repetitions": 1, "repetition_index": 0, "threads": 1, "iterations": 1, "real_time": 4, "cpu_time": 3, "time_unit": "ms"}
]}
JSON
# A page report naming every page bench file, and a row from each line bench, so that --check-pairs has only
# the pairs to judge.
python3 - "$root/bench/page" >"$reps/page.json" <<'PY'
import json, pathlib, sys
files = [{"filepath": str(f), "groups": [{"benchmarks": [{"name": f"{f.name} case", "mean": 1.0}]}]}
         for f in sorted(pathlib.Path(sys.argv[1]).glob("*.bench.ts"))]
files[0]["groups"][0]["benchmarks"] += [{"name": "hot", "mean": 6.0}, {"name": "bare", "mean": 3.0}]
print(json.dumps({"files": files}))
PY
for line in shell chat browser_server dadod_frames; do
  echo "{\"path\": \"the $line row\", \"kind\": \"time\", \"measured\": 2e-3, \"baseline\": 1e-3, \"goal\": null}" >"$reps/$line.jsonl"
done
cat >"$work/repetition-pairs.json" <<'JSON'
[{"path": "cpu time in repetitions", "metric": "time", "measured": "BM_Path", "baseline": "BM_Base", "goal": ["<=", 3]},
 {"path": "rate in repetitions", "metric": "items_per_second", "measured": "BM_Path", "baseline": "BM_Base", "goal": [">=", 1.5]},
 {"path": "p50 in repetitions", "metric": "p50_us", "measured": "BM_Path", "baseline": "BM_Base", "goal": ["<=", 3]},
 {"path": "wall time in repetitions", "metric": "time", "measured": "BM_Wall/iterations:5/real_time", "baseline": "BM_WallBare/iterations:5/real_time", "goal": ["<=", 3]},
 {"path": "wall time named without its count", "metric": "time", "measured": "BM_Wall/real_time", "baseline": "BM_WallBare/real_time", "goal": ["<=", 3]},
 {"path": "one run cut to one iteration", "metric": "time", "measured": "BM_Single/iterations:900", "baseline": "BM_SingleBare/iterations:900", "goal": ["<=", 3]},
 {"path": "page means", "metric": "time", "measured": "page: hot", "baseline": "page: bare", "goal": ["<=", 3]}]
JSON
table=$("$root/scripts/bench-table" "$reps" --pairs="$work/repetition-pairs.json" --check-pairs 2>"$work/check.err") ||
  fail "--check-pairs failed with every pair run: $(cat "$work/check.err")"
for expected in \
  'cpu time in repetitions  *20 µs  *10 µs  *2.00×  *≤ 3×  *yes' \
  'rate in repetitions  *200/s  *100/s  *2.00×  *≥ 1.5×  *yes' \
  'p50 in repetitions  *30 µs  *15 µs  *2.00×  *≤ 3×  *yes' \
  'wall time in repetitions  *5 ms  *2.5 ms  *2.00×  *≤ 3×  *yes' \
  'wall time named without its count  *5 ms  *2.5 ms  *2.00×  *≤ 3×  *yes' \
  'one run cut to one iteration  *6 ms  *3 ms  *2.00×  *≤ 3×  *yes' \
  'page means  *6 ms  *3 ms  *2.00×  *≤ 3×  *yes'; do
  grep -q "^$expected\$" <<<"$table" || fail "no row '$expected' in: $table"
done
# A bench whose every repetition failed has no median and no row.
python3 -c 'import json, sys; pairs = json.load(open(sys.argv[1])); pairs.append({"path": "failed in every repetition", "metric": "time", "measured": "BM_Failing", "baseline": "BM_Base", "goal": ["<=", 3]}); print(json.dumps(pairs))' \
  "$work/repetition-pairs.json" >"$work/failing-pairs.json"
if table=$("$root/scripts/bench-table" "$reps" --pairs="$work/failing-pairs.json" --check-pairs 2>"$work/check.err"); then
  fail "--check-pairs passed a bench that failed in every repetition"
fi
grep -q '^failed in every repetition  *not run' <<<"$table" || fail "a failed bench got a row: $table"
grep -q 'no row for the pair "failed in every repetition"' "$work/check.err" || fail "--check-pairs did not name it: $(cat "$work/check.err")"

[ "$failures" -eq 0 ] && echo "bench tree: ok"
exit $((failures > 0))
