// Chords, the units a key binding is made of, and how key events become chords.

export type Platform = 'mac' | 'non-mac';
export type BindingContext = 'all' | 'terminal' | 'non-terminal';

// Flags are present only when true, so stored chords stay small and compare by shape.
export interface KeyChord {
  key: string;
  mod?: true;
  shift?: true;
  alt?: true;
  ctrl?: true;
  meta?: true;
}

export interface KeyBinding {
  sequence: KeyChord[];
  platform?: Platform;
  context?: BindingContext;
}

export const kChordFlags = ['mod', 'shift', 'alt', 'ctrl', 'meta'] as const;
export type ChordFlag = (typeof kChordFlags)[number];

// What a key-down looks like to us; a DOM KeyboardEvent fits, and so does a plain object in tests.
export interface KeyEventLike {
  key?: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
}

// Shift turns these into their base key on a US layout; bindings name the base key so
// Mod+Shift+] matches whatever the layout reports for it.
const kShiftedToBase: Record<string, string> = { '{': '[', '}': ']', '|': '\\', _: '-' };
const kModifierKeys = new Set(['Alt', 'Control', 'Meta', 'Shift']);

export function normalizeKey(key: string): string {
  if (key === 'Esc') return 'Escape';
  if (key === 'Spacebar') return ' ';
  if ([...key].length !== 1) return key;
  return kShiftedToBase[key] ?? key.toLowerCase();
}

export function isMacPlatform(navigatorLike: { platform?: string; userAgent?: string } | undefined): boolean {
  if (navigatorLike === undefined) return false;
  if (/mac|iphone|ipad|ipod/i.test(navigatorLike.platform ?? '')) return true;
  return /mac os x|macintosh|iphone|ipad|ipod/i.test(navigatorLike.userAgent ?? '');
}

export function detectPlatform(): Platform {
  return isMacPlatform(typeof navigator === 'undefined' ? undefined : navigator) ? 'mac' : 'non-mac';
}

export function makeChord(key: string, flags: Partial<Record<ChordFlag, boolean | undefined>> = {}): KeyChord {
  const chord: KeyChord = { key: normalizeKey(key) };
  for (const flag of kChordFlags) {
    if (flags[flag] === true) chord[flag] = true;
  }
  return chord;
}

// A modifier pressed alone gives no chord: it is only the start of one.
export function chordFromEvent(event: KeyEventLike, platform: Platform): KeyChord | null {
  if (typeof event.key !== 'string' || event.key === '' || kModifierKeys.has(event.key)) return null;
  const mac = platform === 'mac';
  return makeChord(event.key, {
    mod: mac ? event.metaKey : event.ctrlKey,
    shift: event.shiftKey,
    alt: event.altKey,
    ctrl: mac && event.ctrlKey,
    meta: !mac && event.metaKey,
  });
}

export function chordsEqual(a: KeyChord, b: KeyChord): boolean {
  return (
    normalizeKey(a.key) === normalizeKey(b.key) && kChordFlags.every((flag) => (a[flag] === true) === (b[flag] === true))
  );
}

export function sequencesEqual(a: readonly KeyChord[], b: readonly KeyChord[]): boolean {
  return a.length === b.length && a.every((chord, index) => chordsEqual(chord, b[index] as KeyChord));
}

export function isSequencePrefix(prefix: readonly KeyChord[], of: readonly KeyChord[]): boolean {
  return prefix.length <= of.length && prefix.every((chord, index) => chordsEqual(chord, of[index] as KeyChord));
}

export function bindingsEqual(a: KeyBinding, b: KeyBinding): boolean {
  return a.platform === b.platform && a.context === b.context && sequencesEqual(a.sequence, b.sequence);
}

const kKeyLabels: Record<string, string> = {
  ' ': 'Space',
  Escape: 'Esc',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
};

export function chordParts(chord: KeyChord, platform: Platform): string[] {
  const mac = platform === 'mac';
  const parts: string[] = [];
  if (chord.mod) parts.push(mac ? 'Cmd' : 'Ctrl');
  if (chord.ctrl) parts.push('Ctrl');
  if (chord.meta) parts.push('Meta');
  if (chord.alt) parts.push(mac ? 'Option' : 'Alt');
  if (chord.shift) parts.push('Shift');
  const label = kKeyLabels[chord.key];
  parts.push(label ?? ([...chord.key].length === 1 ? chord.key.toUpperCase() : chord.key));
  return parts;
}

export function chordText(chord: KeyChord, platform: Platform): string {
  return chordParts(chord, platform).join('+');
}

export function sequenceText(sequence: readonly KeyChord[], platform: Platform): string {
  return sequence.map((chord) => chordText(chord, platform)).join(' ');
}

// A shortcut as the page's hints spell it: this platform's key names, spaced ("Ctrl + Enter",
// "⌘ + Enter"), so a hint never shows another platform's keys.
export function shortcutHint(sequence: readonly KeyChord[], platform: Platform): string {
  const mac = platform === 'mac';
  return sequence
    .map((chord) => {
      const parts = chordParts(chord, platform);
      if (mac && chord.mod) parts[0] = '⌘';
      return parts.join(' + ');
    })
    .join(' ');
}
