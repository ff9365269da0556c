// The view's copy of one backend screen: a snapshot, then the stream of diffs applied on
// animation frames, with a fresh snapshot whenever the stream cannot be applied. Also the
// scrollback window and the selection. No DOM here: the view drives it and paints from it.
import type { GridCell, GridDiffEvent, GridSnapshot, ScrollMove, ScrollbackAnswer, SnapshotAnswer } from './types';

export const kDiffQueueLimit = 240;
export const kWheelStep = 40;

export interface ScreenCopy {
  rows: number;
  cols: number;
  cells: GridCell[];
  cursorRow: number;
  cursorCol: number;
  cursorVisible: boolean;
  cursorKeysApp: boolean;
  bracketedPaste: boolean;
  mouseTracking: number;
  mouseSgr: boolean;
}

export interface CellPoint {
  row: number;
  col: number;
}

export interface Mirror {
  screen: ScreenCopy | null;
  seq: number;
  queue: GridDiffEvent[];
  dirty: Set<number>;
  scrolls: ScrollMove[];
  fullRedraw: boolean;
  scrollbackLen: number;
  scrollbackBase: number;
  offset: number;
  cache: Map<number, GridCell[]>;
  inFlight: Set<number>;
  wheelRest: number;
  selection: { anchor: CellPoint; head: CellPoint } | null;
}

export const blankCell = (): GridCell => ({ ch: 0, width: 1 });

// Controls never reach the painted terminal or the clipboard: they would act there.
const kControls = /[\u0000-\u001f\u007f-\u009f]/gu;

// What a cell shows and copies: its whole grapheme, a space for an empty cell.
export function cellGlyph(cell: GridCell): string {
  const whole = typeof cell.text === 'string' && cell.text !== '' ? cell.text : safeCodePoint(cell.ch);
  const glyph = whole.replace(kControls, '');
  return glyph === '' ? ' ' : glyph;
}

function safeCodePoint(ch: number): string {
  return Number.isInteger(ch) && ch > 0 && ch <= 0x10ffff ? String.fromCodePoint(ch) : '';
}

export function createMirror(): Mirror {
  return {
    screen: null,
    seq: 0,
    queue: [],
    dirty: new Set(),
    scrolls: [],
    fullRedraw: true,
    scrollbackLen: 0,
    scrollbackBase: 0,
    offset: 0,
    cache: new Map(),
    inFlight: new Set(),
    wheelRest: 0,
    selection: null,
  };
}

// A new buffer or a new instance of it: nothing of the old screen may show.
export function resetMirror(mirror: Mirror) {
  Object.assign(mirror, createMirror());
}

function forgetPending(mirror: Mirror) {
  mirror.queue = [];
  mirror.dirty.clear();
  mirror.scrolls = [];
  mirror.fullRedraw = true;
}

// Scrollback rows the backend no longer holds leave the cache; the offset follows new output so
// a scrolled-back view keeps showing the same rows. Returns whether the view must redraw fully.
function takeScrollback(mirror: Mirror, len: number, base: number): boolean {
  if (len === mirror.scrollbackLen && base === mirror.scrollbackBase) return false;
  const grownEnd = base + len - (mirror.scrollbackBase + mirror.scrollbackLen);
  mirror.scrollbackLen = len;
  mirror.scrollbackBase = base;
  for (const row of mirror.cache.keys()) if (row < base || row >= base + len) mirror.cache.delete(row);
  for (const row of mirror.inFlight) if (row < base || row >= base + len) mirror.inFlight.delete(row);
  if (mirror.offset > 0 && grownEnd > 0) {
    mirror.offset = Math.min(len, mirror.offset + grownEnd);
    return true;
  }
  if (mirror.offset > len) {
    mirror.offset = len;
    return true;
  }
  return false;
}

