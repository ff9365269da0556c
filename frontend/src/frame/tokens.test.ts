// The screens' stylesheets take their colours, spacings, radii and type sizes from the tokens, so
// both appearances stay whole when a value changes in one place.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const kSrc = path.resolve(import.meta.dirname, '..');

function filesEndingIn(folder: string, endings: string[]): string[] {
  return readdirSync(folder).flatMap((name) => {
    const full = path.join(folder, name);
    if (statSync(full).isDirectory()) return filesEndingIn(full, endings);
    return endings.some((ending) => name.endsWith(ending)) ? [full] : [];
  });
}
const sheets = (folder: string) => filesEndingIn(folder, ['.css']);

// What a stylesheet other than the tokens may not spell out.
export function hardCodedValues(css: string): string[] {
  const found: string[] = [];
  const body = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const match of body.matchAll(/([a-z-]+)\s*:\s*([^;{}]+)/g)) {
    const [, property, value] = match as unknown as [string, string, string];
    if (/#[0-9a-f]{3,8}\b|\brgba?\(|\bhsla?\(/i.test(value)) found.push(`${property}: ${value.trim()}`);
    if (/^(padding|margin|gap|row-gap|column-gap|inset|font-size|border-radius)(-|$)/.test(property) && /\d(px|rem|em)\b/.test(value)) {
      found.push(`${property}: ${value.trim()}`);
    }
  }
  return found;
}

// Colour tables a widget takes in its own form rather than from the stylesheet's tokens.
export const kOwnFormColours: Record<string, string> = {
  'editor/editorConfig.ts': "the code editor's themes and options in Monaco's form (hex colours, a pixel size); editorConfig.test.ts holds their text at 4.5:1",
  'terminals/paint.ts': "the terminal's palette in xterm's form, painted as 24-bit colour; paint.test.ts holds its text at 4.5:1",
  'employees/presentation.ts': "each employee avatar's gradient, picked from its name, under white initials",
  'profiles/switcherModel.ts': "each profile avatar's hue, computed from its account",
};

