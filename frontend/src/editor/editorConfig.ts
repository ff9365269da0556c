// The editor's fixed look and options, kept apart from the editor itself so tests can read them.
import type { editor } from 'monaco-editor/editor/editor.api';

export const kThemeName = 'tavro-dark';

export function workerKind(label: string): 'json' | 'css' | 'html' | 'typescript' | 'editor' {
  if (label === 'json') return 'json';
  if (label === 'css' || label === 'scss' || label === 'less') return 'css';
  if (label === 'html' || label === 'handlebars' || label === 'razor') return 'html';
  if (label === 'typescript' || label === 'javascript') return 'typescript';
  return 'editor';
}

export const kTavroDarkTheme: editor.IStandaloneThemeData = {
  base: 'vs-dark',
  inherit: true,
  rules: [
    { token: 'comment', foreground: '6A9955', fontStyle: 'italic' },
    { token: 'keyword', foreground: '569CD6' },
    { token: 'string', foreground: 'CE9178' },
    { token: 'number', foreground: 'B5CEA8' },
    { token: 'type', foreground: '4EC9B0' },
    { token: 'function', foreground: 'DCDCAA' },
    { token: 'variable', foreground: '9CDCFE' },
  ],
  colors: {
    'editor.background': '#0f1623',
    'editor.foreground': '#e2e8f0',
    'editor.lineHighlightBackground': '#1c2640',
    'editor.selectionBackground': '#264f78',
    'editorCursor.foreground': '#38bdf8',
    'editorLineNumber.foreground': '#64748b',
    'editorLineNumber.activeForeground': '#94a3b8',
    'editor.inactiveSelectionBackground': '#243049',
    'editorWidget.background': '#151d2e',
    'editorWidget.border': '#1e293b',
    'editorGutter.background': '#0f1623',
    'editorOverviewRuler.border': '#1e293b',
    'scrollbarSlider.background': 'rgba(148, 163, 184, 0.15)',
    'scrollbarSlider.hoverBackground': 'rgba(148, 163, 184, 0.25)',
    'scrollbarSlider.activeBackground': 'rgba(148, 163, 184, 0.35)',
    'minimap.background': '#0f1623',
  },
};

export const kEditorOptions: editor.IStandaloneEditorConstructionOptions = {
  theme: kThemeName,
  fontSize: 14,
  fontFamily: "'JetBrains Mono', 'Fira Code', Consolas, monospace",
  fontLigatures: true,
  lineNumbers: 'on',
  minimap: { enabled: true, maxColumn: 80 },
  scrollBeyondLastLine: false,
  automaticLayout: true,
  tabSize: 2,
  insertSpaces: true,
  wordWrap: 'off',
  renderWhitespace: 'selection',
  bracketPairColorization: { enabled: true },
  guides: { bracketPairs: true, indentation: true },
  smoothScrolling: true,
  cursorBlinking: 'smooth',
  cursorSmoothCaretAnimation: 'on',
  padding: { top: 8, bottom: 8 },
};
