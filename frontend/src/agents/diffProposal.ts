// The rules of a proposed edit's card: the language shown for the file, the added and removed
// counts, and the rows of the side-by-side view.

const kLanguages: Record<string, string> = {
  ts: 'typescript',
  tsx: 'typescript',
  js: 'javascript',
  jsx: 'javascript',
  rs: 'rust',
  py: 'python',
  json: 'json',
  css: 'css',
  html: 'html',
  md: 'markdown',
  toml: 'toml',
  yaml: 'yaml',
  yml: 'yaml',
  sh: 'shell',
  bash: 'shell',
};

export function languageForPath(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return 'plaintext';
  return kLanguages[name.slice(dot + 1).toLowerCase()] ?? 'plaintext';
}

const linesOf = (text: string) => (text === '' ? [] : text.split('\n'));

// New lines found nowhere in the old text, and old lines found nowhere in the new.
export function proposalCounts(oldText: string, newText: string): { added: number; removed: number } {
  const oldLines = linesOf(oldText);
  const newLines = linesOf(newText);
  const oldSet = new Set(oldLines);
  const newSet = new Set(newLines);
  return { added: newLines.filter((line) => !oldSet.has(line)).length, removed: oldLines.filter((line) => !newSet.has(line)).length };
}

export interface SideBySideRow {
  left: { number: number; text: string } | null;
  right: { number: number; text: string } | null;
  kind: 'same' | 'changed' | 'removed' | 'added';
}

// Past this many cells the longest-common-subsequence table costs too much: lines pair by position.
const kMaxCells = 4_000_000;

// Unchanged lines side by side, the lines between them paired up as changes.
export function sideBySideRows(oldText: string, newText: string): SideBySideRow[] {
  const a = linesOf(oldText);
  const b = linesOf(newText);
  const rows: SideBySideRow[] = [];
  const pairRun = (from: number, to: number, fromB: number, toB: number) => {
    const length = Math.max(to - from, toB - fromB);
    for (let k = 0; k < length; k += 1) {
      const i = from + k;
      const j = fromB + k;
      const left = i < to ? { number: i + 1, text: a[i]! } : null;
      const right = j < toB ? { number: j + 1, text: b[j]! } : null;
      rows.push({ left, right, kind: left && right ? 'changed' : left ? 'removed' : 'added' });
    }
  };
  if (a.length * b.length > kMaxCells) {
    for (let k = 0; k < Math.max(a.length, b.length); k += 1) {
      const left = k < a.length ? { number: k + 1, text: a[k]! } : null;
      const right = k < b.length ? { number: k + 1, text: b[k]! } : null;
      rows.push({ left, right, kind: left && right ? (left.text === right.text ? 'same' : 'changed') : left ? 'removed' : 'added' });
    }
    return rows;
  }
  // lengths[i][j]: the common subsequence of a[i..] and b[j..], in one flat array.
  const width = b.length + 1;
  const lengths = new Uint32Array((a.length + 1) * width);
  for (let i = a.length - 1; i >= 0; i -= 1) {
    for (let j = b.length - 1; j >= 0; j -= 1) {
      lengths[i * width + j] = a[i] === b[j] ? lengths[(i + 1) * width + j + 1]! + 1 : Math.max(lengths[(i + 1) * width + j]!, lengths[i * width + j + 1]!);
    }
  }
  let i = 0;
  let j = 0;
  let runA = 0;
  let runB = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      pairRun(runA, i, runB, j);
      rows.push({ left: { number: i + 1, text: a[i]! }, right: { number: j + 1, text: b[j]! }, kind: 'same' });
      i += 1;
      j += 1;
      runA = i;
      runB = j;
    } else if (lengths[(i + 1) * width + j]! >= lengths[i * width + j + 1]!) {
      i += 1;
    } else {
      j += 1;
    }
  }
  pairRun(runA, a.length, runB, b.length);
  return rows;
}