// What a script may not spell out: a colour literal anywhere (a whole-string hex colour, or an
// rgb()/hsl() one), and in a style a fixed type size or font family. A value worked out at run
// time (a position, a size from the user's setting) is not a literal and passes.
export function hardCodedInCode(file: string, source: string): string[] {
  if (file in kOwnFormColours) return [];
  const found: string[] = [];
  const code = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  for (const match of code.matchAll(/(['"`])((?:\\.|(?!\1)[^\\])*)\1/g)) {
    const text = match[2]!;
    if (/^\s*#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})\s*$/i.test(text) || /\b(?:rgba?|hsla?)\(\s*[\d$.]/i.test(text)) found.push(text.trim());
  }
  for (const match of code.matchAll(/\b(color|background|backgroundColor|borderColor|outlineColor|fill|stroke)\s*:\s*(['"])([a-z]+)\2/gi)) {
    if (!/^(transparent|inherit|currentcolor|none|initial|unset)$/i.test(match[3]!)) found.push(`${match[1]}: ${match[3]}`);
  }
  for (const match of code.matchAll(/\b(fontSize|fontFamily|lineHeight)\s*:\s*(\d[\d.]*|(['"`])(?!var\()[^'"`$]*\3)/g)) {
    if (match[1] === 'lineHeight' && !/px|rem|em/.test(match[2]!)) continue;
    found.push(`${match[1]}: ${match[2]}`);
  }
  return found;
}

describe('design tokens', () => {
  it.each([
    ['an inline hex colour', 'a.tsx', `<img style={{ background: '#fff' }} />`, ['#fff']],
    ['an rgb colour in a table', 'a.ts', `const c = { cursor: 'rgba(56, 189, 248, 0.25)' };`, ['rgba(56, 189, 248, 0.25)']],
    ['a named colour in a style', 'a.tsx', `<p style={{ color: 'white' }} />`, ['color: white']],
    ['an inline pixel font size', 'a.tsx', `<div style={{ fontSize: 12, fontFamily: 'monospace' }} />`, ['fontSize: 12', "fontFamily: 'monospace'"]],
    ['a font size in pixels as text', 'a.tsx', `<div style={{ fontSize: '19px' }} />`, ["fontSize: '19px'"]],
    ['a computed position and size', 'a.tsx', `<div style={{ top: y, left: \`\${x}px\`, width: size, fontSize: \`\${setting}px\`, fontFamily: 'var(--font-mono)' }} />`, []],
    ['an issue number in a message', 'a.ts', 'console.info(`compact aborted (#1769)`);', []],
    ['a listed table', 'terminals/paint.ts', `const kTable = ['#7c8798', '#f14c4c'];`, []],
    ['an unlisted table', 'terminals/other.ts', `const kTable = ['#7c8798', '#f14c4c'];`, ['#7c8798', '#f14c4c']],
  ])('the script check finds %s', (_name, file, source, expected) => {
    expect(hardCodedInCode(file, source)).toEqual(expected);
  });

  it('no screen script spells out a colour or a type size', () => {
    const offenders = filesEndingIn(kSrc, ['.ts', '.tsx'])
      .map((file) => path.relative(kSrc, file))
      .filter((file) => !/\.test\.tsx?$|\.d\.ts$/.test(file))
      .flatMap((file) => hardCodedInCode(file, readFileSync(path.join(kSrc, file), 'utf8')).map((value) => `${file}: ${value}`));
    expect(offenders).toEqual([]);
  });

  it('every listed colour table still holds a colour', () => {
    const stale = Object.keys(kOwnFormColours).filter(
      (file) => hardCodedInCode('unlisted', readFileSync(path.join(kSrc, file), 'utf8')).length === 0,
    );
    expect(stale).toEqual([]);
  });

  it.each([
    ['a hex colour', '.a { color: #fff; }', ['color: #fff']],
    ['an rgb colour in a shadow', '.a { box-shadow: 0 1px 2px rgb(0 0 0 / 10%); }', ['box-shadow: 0 1px 2px rgb(0 0 0 / 10%)']],
    ['a pixel padding', '.a { padding: 4px var(--space-2); }', ['padding: 4px var(--space-2)']],
    ['a rem gap', '.a { gap: 0.5rem; }', ['gap: 0.5rem']],
    ['a pixel radius', '.a { border-radius: 6px; }', ['border-radius: 6px']],
    ['tokens only', '.a { padding: var(--space-1) 0; color: var(--text); border: 1px solid var(--border); }', []],
  ])('the check finds %s', (_name, css, expected) => {
    expect(hardCodedValues(css)).toEqual(expected);
  });

  it('no screen stylesheet spells out a colour or a spacing', () => {
    const offenders = sheets(kSrc)
      .map((file) => path.relative(kSrc, file))
      .filter((file) => file !== 'frame/tokens.css')
      .flatMap((file) => hardCodedValues(readFileSync(path.join(kSrc, file), 'utf8')).map((value) => `${file}: ${value}`));
    expect(offenders).toEqual([]);
  });

  it('the light appearance gives every colour the dark one gives', () => {
    const tokens = readFileSync(path.join(kSrc, 'frame/tokens.css'), 'utf8');
    const block = (selector: string) => tokens.slice(tokens.indexOf(`${selector} {`), tokens.indexOf('}', tokens.indexOf(`${selector} {`)));
    const colours = (text: string) =>
      new Set([...text.matchAll(/(--[a-z0-9-]+):\s*(#[0-9a-f]+|rgb\()/gi)].map((m) => m[1]).filter((name) => !name?.startsWith('--terminal-')));
    const light = colours(block(':root.light'));
    expect([...colours(block(':root'))].filter((name) => !light.has(name!))).toEqual([]);
  });

  it('every syntax colour reads at 4.5:1 on the code background in both appearances', () => {
    const tokens = readFileSync(path.join(kSrc, 'frame/tokens.css'), 'utf8');
    const block = (selector: string) => tokens.slice(tokens.indexOf(`${selector} {`), tokens.indexOf('}', tokens.indexOf(`${selector} {`)));
    const value = (text: string, name: string) => text.match(new RegExp(`${name}:\\s*(#[0-9a-f]{6})`, 'i'))?.[1];
    const luminance = (hex: string) => {
      const [r, g, b] = [1, 3, 5].map((at) => {
        const channel = parseInt(hex.slice(at, at + 2), 16) / 255;
        return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
      }) as [number, number, number];
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const contrast = (a: string, b: string) => {
      const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
      return (high + 0.05) / (low + 0.05);
    };
    const short: string[] = [];
    let checked = 0;
    for (const selector of [':root', ':root.light']) {
      const text = block(selector);
      const ground = value(text, '--bg-code');
      expect(ground).toBeDefined();
      for (const [, name, colour] of text.matchAll(/(--syntax-[a-z]+):\s*(#[0-9a-f]{6})/gi)) {
        checked += 1;
        const ratio = contrast(colour!, ground!);
        if (ratio < 4.5) short.push(`${selector} ${name} ${ratio.toFixed(2)}`);
      }
    }
    expect(checked).toBeGreaterThanOrEqual(16);
    expect(short).toEqual([]);
  });
});