function screenOf(payload: GridSnapshot): ScreenCopy {
  return {
    rows: payload.rows,
    cols: payload.cols,
    cells: payload.cells,
    cursorRow: payload.cursorRow,
    cursorCol: payload.cursorCol,
    cursorVisible: payload.cursorVisible ?? true,
    cursorKeysApp: payload.cursorKeysApp ?? false,
    bracketedPaste: payload.bracketedPaste ?? false,
    mouseTracking: payload.mouseTracking ?? 0,
    mouseSgr: payload.mouseSgr ?? false,
  };
}

// Returns the snapshot's title, if it has one; false when the answer is not a grid.
export function takeSnapshot(mirror: Mirror, answer: SnapshotAnswer): { title?: string } | false {
  if (answer.kind !== 'grid') return false;
  // Diffs that came in while the snapshot was on its way and are newer than it still apply on top:
  // dropping them would leave the view behind until the next output.
  const newer = mirror.queue.filter((diff) => diff.seq > answer.seq);
  forgetPending(mirror);
  mirror.queue = newer;
  const payload = answer.payload;
  mirror.screen = screenOf(payload);
  mirror.seq = answer.seq;
  const len = payload.scrollbackLen ?? 0;
  const base = payload.scrollbackBase ?? 0;
  if (len !== mirror.scrollbackLen || base !== mirror.scrollbackBase) {
    const grownEnd = base + len - (mirror.scrollbackBase + mirror.scrollbackLen);
    const grew = len > mirror.scrollbackLen;
    mirror.scrollbackLen = len;
    mirror.scrollbackBase = base;
    for (const row of mirror.cache.keys()) if (row < base || row >= base + len) mirror.cache.delete(row);
    for (const row of mirror.inFlight) if (row < base || row >= base + len) mirror.inFlight.delete(row);
    if (mirror.offset > len) mirror.offset = len;
    else if (mirror.offset > 0 && grew && grownEnd > 0) mirror.offset = Math.min(len, mirror.offset + grownEnd);
  } else if (mirror.offset > len) mirror.offset = len;
  return payload.title !== undefined ? { title: payload.title } : {};
}

export type QueueOutcome = 'scheduled' | 'resync';

// A full queue is replaced by one snapshot instead of being worked through.
export function enqueueDiff(mirror: Mirror, diff: GridDiffEvent): QueueOutcome {
  if (mirror.queue.length >= kDiffQueueLimit) {
    forgetPending(mirror);
    return 'resync';
  }
  mirror.queue.push(diff);
  return 'scheduled';
}

export function applyScrollMove(cells: GridCell[], rows: number, cols: number, move: ScrollMove) {
  const top = Math.max(0, Math.min(rows - 1, move.top));
  const bottom = Math.max(0, Math.min(rows - 1, move.bottom));
  if (bottom < top || move.delta === 0) return;
  const n = Math.min(Math.abs(move.delta), bottom - top + 1);
  const blankRow = () => Array.from({ length: cols }, blankCell);
  const region: GridCell[][] = [];
  for (let row = top; row <= bottom; row++) region.push(cells.slice(row * cols, row * cols + cols));
  const moved =
    move.delta > 0
      ? [...region.slice(n), ...Array.from({ length: n }, blankRow)]
      : [...Array.from({ length: n }, blankRow), ...region.slice(0, region.length - n)];
  moved.forEach((line, i) => cells.splice((top + i) * cols, cols, ...line));
}

// Where a dirty row lands after a move, or null when it leaves the region.
function remapRow(row: number, move: ScrollMove, rows: number): number | null {
  const top = Math.max(0, Math.min(rows - 1, move.top));
  const bottom = Math.max(0, Math.min(rows - 1, move.bottom));
  if (bottom < top || move.delta === 0 || row < top || row > bottom) return row;
  const target = row - move.delta;
  return target < top || target > bottom ? null : target;
}

export type DiffOutcome = 'applied' | 'ignored' | 'resync';

