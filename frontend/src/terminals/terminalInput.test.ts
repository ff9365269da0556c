import { describe, expect, it } from 'vitest';
import { classifyKey, mouseModifiers, mouseReport, pasteBytes, terminalKeyHints, type KeyLike } from './terminalInput';

const key = (name: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: name,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe('terminal keys', () => {
  it.each([
    ['Ctrl+A', key('a', { ctrlKey: true }), false, '\x01'],
    ['Ctrl+Z', key('Z', { ctrlKey: true }), false, '\x1a'],
    ['Enter', key('Enter'), false, '\r'],
    ['Backspace', key('Backspace'), false, '\x7f'],
    ['Tab', key('Tab'), false, '\t'],
    ['Shift+Tab', key('Tab', { shiftKey: true }), false, '\x1b[Z'],
    ['Ctrl+Tab', key('Tab', { ctrlKey: true }), false, null],
    ['Alt+Tab', key('Tab', { altKey: true }), false, null],
    ['Meta+Tab', key('Tab', { metaKey: true }), false, null],
    ['Escape', key('Escape'), false, '\x1b'],
    ['ArrowUp', key('ArrowUp'), false, '\x1b[A'],
    ['ArrowUp, application mode', key('ArrowUp'), true, '\x1bOA'],
    ['ArrowLeft, application mode', key('ArrowLeft'), true, '\x1bOD'],
    ['Home', key('Home'), false, '\x1b[H'],
    ['End, application mode', key('End'), true, '\x1bOF'],
    ['PageUp', key('PageUp'), false, '\x1b[5~'],
    ['PageDown', key('PageDown'), false, '\x1b[6~'],
    ['Delete', key('Delete'), false, '\x1b[3~'],
    ['a letter', key('é'), false, 'é'],
    ['Ctrl+Shift+X, not a shortcut', key('X', { ctrlKey: true, shiftKey: true }), false, 'X'],
    ['Alt+x', key('x', { altKey: true }), false, null],
    ['F1', key('F1'), false, null],
  ])('%s', (_name, event, app, bytes) => {
    expect(classifyKey(event, app, false)).toEqual(bytes === null ? null : { kind: 'bytes', bytes });
  });

  it.each([
    ['Ctrl+C', key('c', { ctrlKey: true }), false, 'interrupt'],
    ['Ctrl+Shift+C', key('C', { ctrlKey: true, shiftKey: true }), false, 'copy'],
    ['Meta+C', key('c', { metaKey: true }), true, 'copy'],
    ['Ctrl+Shift+V', key('V', { ctrlKey: true, shiftKey: true }), false, 'paste'],
  ])('%s is a shortcut', (_name, event, mac, kind) => {
    expect(classifyKey(event, false, mac)).toEqual({ kind });
  });

  it('leaves Ctrl+Shift+V to the letter on macOS', () => {
    expect(classifyKey(key('V', { ctrlKey: true, shiftKey: true }), false, true)).toEqual({ kind: 'bytes', bytes: 'V' });
  });
});

// The menu and the footer name this platform's keys.
describe('the terminal key hints', () => {
  it.each([
    ['Linux', 'non-mac', { copy: 'Ctrl + Shift + C', paste: 'Ctrl + Shift + V', interrupt: 'Ctrl + C', endOfInput: 'Ctrl + D' }],
    ['macOS', 'mac', { copy: '⌘ + C', paste: '⌘ + V', interrupt: 'Ctrl + C', endOfInput: 'Ctrl + D' }],
  ] as const)('on %s', (_name, platform, hints) => {
    expect(terminalKeyHints(platform)).toEqual(hints);
  });
});

describe('pasting', () => {
  it.each([
    ['a\x1b[201~b', true, '\x1b[200~ab\x1b[201~'],
    ['a\x1b[201~b', false, 'ab'],
    ['x\x1b[201~\x1b[201~', true, '\x1b[200~x\x1b[201~'],
    ['plain', false, 'plain'],
  ])('%j with bracketed paste %s sends %j', (text, bracketed, bytes) => {
    expect(pasteBytes(text, bracketed)).toBe(bytes);
  });
});

describe('mouse reports', () => {
  it('encodes SGR presses and releases from 1 with the modifier values', () => {
    expect(mouseReport(0 + mouseModifiers({ shiftKey: false, altKey: true, metaKey: false, ctrlKey: true }), 4, 9, false)).toBe('\x1b[<24;10;5M');
    expect(mouseReport(2, 0, 0, true)).toBe('\x1b[<2;1;1m');
    expect(mouseModifiers({ shiftKey: true, altKey: false, metaKey: true, ctrlKey: false })).toBe(12);
  });
});
