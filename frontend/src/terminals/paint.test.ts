import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Terminal } from '@xterm/headless';
import { describe, expect, it } from 'vitest';
import { cellColors, colorOf, kBackground, kForeground, paintFrame, type Rgb } from './paint';
import { cellGlyph, createMirror, drainQueue, enqueueDiff, selectionText, takeSnapshot, type Mirror } from './screenMirror';
import { diffOf, snapshotOf, textRow } from './testTerminals';
import type { GridCell, GridDiffEvent } from './types';

// A diff as the backend's own test pins it: marks written after their base, also after a wide one.
const graphemes = JSON.parse(
  readFileSync(path.resolve(import.meta.dirname, '../../../tests/support/terminal_grapheme_diff.json'), 'utf8'),
) as { rows: number; cols: number; event: GridDiffEvent };

const palette = (index: number) => (0xfe000000 | index) >>> 0;

describe('colours', () => {
  it('the palette and the default text read at 4.5:1 on the terminal ground', () => {
    const luminance = ([r, g, b]: Rgb) =>
      [r, g, b]
        .map((value) => value / 255)
        .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
        .reduce((sum, c, at) => sum + c * [0.2126, 0.7152, 0.0722][at]!, 0);
    const hex = (text: string): Rgb => [1, 3, 5].map((at) => parseInt(text.slice(at, at + 2), 16)) as Rgb;
    const ground = luminance(hex(kBackground));
    const short = [hex(kForeground), ...Array.from({ length: 16 }, (_, index) => colorOf(palette(index), 'fg')!)]
      .map((colour) => ({ colour, ratio: (luminance(colour) + 0.05) / (ground + 0.05) }))
      .filter(({ ratio }) => ratio < 4.5);
    expect(short).toEqual([]);
  });

  it.each([
    [0xffffffff, 'fg', null],
    [palette(1), 'fg', [0xf1, 0x4c, 0x4c]],
    [palette(1), 'bg', [0xcd, 0x31, 0x31]],
    [palette(16), 'fg', [0, 0, 0]],
    [palette(16 + 36 * 5 + 6 * 1 + 2), 'fg', [255, 95, 135]],
    [palette(232), 'bg', [8, 8, 8]],
    [palette(232), 'fg', [132, 132, 132]],
    [palette(255), 'fg', [238, 238, 238]],
    [0x00123456, 'bg', [0x12, 0x34, 0x56]],
  ] as const)('%s as %s is %o', (value, table, rgb) => {
    expect(colorOf(value, table)).toEqual(rgb);
  });

  it('paints an inverse cell from the foreground table and blends dim text at 0.82', () => {
    expect(cellColors({ ch: 65, width: 1, fg: palette(1), bg: palette(1), attrs: 8 })).toEqual({
      glyph: [0xf1, 0x4c, 0x4c],
      fill: [0xf1, 0x4c, 0x4c],
    });
    expect(cellColors({ ch: 65, width: 1, attrs: 8 })).toEqual({ glyph: [9, 11, 15], fill: [0xd7, 0xdd, 0xe8] });
    expect(cellColors({ ch: 65, width: 1, attrs: 16 }).glyph).toEqual([178, 183, 193]);
  });
});

// The paint writes fed to a headless xterm must leave it showing the screen copy.
async function render(term: Terminal, data: string) {
  await new Promise<void>((done) => term.write(data, done));
}

