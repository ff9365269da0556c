// The editor's fixed look and options, kept apart from the editor itself so tests can read them.
import type { editor } from 'monaco-editor/editor/editor.api';

export const kThemeName = 'tavro-dark';
export const kLightThemeName = 'tavro-light';

// The editor's theme for the page's appearance.
export function editorThemeFor(appearance: 'dark' | 'light'): string {
  return appearance === 'light' ? kLightThemeName : kThemeName;
}

export function workerKind(label: string): 'json' | 'css' | 'html' | 'typescript' | 'editor' {
  if (label === 'json') return 'json';
  if (label === 'css' || label === 'scss' || label === 'less') return 'css';
  if (label === 'html' || label === 'handlebars' || label === 'razor') return 'html';
  if (label === 'typescript' || label === 'javascript') return 'typescript';
  return 'editor';
}

// Every text colour of a theme reads at 4.5:1 or more over the editor's background, the current
// line's highlight and the selection (the table in editorConfig.test.ts holds them to it), so
// the base theme's own token colours, which do not, are all overridden here.
interface Palette {
  base: 'vs' | 'vs-dark';
  background: string;
  foreground: string;
  lineHighlight: string;
  selection: string;
  inactiveSelection: string;
  cursor: string;
  lineNumber: string;
  activeLineNumber: string;
  widget: string;
  border: string;
  slider: string;
  brackets: [string, string, string];
  tokens: Record<string, string>;
}

const kTokenNames = [
  'comment',
  'keyword',
  'string',
  'number',
  'regexp',
  'type',
  'function',
  'variable',
  'constant',
  'tag',
  'attribute.name',
  'attribute.value',
  'delimiter',
  'operator',
  'predefined',
  'invalid',
] as const;

export const kDarkPalette: Palette = {
  base: 'vs-dark',
  background: '#0f1623',
  foreground: '#e2e8f0',
  lineHighlight: '#1c2640',
  selection: '#1e3a5f',
  inactiveSelection: '#243049',
  cursor: '#38bdf8',
  lineNumber: '#9aa9bf',
  activeLineNumber: '#cbd5e1',
  widget: '#151d2e',
  border: '#1e293b',
  slider: '148, 163, 184',
  brackets: ['#ffd866', '#e9a6ea', '#7cc4ff'],
  tokens: {
    comment: '#7fb069',
    keyword: '#7cb7ff',
    string: '#e5a27f',
    number: '#b5cea8',
    regexp: '#f08c8c',
    type: '#4ec9b0',
    function: '#dcdcaa',
    variable: '#9cdcfe',
    constant: '#c8a2f0',
    tag: '#7cb7ff',
    'attribute.name': '#9cdcfe',
    'attribute.value': '#e5a27f',
    delimiter: '#cbd5e1',
    operator: '#cbd5e1',
    predefined: '#dcdcaa',
    invalid: '#ff9b9b',
  },
};

export const kLightPalette: Palette = {
  base: 'vs',
  background: '#ffffff',
  foreground: '#1e293b',
  lineHighlight: '#eef2f7',
  selection: '#d3e3fa',
  inactiveSelection: '#e3eaf3',
  cursor: '#0369a1',
  lineNumber: '#4e5d72',
  activeLineNumber: '#1e293b',
  widget: '#f8fafc',
  border: '#e2e8f0',
  slider: '71, 85, 105',
  brackets: ['#7a5300', '#8a2c8c', '#0b55b8'],
  tokens: {
    comment: '#2e6a1e',
    keyword: '#0b55b8',
    string: '#a3361a',
    number: '#0f6b50',
    regexp: '#a3213a',
    type: '#0c6470',
    function: '#6e5500',
    variable: '#1f4f8f',
    constant: '#6b2fb3',
    tag: '#0b55b8',
    'attribute.name': '#1f4f8f',
    'attribute.value': '#a3361a',
    delimiter: '#334155',
    operator: '#334155',
    predefined: '#6e5500',
    invalid: '#b42318',
  },
};

