// Keys, pastes and mouse reports turned into the bytes the program on the terminal reads.
import { makeChord, shortcutHint, type KeyChord, type Platform } from '../keybindings/chord';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export type KeyAction = { kind: 'copy' } | { kind: 'paste' } | { kind: 'interrupt' } | { kind: 'bytes'; bytes: string } | null;

const ESC = '\x1b';
const kCursorKeys: Record<string, string> = { ArrowUp: 'A', ArrowDown: 'B', ArrowRight: 'C', ArrowLeft: 'D', Home: 'H', End: 'F' };
const kFixedKeys: Record<string, string> = {
  Enter: '\r',
  Backspace: '\x7f',
  Escape: ESC,
  PageUp: `${ESC}[5~`,
  PageDown: `${ESC}[6~`,
  Delete: `${ESC}[3~`,
};

export function keyBytes(event: KeyLike, cursorKeysApp: boolean): string | null {
  const { key, ctrlKey, shiftKey, altKey, metaKey } = event;
  if (ctrlKey && !shiftKey && !altKey && !metaKey && /^[A-Za-z]$/.test(key)) {
    return String.fromCharCode(key.toUpperCase().charCodeAt(0) - 64);
  }
  const fixed = kFixedKeys[key];
  if (fixed !== undefined) return fixed;
  if (key === 'Tab') {
    if (ctrlKey || altKey || metaKey) return null;
    return shiftKey ? `${ESC}[Z` : '\t';
  }
  const cursor = kCursorKeys[key];
  if (cursor !== undefined) return `${ESC}${cursorKeysApp ? 'O' : '['}${cursor}`;
  if ([...key].length === 1 && !metaKey && !altKey) return key;
  return null;
}

export function classifyKey(event: KeyLike, cursorKeysApp: boolean, mac: boolean): KeyAction {
  const letter = event.key.toLowerCase();
  if (letter === 'c' && (event.metaKey || (event.ctrlKey && event.shiftKey))) return { kind: 'copy' };
  if (!mac && letter === 'v' && event.ctrlKey && event.shiftKey) return { kind: 'paste' };
  if (letter === 'c' && event.ctrlKey && !event.shiftKey) return { kind: 'interrupt' };
  const bytes = keyBytes(event, cursorKeysApp);
  return bytes === null ? null : { kind: 'bytes', bytes };
}

// The terminal's own keys as its menu and footer name them, in this platform's key names;
// `classifyKey` is what acts on them. Interrupt and end of input are Control on every platform:
// the program on the terminal reads them.
export function terminalKeyHints(platform: Platform): { copy: string; paste: string; interrupt: string; endOfInput: string } {
  const mac = platform === 'mac';
  const hint = (chord: KeyChord) => shortcutHint([chord], platform);
  const control = (key: string) => (mac ? makeChord(key, { ctrl: true }) : makeChord(key, { mod: true }));
  return {
    copy: hint(makeChord('c', { mod: true, shift: !mac })),
    paste: hint(makeChord('v', { mod: true, shift: !mac })),
    interrupt: hint(control('c')),
    endOfInput: hint(control('d')),
  };
}

const kPasteEnd = `${ESC}[201~`;

// A pasted end marker would let the text out of the bracket early, so it never passes.
export function pasteBytes(text: string, bracketed: boolean): string {
  const clean = text.split(kPasteEnd).join('');
  return bracketed ? `${ESC}[200~${clean}${kPasteEnd}` : clean;
}

export function mouseModifiers(event: { shiftKey: boolean; altKey: boolean; metaKey: boolean; ctrlKey: boolean }): number {
  return (event.shiftKey ? 4 : 0) + (event.metaKey || event.altKey ? 8 : 0) + (event.ctrlKey ? 16 : 0);
}

// SGR form only; row and column count from 0 here and from 1 on the wire.
export function mouseReport(code: number, row: number, col: number, release: boolean): string {
  return `${ESC}[<${code};${col + 1};${row + 1}${release ? 'm' : 'M'}`;
}
