// Feeds each case's bytes to a headless xterm (Unicode 11 widths) and prints the screen it
// ends with: stdin is a JSON list of {name, rows, cols, writes (base64 each, written in turn)}, stdout one JSON list
// of {name, cursorRow, cursorCol, cells: rows × cols of [text, width, fg, bg, attrs], null for an empty default cell}.
import { readFileSync } from 'node:fs';
import headless from '@xterm/headless';
import unicode11 from '@xterm/addon-unicode11';

const { Terminal } = headless;
const { Unicode11Addon } = unicode11;

const kDefault = 0xffffffff;
const kPalette = 0xfe000000;

function colour(cell, fg) {
  if (fg ? cell.isFgDefault() : cell.isBgDefault()) return kDefault;
  const value = fg ? cell.getFgColor() : cell.getBgColor();
  if (fg ? cell.isFgPalette() : cell.isBgPalette()) return (kPalette | value) >>> 0;
  return value >>> 0;
}

function attrs(cell) {
  return (
    (cell.isBold() ? 1 : 0) |
    (cell.isItalic() ? 2 : 0) |
    (cell.isUnderline() ? 4 : 0) |
    (cell.isInverse() ? 8 : 0) |
    (cell.isDim() ? 16 : 0) |
    (cell.isStrikethrough() ? 32 : 0)
  );
}

function screen(testCase) {
  const term = new Terminal({
    rows: testCase.rows,
    cols: testCase.cols,
    scrollback: 1000,
    allowProposedApi: true,
  });
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  return new Promise((resolve) => {
    const writes = testCase.writes.map((bytes) => Buffer.from(bytes, 'base64'));
    for (const bytes of writes.slice(0, -1)) term.write(bytes);
    term.write(writes.at(-1) ?? '', () => {
      const buffer = term.buffer.active;
      const cells = [];
      const cell = buffer.getNullCell();
      for (let y = 0; y < testCase.rows; ++y) {
        const line = buffer.getLine(buffer.baseY + y);
        for (let x = 0; x < testCase.cols; ++x) {
          line.getCell(x, cell);
          const item = [cell.getChars(), cell.getWidth(), colour(cell, true), colour(cell, false), attrs(cell)];
          const plain = item[0] === '' && item[1] === 1 && item[2] === kDefault && item[3] === kDefault && item[4] === 0;
          cells.push(plain ? null : item);
        }
      }
      resolve({ name: testCase.name, cursorRow: buffer.cursorY, cursorCol: buffer.cursorX, cells });
      term.dispose();
    });
  });
}

const cases = JSON.parse(readFileSync(0, 'utf8'));
const out = [];
for (const testCase of cases) out.push(await screen(testCase));
process.stdout.write(JSON.stringify(out));