function themeOf(palette: Palette): editor.IStandaloneThemeData {
  const bare = (color: string) => color.slice(1);
  return {
    base: palette.base,
    inherit: true,
    rules: [
      { token: '', foreground: bare(palette.foreground) },
      ...kTokenNames.map((token) => ({
        token,
        foreground: bare(palette.tokens[token] ?? palette.foreground),
        ...(token === 'comment' ? { fontStyle: 'italic' } : {}),
      })),
    ],
    colors: {
      'editor.background': palette.background,
      'editor.foreground': palette.foreground,
      'editor.lineHighlightBackground': palette.lineHighlight,
      'editor.selectionBackground': palette.selection,
      'editor.inactiveSelectionBackground': palette.inactiveSelection,
      'editorCursor.foreground': palette.cursor,
      'editorLineNumber.foreground': palette.lineNumber,
      'editorLineNumber.activeForeground': palette.activeLineNumber,
      'editorLineNumber.dimmedForeground': palette.lineNumber,
      'editorWhitespace.foreground': palette.lineNumber,
      'editorBracketHighlight.foreground1': palette.brackets[0],
      'editorBracketHighlight.foreground2': palette.brackets[1],
      'editorBracketHighlight.foreground3': palette.brackets[2],
      'editorBracketHighlight.foreground4': palette.brackets[0],
      'editorBracketHighlight.foreground5': palette.brackets[1],
      'editorBracketHighlight.foreground6': palette.brackets[2],
      'editorBracketHighlight.unexpectedBracket.foreground': palette.tokens.invalid ?? palette.foreground,
      'editorWidget.background': palette.widget,
      'editorWidget.border': palette.border,
      // The context menu draws its shortcuts at 0.7 opacity of this foreground: the defaults' grey
      // fell under 4.5:1 on the light menu.
      'menu.background': palette.widget,
      'menu.foreground': palette.foreground,
      'editorGutter.background': palette.background,
      'editorOverviewRuler.border': palette.border,
      'scrollbarSlider.background': `rgba(${palette.slider}, 0.15)`,
      'scrollbarSlider.hoverBackground': `rgba(${palette.slider}, 0.25)`,
      'scrollbarSlider.activeBackground': `rgba(${palette.slider}, 0.35)`,
      'minimap.background': palette.background,
    },
  };
}

export const kTavroDarkTheme = themeOf(kDarkPalette);
export const kTavroLightTheme = themeOf(kLightPalette);

const kDefaultFontSize = 14;
const kDefaultTabSize = 2;

export const kEditorOptions: editor.IStandaloneEditorConstructionOptions = {
  theme: kThemeName,
  fontSize: kDefaultFontSize,
  fontFamily: "'JetBrains Mono', 'Fira Code', Consolas, monospace",
  fontLigatures: true,
  lineNumbers: 'on',
  minimap: { enabled: true, maxColumn: 80 },
  scrollBeyondLastLine: false,
  automaticLayout: true,
  tabSize: kDefaultTabSize,
  insertSpaces: true,
  wordWrap: 'on',
  renderWhitespace: 'selection',
  bracketPairColorization: { enabled: true },
  guides: { bracketPairs: true, indentation: true },
  smoothScrolling: true,
  cursorBlinking: 'smooth',
  cursorSmoothCaretAnimation: 'on',
  padding: { top: 8, bottom: 8 },
  // The gutter's fold arrows take a press and never the focus; folding stays on the keyboard
  // (Ctrl+Shift+[ and Ctrl+Shift+]).
  showFoldingControls: 'never',
};

// The Editor section's values as the editor applies them: size in pixels, spaces per tab and wrap.
export interface EditorSettings {
  fontSize: number;
  tabSize: number;
  wordWrap: boolean;
}

export const kDefaultEditorSettings: EditorSettings = { fontSize: 14, tabSize: 2, wordWrap: true };

const clamp = (value: unknown, low: number, high: number, fallback: number) =>
  typeof value === 'number' && Number.isFinite(value) ? Math.min(high, Math.max(low, Math.round(value))) : fallback;

// A stored value outside the section's range (hand-edited, or from an older build) is held to it.
export function readEditorSettings(values: { editorFontSize?: unknown; editorTabSize?: unknown; editorWordWrap?: unknown }): EditorSettings {
  return {
    fontSize: clamp(values.editorFontSize, 10, 32, kDefaultEditorSettings.fontSize),
    tabSize: clamp(values.editorTabSize, 1, 8, kDefaultEditorSettings.tabSize),
    wordWrap: typeof values.editorWordWrap === 'boolean' ? values.editorWordWrap : kDefaultEditorSettings.wordWrap,
  };
}

// The editor's options for them; the tab size is the text model's, so it goes to each model too.
export function editorSettingsOptions(settings: EditorSettings): { fontSize: number; tabSize: number; wordWrap: 'on' | 'off' } {
  return { fontSize: settings.fontSize, tabSize: settings.tabSize, wordWrap: settings.wordWrap ? 'on' : 'off' };
}
