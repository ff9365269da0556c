import { describe, expect, it } from 'vitest';
import {
  applyScrollMove,
  createMirror,
  drainQueue,
  enqueueDiff,
  nextScrollbackRequest,
  selectionText,
  takeScrollbackAnswer,
  takeSnapshot,
  viewRow,
  wheelScroll,
  type Mirror,
} from './screenMirror';
import { diffOf, snapshotOf, textRow } from './testTerminals';
import type { GridCell, GridDiffEvent } from './types';

const text = (cells: GridCell[] | null) =>
  (cells ?? []).filter((cell) => cell.width !== 0).map((cell) => (cell.ch === 0 ? '.' : String.fromCodePoint(cell.ch))).join('');
const screenText = (mirror: Mirror) => Array.from({ length: mirror.screen!.rows }, (_, r) => text(viewRow(mirror, r)));

function mirrorOf(lines: string[], cols: number, seq = 1, extra = {}) {
  const mirror = createMirror();
  takeSnapshot(mirror, snapshotOf(lines, cols, seq, extra));
  return mirror;
}

function feed(mirror: Mirror, ...diffs: GridDiffEvent[]) {
  const titles: string[] = [];
  for (const diff of diffs) if (enqueueDiff(mirror, diff) === 'resync') return { outcome: 'resync' as const, titles };
  return { outcome: drainQueue(mirror, (title) => titles.push(title)), titles };
}

describe('scroll moves', () => {
  it.each([
    [{ top: 0, bottom: 3, delta: 1 }, ['b', 'c', 'd', '.']],
    [{ top: 0, bottom: 3, delta: -2 }, ['.', '.', 'a', 'b']],
    [{ top: 1, bottom: 2, delta: 5 }, ['a', '.', '.', 'd']],
    [{ top: -4, bottom: 9, delta: 1 }, ['b', 'c', 'd', '.']],
    [{ top: 2, bottom: 1, delta: 1 }, ['a', 'b', 'c', 'd']],
    [{ top: 0, bottom: 3, delta: 0 }, ['a', 'b', 'c', 'd']],
  ])('%o moves the rows to %o', (move, expected) => {
    const cells = ['a', 'b', 'c', 'd'].flatMap((line) => textRow(line, 1));
    applyScrollMove(cells, 4, 1, move);
    expect(cells.map((cell) => (cell.ch === 0 ? '.' : String.fromCodePoint(cell.ch)))).toEqual(expected);
  });
});

describe('applying diffs', () => {
  it('ignores a diff at the copy’s seq and resyncs once when one was missed', () => {
    const mirror = mirrorOf(['ab', 'cd'], 2, 5);
    const stale = diffOf(5, 4, [2, 2], { rows: [{ row: 0, cells: textRow('zz', 2) }] });
    expect(feed(mirror, stale).outcome).toBe('draw');
    expect(screenText(mirror)).toEqual(['ab', 'cd']);
    const ahead = diffOf(8, 6, [2, 2]);
    const later = diffOf(9, 8, [2, 2]);
    expect(feed(mirror, ahead, later).outcome).toBe('resync');
    expect(mirror.queue).toEqual([]);
  });

  it('keeps the diffs newer than a snapshot that came in while it was on its way', () => {
    const mirror = mirrorOf(['ab', 'cd'], 2, 3);
    enqueueDiff(mirror, diffOf(4, 3, [2, 2], { rows: [{ row: 0, cells: textRow('xx', 2) }] }));
    enqueueDiff(mirror, diffOf(6, 5, [2, 2], { rows: [{ row: 1, cells: textRow('yy', 2) }] }));
    // The snapshot holds everything up to seq 5; only the diff after it is left to apply.
    takeSnapshot(mirror, snapshotOf(['xx', 'cd'], 2, 5));
    expect(mirror.queue.map((diff) => diff.seq)).toEqual([6]);
    expect(drainQueue(mirror, () => undefined)).toBe('draw');
    expect(screenText(mirror)).toEqual(['xx', 'yy']);
    expect(mirror.seq).toBe(6);
  });

  it('asks for a snapshot before the first one and when the 241st diff is queued', () => {
    expect(feed(createMirror(), diffOf(2, 1, [1, 1])).outcome).toBe('resync');
    const mirror = mirrorOf(['a'], 1, 1);
    for (let i = 0; i < 240; i++) expect(enqueueDiff(mirror, diffOf(i + 2, i + 1, [1, 1]))).toBe('scheduled');
    expect(enqueueDiff(mirror, diffOf(242, 241, [1, 1]))).toBe('resync');
    expect(mirror.queue).toHaveLength(0);
  });

  it('applies rows, scroll moves and modes in order, remapping dirty rows through the moves', () => {
    const mirror = mirrorOf(['l0', 'l1', 'l2', 'l3'], 2, 1);
    mirror.fullRedraw = false;
    const first = diffOf(2, 1, [4, 2], { rows: [{ row: 3, cells: textRow('n4', 2) }], cursorRow: 3, title: 'sh' });
    const second = diffOf(3, 2, [4, 2], {
      scrolls: [{ top: 0, bottom: 3, delta: 1 }],
      rows: [{ row: 3, cells: textRow('n5', 2) }],
      cursorRow: 3,
      cursorKeysApp: true,
      mouseTracking: 1000,
      mouseSgr: true,
    });
    const { outcome, titles } = feed(mirror, first, second);
    expect(outcome).toBe('draw');
    expect(titles).toEqual(['sh']);
    expect(screenText(mirror)).toEqual(['l1', 'l2', 'n4', 'n5']);
    // Row 3 (dirty from the first diff) moved to 2; 0 was the old cursor row and left the region.
    expect([...mirror.dirty].sort()).toEqual([2, 3]);
    expect(mirror.scrolls).toEqual([{ top: 0, bottom: 3, delta: 1 }]);
    expect(mirror.screen).toMatchObject({ cursorKeysApp: true, mouseTracking: 1000, mouseSgr: true });
    expect(mirror.seq).toBe(3);
  });

  it('marks whole moved regions dirty instead of queueing moves while a selection exists', () => {
    const mirror = mirrorOf(['a', 'b', 'c'], 1, 1);
    mirror.selection = { anchor: { row: 0, col: 0 }, head: { row: 0, col: 0 } };
    feed(mirror, diffOf(2, 1, [3, 1], { scrolls: [{ top: 1, bottom: 2, delta: 1 }] }));
    expect(mirror.scrolls).toEqual([]);
    expect([...mirror.dirty].sort()).toEqual([0, 1, 2]);
  });

  it('replaces the whole copy on a new size, every row coming from the diff', () => {
    const mirror = mirrorOf(['aaa', 'bbb'], 3, 1);
    mirror.cache.set(0, textRow('old', 3));
    feed(mirror, diffOf(2, 1, [3, 2], { rows: [{ row: 1, cells: textRow('xy', 2) }], cursorRow: 1 }));
    expect(mirror.screen).toMatchObject({ rows: 3, cols: 2, cursorRow: 1 });
    expect(screenText(mirror)).toEqual(['..', 'xy', '..']);
    expect(mirror.fullRedraw).toBe(true);
    expect(mirror.cache.size).toBe(0);
  });
});

