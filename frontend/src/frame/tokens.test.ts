// The screens' stylesheets take their colours, spacings, radii and type sizes from the tokens, so
// both appearances stay whole when a value changes in one place.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const kSrc = path.resolve(import.meta.dirname, '..');

function sheets(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const full = path.join(folder, name);
    if (statSync(full).isDirectory()) return sheets(full);
    return name.endsWith('.css') ? [full] : [];
  });
}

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

describe('design tokens', () => {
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
