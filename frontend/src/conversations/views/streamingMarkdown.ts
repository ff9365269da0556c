// A streamed reply grows at its end only, so its settled blocks are rendered once and only the
// block still being written is rendered again on each frame. Rendering the whole text on every
// frame is quadratic over a long reply and keeps the page's thread busy.
import { codeLike as defaultCodeLike, kWholeTextLimit, renderMarkdown } from './markdownCore';

export interface StreamingBlocks {
  // The rendered HTML of the settled blocks, in order; an entry never changes once made.
  settled: readonly string[];
  // The rendered HTML of the text after them.
  tail: string;
}

const kFenceStart = /^\s{0,3}(`{3,}|~{3,})/;
const kBulletLike = /^\s*([-*+]|\d+[.)])\s/;

// A blank line outside a fence ends a block unless the lines on both sides belong together: code
// the renderer fences on its own, an indented continuation, or a list going on.
function separable(before: string, outer: string, after: string, codeLike: (line: string) => boolean): boolean {
  if (after === '' || /^\s/.test(after)) return false;
  if (kBulletLike.test(outer) && kBulletLike.test(after)) return false;
  return !(codeLike(before.trim()) && codeLike(after.trim()));
}

// The tail is rendered again on every frame, so it may be rendered more cheaply (its code left
// unhighlighted) than the settled blocks, which are rendered once.
export function createStreamingRenderer(
  render: (markdown: string) => string = renderMarkdown,
  codeLike: (line: string) => boolean = defaultCodeLike,
  renderTail: (markdown: string) => string = render,
) {
  let text = '';
  let settledEnd = 0;
  let scanned = 0;
  // The open fence's marker: only a bare run of its character, at least as long, closes it.
  let fence: string | null = null;
  let previousLine = '';
  // The last line that starts at the margin: whether a list is still open.
  let outerLine = '';
  let pendingBlank = -1;
  let settled: string[] = [];
  let sources: string[] = [];

  const reset = () => {
    text = '';
    settledEnd = 0;
    scanned = 0;
    fence = null;
    previousLine = '';
    outerLine = '';
    pendingBlank = -1;
    settled = [];
    sources = [];
  };

  // Walks the complete lines not seen yet; a block ends at the start of a blank line's successor.
  const scan = () => {
    for (;;) {
      const newline = text.indexOf('\n', scanned);
      if (newline < 0) return;
      const line = text.slice(scanned, newline);
      const lineStart = scanned;
      scanned = newline + 1;
      const marker = kFenceStart.exec(line)?.[1];
      if (marker !== undefined && fence === null) {
        if (pendingBlank >= 0 && separable(previousLine, outerLine, line, codeLike)) settle(lineStart);
        fence = marker;
        pendingBlank = -1;
        previousLine = line;
        outerLine = line;
        continue;
      }
      if (fence !== null) {
        if (marker !== undefined && marker[0] === fence[0] && marker.length >= fence.length && line.trim() === marker) {
          fence = null;
          outerLine = line;
        }
        previousLine = line;
        continue;
      }
      if (line.trim() === '') {
        if (pendingBlank < 0) pendingBlank = lineStart;
        continue;
      }
      if (pendingBlank >= 0 && separable(previousLine, outerLine, line, codeLike)) settle(lineStart);
      pendingBlank = -1;
      previousLine = line;
      if (!/^\s/.test(line)) outerLine = line;
    }
  };

  const settle = (end: number) => {
    const block = text.slice(settledEnd, end);
    if (block.trim() !== '') {
      settled.push(render(block));
      sources.push(block);
    }
    settledEnd = end;
  };

  return {
    update(next: string): StreamingBlocks {
      if (next.length > kWholeTextLimit) {
        reset();
        text = next;
        return { settled: [], tail: render(next) };
      }
      if (!next.startsWith(text)) reset();
      text = next;
      scan();
      return { settled, tail: renderTail(text.slice(settledEnd)) };
    },
    // The markdown of each settled block, in the order of the last update's `settled`.
    sources: (): readonly string[] => sources,
  };
}
