// Files dropped on the editor's import area: dropped folders walked recursively into the import's
// file list. Nothing is read here; the import reads a file once its limits have let it through.
// The walk is bounded in depth, in entries and in time, so a dropped home folder cannot hold it.
import type { ImportFile } from './editorDraft';

// The parts of the browser's file-system entries the walk uses.
export interface DropEntry {
  isFile: boolean;
  isDirectory: boolean;
  name: string;
  fullPath: string;
  file?: (done: (file: File) => void, failed?: (error: unknown) => void) => void;
  createReader?: () => { readEntries: (done: (entries: DropEntry[]) => void, failed?: (error: unknown) => void) => void };
}

export const kMaxDropDepth = 16;
// Enough to count what lies past the import's 256-file limit without walking a whole disk.
export const kMaxDropEntries = 4_096;
export const kDropWalkMs = 10_000;

export interface DropWalk {
  files: ImportFile[];
  // Set when a bound stopped the walk early.
  truncated: boolean;
}

const promised = <T>(start: (done: (value: T) => void, failed: (error: unknown) => void) => void) => new Promise<T>((resolve, reject) => start(resolve, reject));

export async function walkDropped(entries: DropEntry[], options: { now?: () => number; maxEntries?: number; maxDepth?: number } = {}): Promise<DropWalk> {
  const now = options.now ?? Date.now;
  const deadline = now() + kDropWalkMs;
  const maxEntries = options.maxEntries ?? kMaxDropEntries;
  const maxDepth = options.maxDepth ?? kMaxDropDepth;
  const files: ImportFile[] = [];
  let visited = 0;
  let truncated = false;
  const over = () => {
    if (visited >= maxEntries || now() > deadline) truncated = true;
    return truncated;
  };
  const visit = async (entry: DropEntry, depth: number): Promise<void> => {
    if (over()) return;
    visited += 1;
    const path = entry.fullPath.replace(/^\/+/, '') || entry.name;
    if (entry.isFile && entry.file !== undefined) {
      const file = await promised<File>((done, failed) => entry.file!(done, failed)).catch(() => null);
      if (file === null) return;
      files.push({ path, size: file.size, type: file.type, read: async () => new Uint8Array(await file.arrayBuffer()) });
      return;
    }
    if (!entry.isDirectory || entry.createReader === undefined) return;
    if (depth >= maxDepth) {
      truncated = true;
      return;
    }
    const reader = entry.createReader();
    // A directory answers in batches until an empty one.
    for (;;) {
      if (over()) return;
      const batch = await promised<DropEntry[]>((done, failed) => reader.readEntries(done, failed)).catch(() => [] as DropEntry[]);
      if (batch.length === 0) return;
      for (const child of batch) await visit(child, depth + 1);
    }
  };
  for (const entry of entries) await visit(entry, 0);
  return { files, truncated };
}

// The dropped items as entries where the browser gives them, else as plain files.
export function droppedEntries(transfer: DataTransfer): { entries: DropEntry[]; files: File[] } {
  const entries: DropEntry[] = [];
  const files: File[] = [];
  for (const item of [...transfer.items]) {
    if (item.kind !== 'file') continue;
    const entry = (item as DataTransferItem & { webkitGetAsEntry?: () => DropEntry | null }).webkitGetAsEntry?.() ?? null;
    if (entry !== null) entries.push(entry);
    else {
      const file = item.getAsFile();
      if (file !== null) files.push(file);
    }
  }
  return { entries, files };
}
