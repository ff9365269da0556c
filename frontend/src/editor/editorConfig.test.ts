// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { editorSettingsOptions, editorThemeFor, kDarkPalette, kLightPalette, kTavroDarkTheme, kTavroLightTheme, readEditorSettings } from './editorConfig';
import { pageAppearance, watchPageAppearance } from './pageAppearance';

// WCAG 2 contrast of two #rrggbb colours.
function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16) / 255);
  const linear = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r!) + 0.7152 * linear(g!) + 0.0722 * linear(b!);
}
function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light! + 0.05) / (dark! + 0.05);
}

const themes = [
  ['tavro-dark', kTavroDarkTheme, kDarkPalette],
  ['tavro-light', kTavroLightTheme, kLightPalette],
] as const;

describe('editor colours', () => {
  // Every text colour the theme sets, over each ground text can sit on.
  const cases = themes.flatMap(([name, theme, palette]) => {
    const colors = theme.colors;
    const grounds = {
      background: colors['editor.background']!,
      'line highlight': colors['editor.lineHighlightBackground']!,
      selection: colors['editor.selectionBackground']!,
      'inactive selection': colors['editor.inactiveSelectionBackground']!,
    };
    const texts: Record<string, string> = {
      foreground: colors['editor.foreground']!,
      'line number': colors['editorLineNumber.foreground']!,
      'active line number': colors['editorLineNumber.activeForeground']!,
      'dimmed line number': colors['editorLineNumber.dimmedForeground']!,
      whitespace: colors['editorWhitespace.foreground']!,
      ...Object.fromEntries(
        [1, 2, 3, 4, 5, 6].map((n) => [`bracket ${n}`, colors[`editorBracketHighlight.foreground${n}`]!]),
      ),
      ...Object.fromEntries(theme.rules.map((rule) => [`token "${rule.token}"`, `#${rule.foreground}`])),
    };
    expect(palette.base).toBe(theme.base);
    return Object.entries(texts).flatMap(([text, color]) =>
      Object.entries(grounds).map(([ground, under]) => [name, text, ground, color, under] as const),
    );
  });

  it.each(cases)('%s: %s over the %s reads at 4.5:1', (_theme, _text, _ground, color, under) => {
    expect(color).toMatch(/^#[0-9a-f]{6}$/i);
    expect(contrast(color, under)).toBeGreaterThanOrEqual(4.5);
  });

  // The context menu draws its shortcuts at 0.7 opacity of the menu's foreground.
  it.each(themes)("%s: the context menu's text and its shortcuts read at 4.5:1", (_name, theme) => {
    const under = theme.colors['menu.background']!;
    const text = theme.colors['menu.foreground']!;
    const blend = (at: number) => Math.round(0.7 * parseInt(text.slice(at, at + 2), 16) + 0.3 * parseInt(under.slice(at, at + 2), 16));
    const shortcut = `#${[1, 3, 5].map((at) => blend(at).toString(16).padStart(2, '0')).join('')}`;
    expect(contrast(text, under)).toBeGreaterThanOrEqual(4.5);
    expect(contrast(shortcut, under)).toBeGreaterThanOrEqual(4.5);
  });

  it('sets every token its base theme colours, in both themes alike', () => {
    expect(kTavroDarkTheme.rules.map((rule) => rule.token)).toEqual(kTavroLightTheme.rules.map((rule) => rule.token));
    expect(kTavroDarkTheme.rules.map((rule) => rule.token)).toEqual(
      expect.arrayContaining(['', 'comment', 'keyword', 'string', 'number', 'regexp', 'type', 'delimiter']),
    );
  });
});

describe('editor theme and the page appearance', () => {
  it('follows the class the appearance store puts on the root, as it changes', async () => {
    const root = document.createElement('html');
    root.className = 'dark';
    const seen: string[] = [];
    const stop = watchPageAppearance(() => seen.push(editorThemeFor(pageAppearance(root))), root);
    expect(editorThemeFor(pageAppearance(root))).toBe('tavro-dark');
    root.classList.replace('dark', 'light');
    await Promise.resolve();
    root.classList.replace('light', 'dark');
    await Promise.resolve();
    stop();
    root.classList.replace('dark', 'light');
    await Promise.resolve();
    expect(seen).toEqual(['tavro-light', 'tavro-dark']);
  });
});

describe('the Editor section values', () => {
  it.each([
    [{}, { fontSize: 14, tabSize: 2, wordWrap: true }],
    [{ editorFontSize: 20, editorTabSize: 4, editorWordWrap: false }, { fontSize: 20, tabSize: 4, wordWrap: false }],
    [{ editorFontSize: 99, editorTabSize: 0, editorWordWrap: 'yes' }, { fontSize: 32, tabSize: 1, wordWrap: true }],
    [{ editorFontSize: Number.NaN, editorTabSize: 3.6 }, { fontSize: 14, tabSize: 4, wordWrap: true }],
  ])('%j reads as %j', (stored, settings) => {
    expect(readEditorSettings(stored)).toEqual(settings);
  });

  it('turns them into the options the editor takes', () => {
    expect(editorSettingsOptions({ fontSize: 20, tabSize: 4, wordWrap: false })).toEqual({ fontSize: 20, tabSize: 4, wordWrap: 'off' });
    expect(editorSettingsOptions(readEditorSettings({})).wordWrap).toBe('on');
  });
});