export function applyDiff(mirror: Mirror, diff: GridDiffEvent, setTitle: (title: string) => void): DiffOutcome {
  const screen = mirror.screen;
  if (screen === null) return 'resync';
  if (diff.seq <= mirror.seq) return 'ignored';
  if (diff.baseSeq > mirror.seq) return 'resync';
  if (diff.title !== undefined) setTitle(diff.title);
  const scrolls = diff.scrolls ?? [];
  if (diff.rowsTotal !== screen.rows || diff.colsTotal !== screen.cols) {
    const rows = diff.rowsTotal;
    const cols = diff.colsTotal;
    const cells = Array.from({ length: rows * cols }, blankCell);
    for (const move of scrolls) applyScrollMove(cells, rows, cols, move);
    for (const line of diff.rows) if (line.row >= 0 && line.row < rows) cells.splice(line.row * cols, cols, ...fitRow(line.cells, cols));
    mirror.screen = { ...modesOf(diff), rows, cols, cells };
    mirror.seq = diff.seq;
    mirror.fullRedraw = true;
    mirror.dirty.clear();
    mirror.scrolls = [];
    mirror.cache.clear();
    mirror.inFlight.clear();
    return 'applied';
  }
  for (const move of scrolls) {
    applyScrollMove(screen.cells, screen.rows, screen.cols, move);
    if (mirror.selection !== null) {
      for (let row = Math.max(0, move.top); row <= Math.min(screen.rows - 1, move.bottom); row++) mirror.dirty.add(row);
    } else {
      const remapped = new Set<number>();
      for (const row of mirror.dirty) {
        const target = remapRow(row, move, screen.rows);
        if (target !== null) remapped.add(target);
      }
      mirror.dirty = remapped;
      mirror.scrolls.push(move);
    }
  }
  for (const line of diff.rows) {
    if (line.row < 0 || line.row >= screen.rows) continue;
    screen.cells.splice(line.row * screen.cols, screen.cols, ...fitRow(line.cells, screen.cols));
    mirror.dirty.add(line.row);
  }
  mirror.dirty.add(screen.cursorRow);
  Object.assign(screen, modesOf(diff));
  mirror.dirty.add(screen.cursorRow);
  mirror.seq = diff.seq;
  if (takeScrollback(mirror, diff.scrollbackLen ?? 0, diff.scrollbackBase ?? 0)) mirror.fullRedraw = true;
  return 'applied';
}

function fitRow(cells: GridCell[], cols: number): GridCell[] {
  if (cells.length === cols) return cells;
  const out = cells.slice(0, cols);
  while (out.length < cols) out.push(blankCell());
  return out;
}

function modesOf(diff: GridDiffEvent) {
  return {
    cursorRow: diff.cursorRow,
    cursorCol: diff.cursorCol,
    cursorVisible: diff.cursorVisible,
    cursorKeysApp: diff.cursorKeysApp,
    bracketedPaste: diff.bracketedPaste,
    mouseTracking: diff.mouseTracking ?? 0,
    mouseSgr: diff.mouseSgr ?? false,
  };
}

// One animation frame's work on the queue: 'draw', or 'resync' when a snapshot must replace it.
export function drainQueue(mirror: Mirror, setTitle: (title: string) => void): 'draw' | 'resync' {
  const queue = mirror.queue;
  mirror.queue = [];
  for (const diff of queue) {
    if (applyDiff(mirror, diff, setTitle) === 'resync') {
      forgetPending(mirror);
      return 'resync';
    }
  }
  return 'draw';
}

// The live screen again, as every key that sends bytes and every paste asks.
export function returnToLive(mirror: Mirror): boolean {
  if (mirror.offset === 0) return false;
  mirror.offset = 0;
  mirror.wheelRest = 0;
  mirror.fullRedraw = true;
  return true;
}

// Wheel movement over a screen that does not take mouse reports; true when the offset moved.
export function wheelScroll(mirror: Mirror, deltaY: number): boolean {
  if (mirror.scrollbackLen === 0 && mirror.offset === 0) return false;
  mirror.wheelRest += deltaY;
  const steps = Math.trunc(mirror.wheelRest / kWheelStep);
  if (steps === 0) return false;
  mirror.wheelRest -= steps * kWheelStep;
  const next = Math.max(0, Math.min(mirror.scrollbackLen, mirror.offset - steps));
  if (next === mirror.offset) return false;
  mirror.offset = next;
  mirror.fullRedraw = true;
  return true;
}