function expectSameScreen(term: Terminal, mirror: Mirror) {
  const screen = mirror.screen!;
  const buffer = term.buffer.active;
  for (let row = 0; row < screen.rows; row++) {
    const line = buffer.getLine(row)!;
    for (let col = 0; col < screen.cols; col++) {
      const cell: GridCell = screen.cells[row * screen.cols + col]!;
      const shown = line.getCell(col)!;
      const where = `row ${row} col ${col}`;
      expect(shown.getWidth(), where).toBe(cell.width);
      if (cell.width === 0) continue;
      expect(shown.getChars() || ' ', where).toBe(cellGlyph(cell));
      const { glyph, fill } = cellColors(cell);
      const rgb = (value: number): Rgb => [(value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff];
      expect(shown.isFgRGB() && rgb(shown.getFgColor()), where).toEqual(glyph);
      if (fill === null) expect(shown.isBgDefault(), where).toBe(true);
      else expect(rgb(shown.getBgColor()), where).toEqual(fill);
      const attrs = cell.attrs ?? 0;
      expect([!!shown.isBold(), !!shown.isItalic(), !!shown.isUnderline(), !!shown.isStrikethrough()], where).toEqual([
        !!(attrs & 1),
        !!(attrs & 2),
        !!(attrs & 4),
        !!(attrs & 32),
      ]);
    }
  }
  if (screen.cursorVisible) expect([buffer.cursorY, buffer.cursorX]).toEqual([screen.cursorRow, screen.cursorCol]);
}

describe('painting into xterm', () => {
  it('reproduces the screen copy cell by cell through snapshots, row diffs and scroll moves', async () => {
    const rows = 5;
    const cols = 8;
    const term = new Terminal({ cols, rows, scrollback: 0, allowProposedApi: true });
    const mirror = createMirror();
    const styled = [
      ...textRow('ab', 2, { fg: palette(2), attrs: 1 }),
      ...textRow('中', 2, { bg: 0x00204060, attrs: 2 | 4 }),
      ...textRow('d', 1, { attrs: 8 | 16 }),
      ...textRow('e', 1, { fg: palette(200), attrs: 32 }),
      ...textRow('xy', 2),
    ];
    takeSnapshot(mirror, {
      seq: 1,
      kind: 'grid',
      payload: {
        rows,
        cols,
        cells: [...styled, ...['one', 'two', 'three', 'four'].flatMap((line) => textRow(line, cols))],
        cursorRow: 2,
        cursorCol: 5,
      },
    });
    await render(term, paintFrame(mirror).data);
    expectSameScreen(term, mirror);

    // Output at the bottom scrolls the lower region up and writes the last row, full width.
    enqueueDiff(
      mirror,
      diffOf(2, 1, [rows, cols], {
        scrolls: [{ top: 1, bottom: 4, delta: 1 }],
        rows: [{ row: 4, cells: textRow('last-row', cols, { fg: 0x00ff8800 }) }],
        cursorRow: 4,
        cursorCol: 7,
      }),
    );
    enqueueDiff(mirror, diffOf(3, 2, [rows, cols], { scrolls: [{ top: 0, bottom: 2, delta: -1 }], cursorRow: 4, cursorCol: 7 }));
    expect(drainQueue(mirror, () => {})).toBe('draw');
    const frame = paintFrame(mirror);
    // Moved rows are not written again.
    expect(frame.data).not.toContain('three');
    await render(term, frame.data);
    expectSameScreen(term, mirror);
    term.dispose();
  });
});

describe('graphemes', () => {
  function mirrorWithGraphemes(): Mirror {
    const mirror = createMirror();
    const blank = Array.from({ length: graphemes.rows }, () => '');
    takeSnapshot(mirror, snapshotOf(blank, graphemes.cols, 0));
    enqueueDiff(mirror, graphemes.event);
    expect(drainQueue(mirror, () => {})).toBe('draw');
    return mirror;
  }

  it('paints a cell with marks as its whole grapheme', async () => {
    const term = new Terminal({ cols: graphemes.cols, rows: graphemes.rows, scrollback: 0, allowProposedApi: true });
    const mirror = mirrorWithGraphemes();
    await render(term, paintFrame(mirror).data);
    const line = term.buffer.active.getLine(0)!;
    expect(line.getCell(0)!.getChars()).toBe('e\u0301');
    expect(line.getCell(0)!.getChars().normalize('NFC')).toBe('\u00e9');
    expect(line.getCell(2)!.getChars()).toBe('\u4e2d\u0308');
    expectSameScreen(term, mirror);
    term.dispose();
  });

  it('copies a cell with marks as its whole grapheme', () => {
    const mirror = mirrorWithGraphemes();
    mirror.selection = { anchor: { row: 0, col: 0 }, head: { row: 0, col: graphemes.cols - 1 } };
    expect(selectionText(mirror)).toBe('e\u0301 \u4e2d\u0308 x');
  });

  it.each([
    ['a grapheme', { ch: 101, width: 1, text: 'e\u0301' }, 'e\u0301'],
    ['a plain cell', { ch: 0x4e2d, width: 2 }, '\u4e2d'],
    ['an empty cell', { ch: 0, width: 1 }, ' '],
    ['controls in the text', { ch: 101, width: 1, text: 'e\u001b[2J\u0085' }, 'e[2J'],
    ['a C1 control alone', { ch: 0x9b, width: 1 }, ' '],
    ['a code point out of range', { ch: 0x110000, width: 1 }, ' '],
  ] as const)('%s shows as what it holds and nothing that acts', (_label, cell: GridCell, shown) => {
    expect(cellGlyph(cell)).toBe(shown);
  });
});
