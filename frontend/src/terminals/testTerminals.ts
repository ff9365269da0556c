// Test helpers of the terminal page.
export function memoryStorage(): Storage {
  const values = new Map<string, string>();
  return {
    get length() {
      return values.size;
    },
    clear: () => values.clear(),
    getItem: (key) => values.get(key) ?? null,
    key: (index) => [...values.keys()][index] ?? null,
    removeItem: (key) => void values.delete(key),
    setItem: (key, value) => void values.set(key, value),
  };
}

import type { GridCell, GridDiffEvent, SnapshotAnswer } from './types';

// A row of cells from text; CJK characters are wide and take a tail cell.
export function textRow(text: string, cols: number, extra: Partial<GridCell> = {}): GridCell[] {
  const cells: GridCell[] = [];
  for (const char of text) {
    const wide = /[\u3000-\u9fff\uff00-\uff60]/u.test(char);
    cells.push({ ch: char.codePointAt(0)!, width: wide ? 2 : 1, ...extra });
    if (wide) cells.push({ ch: 0, width: 0 });
  }
  while (cells.length < cols) cells.push({ ch: 0, width: 1 });
  return cells.slice(0, cols);
}

export function snapshotOf(lines: string[], cols: number, seq = 1, extra: Partial<SnapshotAnswer['payload']> = {}): SnapshotAnswer {
  return {
    seq,
    kind: 'grid',
    payload: { rows: lines.length, cols, cells: lines.flatMap((line) => textRow(line, cols)), cursorRow: 0, cursorCol: 0, ...extra },
  };
}

export function diffOf(seq: number, baseSeq: number, size: [number, number], extra: Partial<GridDiffEvent> = {}): GridDiffEvent {
  return {
    bufferId: 'b1',
    baseSeq,
    seq,
    rows: [],
    cursorRow: 0,
    cursorCol: 0,
    cursorVisible: true,
    cursorKeysApp: false,
    bracketedPaste: false,
    rowsTotal: size[0],
    colsTotal: size[1],
    ...extra,
  };
}