// What view row r shows: a scrollback row (null while not fetched) or a screen row.
export function viewRow(mirror: Mirror, r: number): GridCell[] | null {
  const screen = mirror.screen;
  if (screen === null) return null;
  const back = Math.min(mirror.offset, screen.rows);
  if (r < back) return mirror.cache.get(mirror.scrollbackBase + mirror.scrollbackLen - mirror.offset + r) ?? null;
  const row = r - mirror.offset;
  return screen.cells.slice(row * screen.cols, row * screen.cols + screen.cols);
}

// The next scrollback request for the visible part, its rows marked in flight; null when none.
export function nextScrollbackRequest(mirror: Mirror): { start: number; count: number } | null {
  const screen = mirror.screen;
  if (screen === null || mirror.offset === 0) return null;
  const back = Math.min(mirror.offset, screen.rows);
  const firstShown = mirror.scrollbackBase + mirror.scrollbackLen - mirror.offset;
  const missing: number[] = [];
  for (let r = 0; r < back; r++) {
    const row = firstShown + r;
    if (!mirror.cache.has(row) && !mirror.inFlight.has(row)) missing.push(row);
  }
  if (missing.length === 0) return null;
  const first = Math.max(missing[0]!, mirror.scrollbackBase);
  const last = missing[missing.length - 1]!;
  let count = 0;
  for (let row = first; row <= last && row < mirror.scrollbackBase + mirror.scrollbackLen; row++) {
    if (mirror.inFlight.has(row)) break;
    count += 1;
  }
  if (count === 0) return null;
  for (let row = first; row < first + count; row++) mirror.inFlight.add(row);
  return { start: first - mirror.scrollbackBase, count };
}

export function takeScrollbackAnswer(mirror: Mirror, answer: ScrollbackAnswer) {
  answer.rows.forEach((row, i) => mirror.cache.set(answer.scrollbackBase + answer.start + i, row));
  if (takeScrollback(mirror, answer.scrollbackLen, answer.scrollbackBase) || mirror.offset > 0) mirror.fullRedraw = true;
}

export function finishScrollbackRequest(mirror: Mirror, request: { start: number; count: number }, base: number) {
  for (let i = 0; i < request.count; i++) mirror.inFlight.delete(base + request.start + i);
}

export function cellAt(x: number, y: number, cellWidth: number, cellHeight: number, screen: ScreenCopy): CellPoint {
  const clamp = (value: number, max: number) => Math.max(0, Math.min(max, value));
  return { row: clamp(Math.floor(y / cellHeight), screen.rows - 1), col: clamp(Math.floor(x / cellWidth), screen.cols - 1) };
}

export function orderedSelection(mirror: Mirror): [CellPoint, CellPoint] | null {
  const selection = mirror.selection;
  if (selection === null) return null;
  const { anchor, head } = selection;
  const anchorFirst = anchor.row < head.row || (anchor.row === head.row && anchor.col <= head.col);
  return anchorFirst ? [anchor, head] : [head, anchor];
}

export function selectionText(mirror: Mirror): string {
  const screen = mirror.screen;
  const ends = orderedSelection(mirror);
  if (screen === null || ends === null) return '';
  const [start, end] = ends;
  const lines: string[] = [];
  for (let row = start.row; row <= end.row; row++) {
    if (row < 0 || row >= screen.rows) continue;
    const from = row === start.row ? start.col : 0;
    const to = row === end.row ? end.col : screen.cols - 1;
    let text = '';
    for (let col = from; col <= Math.min(to, screen.cols - 1); col++) {
      const cell = screen.cells[row * screen.cols + col]!;
      if (cell.width === 0) continue;
      text += cellGlyph(cell);
    }
    lines.push(text.trimEnd());
  }
  return lines.join('\n');
}
