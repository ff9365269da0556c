// Where the code highlighter sits once its code has loaded, apart from the renderer and from the
// highlighter's own module, so the renderer can load it lazily without an import loop.
export interface Highlighter {
  getLanguage: (name: string) => unknown;
  highlight: (code: string, options: { language: string; ignoreIllegals: boolean }) => { value: string };
  highlightAuto: (code: string) => { value: string };
}

let installed: Highlighter | null = null;
const listeners = new Set<() => void>();

export function currentHighlighter(): Highlighter | null {
  return installed;
}

export function installHighlighter(highlighter: Highlighter): void {
  if (installed !== null) return;
  installed = highlighter;
  for (const listener of [...listeners]) listener();
}

// Calls `listener` once the highlighter is in; answers how to stop listening.
export function watchHighlighter(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