describe('scrollback', () => {
  const withHistory = (len: number) => mirrorOf(['s0', 's1'], 2, 1, { scrollbackLen: len, scrollbackBase: 0 });

  it('scrolls one row per full 40 px of wheel, never past the oldest row nor below the live screen', () => {
    const mirror = withHistory(3);
    expect(wheelScroll(mirror, -39)).toBe(false);
    expect(wheelScroll(mirror, -1)).toBe(true);
    expect(mirror.offset).toBe(1);
    expect(wheelScroll(mirror, -80)).toBe(true);
    expect(mirror.offset).toBe(3);
    expect(wheelScroll(mirror, -400)).toBe(false);
    expect(mirror.offset).toBe(3);
    wheelScroll(mirror, 4000);
    expect(mirror.offset).toBe(0);
    expect(wheelScroll(createMirror(), -400)).toBe(false);
  });

  it('keeps the same rows in view while new output grows the scrollback', () => {
    const mirror = withHistory(5);
    mirror.offset = 2;
    feed(mirror, diffOf(2, 1, [2, 2], { scrollbackLen: 7, scrollbackBase: 0 }));
    expect(mirror.offset).toBe(4);
    // A full history drops its oldest rows: base moves, the length stays.
    feed(mirror, diffOf(3, 2, [2, 2], { scrollbackLen: 7, scrollbackBase: 1 }));
    expect(mirror.offset).toBe(5);
    feed(mirror, diffOf(4, 3, [2, 2], { scrollbackLen: 2, scrollbackBase: 1 }));
    expect(mirror.offset).toBe(2);
  });

  it('fetches the visible missing rows once and shows them above the screen', () => {
    const mirror = withHistory(10);
    mirror.offset = 1;
    expect(nextScrollbackRequest(mirror)).toEqual({ start: 9, count: 1 });
    mirror.offset = 3;
    // Rows 7 and 8 are missing; 9 is in flight.
    expect(nextScrollbackRequest(mirror)).toEqual({ start: 7, count: 2 });
    expect(nextScrollbackRequest(mirror)).toBeNull();
    takeScrollbackAnswer(mirror, { start: 7, scrollbackBase: 0, scrollbackLen: 10, rows: [textRow('h7', 2), textRow('h8', 2)] });
    expect(screenText(mirror)).toEqual(['h7', 'h8']);
    mirror.offset = 1;
    mirror.cache.set(9, textRow('h9', 2));
    expect(screenText(mirror)).toEqual(['h9', 's0']);
  });
});

describe('selection', () => {
  it('copies a wide character once and drops trailing blanks of each row', () => {
    const mirror = mirrorOf(['a中b  ', 'xy    ', 'zzzz  '], 6, 1);
    mirror.selection = { anchor: { row: 1, col: 1 }, head: { row: 0, col: 1 } };
    expect(selectionText(mirror)).toBe('中b\nxy');
    mirror.selection = { anchor: { row: 0, col: 2 }, head: { row: 2, col: 5 } };
    expect(selectionText(mirror)).toBe('b\nxy\nzzzz');
  });
});
