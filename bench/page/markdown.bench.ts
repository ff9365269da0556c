// Rendering a 100,000-character code-heavy reply (the safe renderer hooks, auto-fencing,
// highlighting) against marked's own parse of the same text: the renderer's added cost as a ratio.
// The page's thread renders a finished reply with its code escaped (the worker, or idle time,
// brings the highlighted render), so that render is measured too.
import { readFileSync } from 'node:fs';
import { marked } from 'marked';
import { describe } from 'vitest';
import { bench } from './bench';
import { renderMarkdown } from '../../frontend/src/conversations/views/markdown';

const section = readFileSync(new URL('../code_heavy_section.md', import.meta.url), 'utf8');
const reply = section.repeat(Math.ceil(100_000 / section.length)).slice(0, 100_000);

describe('a 100,000-character code-heavy reply', () => {
  bench('marked.parse', () => {
    marked.parse(reply, { async: false });
  });

  bench('renderMarkdown', () => {
    renderMarkdown(reply);
  });

  bench('renderMarkdown with the code escaped', () => {
    renderMarkdown(reply, { highlight: false });
  });
});
