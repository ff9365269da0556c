import { describe, expect, it } from 'vitest';
import { chordFromEvent, chordsEqual, isMacPlatform, makeChord, normalizeKey, sequenceText, shortcutHint } from './chord';

describe('normalizeKey', () => {
  it.each([
    ['a lone letter is lowered', 'K', 'k'],
    ['"{" names its base key', '{', '['],
    ['"}" names its base key', '}', ']'],
    ['"|" names its base key', '|', '\\'],
    ['"_" names its base key', '_', '-'],
    ['Esc is Escape', 'Esc', 'Escape'],
    ['Spacebar is the blank', 'Spacebar', ' '],
    ['named keys keep their case', 'ArrowLeft', 'ArrowLeft'],
    ['Tab stays', 'Tab', 'Tab'],
  ])('%s', (_label, key, expected) => {
    expect(normalizeKey(key)).toBe(expected);
  });
});

describe('isMacPlatform', () => {
  it.each([
    ['MacIntel platform', { platform: 'MacIntel' }, true],
    ['iPad platform', { platform: 'iPad' }, true],
    ['Linux with a Mac user agent', { platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }, true],
    ['Linux', { platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' }, false],
    ['nothing known', {}, false],
  ])('%s', (_label, navigatorLike, expected) => {
    expect(isMacPlatform(navigatorLike)).toBe(expected);
  });
});

describe('chordFromEvent', () => {
  it.each([
    ['Control pressed alone', 'non-mac', { key: 'Control', ctrlKey: true }, null],
    ['Shift pressed alone', 'mac', { key: 'Shift', shiftKey: true }, null],
    ['an event without a key', 'non-mac', {}, null],
    ['Ctrl is the mod key off the Mac', 'non-mac', { key: 'k', ctrlKey: true }, { key: 'k', mod: true }],
    ['Meta off the Mac is meta', 'non-mac', { key: 'k', metaKey: true }, { key: 'k', meta: true }],
    ['Cmd is the mod key on the Mac', 'mac', { key: 'k', metaKey: true }, { key: 'k', mod: true }],
    ['Control on the Mac is ctrl', 'mac', { key: 'Tab', ctrlKey: true }, { key: 'Tab', ctrl: true }],
    ['a shifted bracket is the bracket', 'non-mac', { key: '}', ctrlKey: true, shiftKey: true }, { key: ']', mod: true, shift: true }],
    ['an upper-case letter from Shift', 'non-mac', { key: 'D', ctrlKey: true, shiftKey: true }, { key: 'd', mod: true, shift: true }],
  ] as const)('%s', (_label, platform, event, expected) => {
    expect(chordFromEvent(event, platform)).toEqual(expected);
  });
});

describe('chord text', () => {
  it.each([
    ['mod off the Mac', makeChord('k', { mod: true }), 'non-mac', 'Ctrl+K'],
    ['mod, ctrl, alt and shift on the Mac', makeChord('1', { mod: true, ctrl: true, alt: true, shift: true }), 'mac', 'Cmd+Ctrl+Option+Shift+1'],
    ['meta off the Mac', makeChord('x', { meta: true, alt: true }), 'non-mac', 'Meta+Alt+X'],
    ['the blank', makeChord(' ', { mod: true }), 'non-mac', 'Ctrl+Space'],
    ['Escape', makeChord('Escape'), 'mac', 'Esc'],
    ['an arrow', makeChord('ArrowDown', { mod: true, shift: true }), 'non-mac', 'Ctrl+Shift+Down'],
    ['the backslash', makeChord('\\', { mod: true }), 'non-mac', 'Ctrl+\\'],
    ['a named key', makeChord('Enter', { mod: true, shift: true }), 'mac', 'Cmd+Shift+Enter'],
  ] as const)('%s', (_label, chord, platform, expected) => {
    expect(sequenceText([chord], platform)).toBe(expected);
  });

  it('joins the chords of a sequence with a blank', () => {
    expect(sequenceText([makeChord('k', { mod: true }), makeChord('l', { mod: true })], 'non-mac')).toBe('Ctrl+K Ctrl+L');
  });

  it('treats absent and false flags alike when comparing', () => {
    expect(chordsEqual({ key: 'K', mod: true }, makeChord('k', { mod: true, shift: false }))).toBe(true);
    expect(chordsEqual(makeChord('k', { mod: true }), makeChord('k', { mod: true, shift: true }))).toBe(false);
  });
});

describe('shortcutHint', () => {
  it.each([
    ['non-mac', [makeChord('Enter', { mod: true })], 'Ctrl + Enter'],
    ['mac', [makeChord('Enter', { mod: true })], '⌘ + Enter'],
    ['mac', [makeChord('k', { mod: true, shift: true })], '⌘ + Shift + K'],
    ['non-mac', [makeChord('k', { mod: true }), makeChord('s')], 'Ctrl + K S'],
  ] as const)('spells %s keys: %j', (platform, sequence, text) => {
    expect(shortcutHint(sequence, platform)).toBe(text);
  });
});
