// Where the renderer's two large parts sit once their code has loaded (the markdown parser and the
// code highlighter), apart from the renderer and from their own modules, so the renderer can load
// them lazily without an import loop.
import type { Marked } from 'marked';

export interface Highlighter {
  getLanguage: (name: string) => unknown;
  highlight: (code: string, options: { language: string; ignoreIllegals: boolean }) => { value: string };
  highlightAuto: (code: string) => { value: string };
}

export interface ParserCode {
  Marked: typeof Marked;
}

// A new object on each arrival, so a view can hold it as the state it last rendered with.
export interface RendererParts {
  parser: ParserCode | null;
  highlighter: Highlighter | null;
}

let parts: RendererParts = { parser: null, highlighter: null };
const listeners = new Set<() => void>();

export function currentHighlighter(): Highlighter | null {
  return parts.highlighter;
}

export function currentParser(): ParserCode | null {
  return parts.parser;
}

export function currentRendererParts(): RendererParts {
  return parts;
}

function arrived(next: RendererParts): void {
  parts = next;
  for (const listener of [...listeners]) listener();
}

export function installHighlighter(highlighter: Highlighter): void {
  if (parts.highlighter !== null) return;
  arrived({ ...parts, highlighter });
}

export function installParser(parser: ParserCode): void {
  if (parts.parser !== null) return;
  arrived({ ...parts, parser });
}

// Calls `listener` once either part is in; answers how to stop listening.
export function watchHighlighter(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const watchRendererParts = watchHighlighter;
