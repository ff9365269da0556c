// Paints the screen copy into an xterm instance that never sees the program's bytes: each
// frame writes absolute cursor moves, 24-bit SGR and the changed rows, and carries out the
// scroll moves inside scroll margins so moved rows need no repaint.
import { cellGlyph, orderedSelection, viewRow, type Mirror } from './screenMirror';
import { kAttrBold, kAttrDim, kAttrInverse, kAttrItalic, kAttrStrike, kAttrUnderline, type GridCell } from './types';

export const kBackground = '#090b0f';
export const kForeground = '#d7dde8';
export const kDimOpacity = 0.82;
// An agent's terminal marks its cursor and selection in the agent's own blue.
export const kAgentCursor = '#38bdf8';
export const kAgentSelection = 'rgba(56, 189, 248, 0.25)';
export const kSelection = 'rgba(80, 130, 200, 0.4)';

const kForegroundTable = [
  '#7c8798', '#f14c4c', '#23d18b', '#f5f543', '#4da3ff', '#d670d6', '#29b8db', '#e5e5e5',
  '#8b95a5', '#ff6b6b', '#32e39a', '#ffff66', '#69b7ff', '#e58be5', '#4fd7f3', '#ffffff',
];
const kBackgroundTable = [
  '#000000', '#cd3131', '#0dbc79', '#e5e510', '#2472c8', '#bc3fbc', '#11a8cd', '#e5e5e5',
  '#666666', '#f14c4c', '#23d18b', '#f5f543', '#3b8eea', '#d670d6', '#29b8db', '#ffffff',
];

export type Rgb = [number, number, number];
const kDefaultColor = 0xffffffff;

const hex = (text: string): Rgb => [1, 3, 5].map((at) => parseInt(text.slice(at, at + 2), 16)) as Rgb;

// null for the default colour.
export function colorOf(value: number | undefined, table: 'fg' | 'bg'): Rgb | null {
  if (value === undefined || value >>> 0 === kDefaultColor) return null;
  const v = value >>> 0;
  if (v >>> 24 === 0xfe) {
    const index = v & 0xff;
    if (index < 16) return hex((table === 'fg' ? kForegroundTable : kBackgroundTable)[index]!);
    if (index < 232) {
      const i = index - 16;
      const step = (k: number) => (k === 0 ? 0 : 55 + 40 * k);
      return [step(Math.floor(i / 36)), step(Math.floor((i % 36) / 6)), step(i % 6)];
    }
    const level = 8 + (index - 232) * 10;
    const grey = table === 'fg' ? Math.max(132, level) : level;
    return [grey, grey, grey];
  }
  return [(v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff];
}

// The colours a cell is painted in: glyph and fill (null fill = the background shows).
export function cellColors(cell: GridCell): { glyph: Rgb; fill: Rgb | null } {
  const attrs = cell.attrs ?? 0;
  let glyph: Rgb;
  let fill: Rgb | null;
  if (attrs & kAttrInverse) {
    fill = colorOf(cell.fg, 'fg') ?? hex(kForeground);
    glyph = colorOf(cell.bg, 'fg') ?? hex(kBackground);
  } else {
    fill = colorOf(cell.bg, 'bg');
    glyph = colorOf(cell.fg, 'fg') ?? hex(kForeground);
  }
  if (attrs & kAttrDim) {
    const under = fill ?? hex(kBackground);
    glyph = glyph.map((c, i) => Math.round(c * kDimOpacity + under[i]! * (1 - kDimOpacity))) as Rgb;
  }
  return { glyph, fill };
}

export function cellSgr(cell: GridCell): string {
  const attrs = cell.attrs ?? 0;
  const { glyph, fill } = cellColors(cell);
  const parts = ['0'];
  if (attrs & kAttrBold) parts.push('1');
  if (attrs & kAttrItalic) parts.push('3');
  if (attrs & kAttrUnderline) parts.push('4');
  if (attrs & kAttrStrike) parts.push('9');
  parts.push(`38;2;${glyph.join(';')}`);
  if (fill !== null) parts.push(`48;2;${fill.join(';')}`);
  return `\x1b[${parts.join(';')}m`;
}

function rowText(cells: GridCell[] | null, cols: number): string {
  let out = '';
  let last = '';
  for (let col = 0; col < cols; col++) {
    const cell = cells?.[col] ?? { ch: 0, width: 1 };
    if (cell.width === 0) continue;
    const sgr = cellSgr(cell);
    if (sgr !== last) {
      out += sgr;
      last = sgr;
    }
    // A wide character is written once; xterm fills its second column itself.
    out += cellGlyph(cell);
  }
  return out;
}

export interface PaintResult {
  data: string;
  selection: { col: number; row: number; length: number } | null;
}

// The writes of one frame, clearing the dirty rows, the scroll moves and the full-redraw flag.
export function paintFrame(mirror: Mirror): PaintResult {
  const screen = mirror.screen;
  if (screen === null) return { data: '', selection: null };
  const { rows, cols } = screen;
  // Autowrap off: a row written up to its last column never scrolls the screen.
  let data = '\x1b[?7l';
  const full = mirror.fullRedraw || mirror.offset > 0;
  const draw = new Set<number>();
  if (full) for (let r = 0; r < rows; r++) draw.add(r);
  else {
    for (const move of mirror.scrolls) {
      const top = Math.max(0, Math.min(rows - 1, move.top));
      const bottom = Math.max(0, Math.min(rows - 1, move.bottom));
      if (bottom < top || move.delta === 0) continue;
      const n = Math.min(Math.abs(move.delta), bottom - top + 1);
      data += `\x1b[0m\x1b[${top + 1};${bottom + 1}r\x1b[${n}${move.delta > 0 ? 'S' : 'T'}\x1b[r`;
      const vacated = move.delta > 0 ? bottom - n + 1 : top;
      for (let r = vacated; r < vacated + n; r++) draw.add(r);
    }
    for (const r of mirror.dirty) if (r >= 0 && r < rows) draw.add(r);
  }
  for (const r of [...draw].sort((a, b) => a - b)) data += `\x1b[${r + 1};1H${rowText(viewRow(mirror, r), cols)}`;
  data += '\x1b[0m';
  const showCursor =
    screen.cursorVisible && mirror.offset === 0 && screen.cursorRow < rows && screen.cursorCol < cols;
  if (showCursor) data += `\x1b[${screen.cursorRow + 1};${screen.cursorCol + 1}H\x1b[?25h`;
  else data += '\x1b[?25l';
  mirror.dirty.clear();
  mirror.scrolls = [];
  mirror.fullRedraw = false;
  const ends = orderedSelection(mirror);
  const selection =
    ends === null
      ? null
      : {
          col: ends[0].col,
          row: ends[0].row,
          length: (ends[1].row - ends[0].row) * cols + (ends[1].col - ends[0].col) + 1,
        };
  return { data, selection };
}
