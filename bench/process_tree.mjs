// The processes of a window's tree and their memory, found from the pid launched (never by an
// executable's name: the app's own reaper runs the app's executable too).
import { existsSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';

// Every live process's parent, from /proc (zombies left out: they hold no memory).
export function parentsOfAll() {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [state, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state !== 'Z') parents.set(entry, parent);
    } catch {
      // gone meanwhile
    }
  }
  return parents;
}

// The pids of `root` and all its live descendants.
export function descendants(root) {
  const parents = parentsOfAll();
  if (!parents.has(String(root))) return [];
  const found = [String(root)];
  for (let i = 0; i < found.length; i++) {
    for (const [pid, parent] of parents) if (parent === found[i]) found.push(pid);
  }
  return found;
}

// The live direct children of `parent`: the window a WebDriver session launched is its driver's.
export function childrenOf(parent) {
  return [...parentsOfAll()].filter(([, of]) => of === String(parent)).map(([pid]) => pid);
}

export const alive = (pid) => parentsOfAll().has(String(pid));

// What a process is, for the split: its executable's name, and for a process running another
// program's script (node, a shell) the script's name too.
export function processName(pid) {
  let exe = '';
  try {
    exe = path.basename(readlinkSync(`/proc/${pid}/exe`));
  } catch {
    try {
      exe = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      return '?';
    }
  }
  try {
    let argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    // A process that retitles itself (Chromium's helpers) leaves its words in one string.
    if (argv.length === 1) argv = argv[0].split(' ');
    const script = argv[1] && !argv[1].startsWith('-') && existsSync(argv[1]) ? argv[1] : undefined;
    if (/^(node|bash|sh|python[\d.]*)$/.test(exe) && script) return `${exe} ${path.basename(script)}`;
    const type = argv.find((arg) => arg.startsWith('--type='));
    if (type) return `${exe} ${type.slice(2)}`;
  } catch {
    // gone meanwhile
  }
  return exe;
}

// The PSS of every process of the tree under `root`, root included, largest first, each with its
// anonymous, file-backed and shared-memory parts.
export function treePss(root) {
  const parents = parentsOfAll();
  const split = [];
  for (const pid of descendants(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
      // Anonymous memory is the heaps (JavaScriptCore's included) and the painted layers; file-backed
      // is code and fonts; shared memory is what two processes map, such as the window's buffers.
      if (/^Pss:/m.test(rollup)) {
        split.push({
          pid,
          parent: parents.get(pid),
          name: processName(pid),
          kib: field('Pss'),
          anon: field('Pss_Anon'),
          file: field('Pss_File'),
          shmem: field('Pss_Shmem'),
        });
      }
    } catch {
      // gone meanwhile, or a kernel thread
    }
  }
  split.sort((a, b) => b.kib - a.kib);
  return { kib: split.reduce((sum, p) => sum + p.kib, 0), split };
}
