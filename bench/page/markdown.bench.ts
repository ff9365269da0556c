// Rendering a 100,000-character code-heavy reply (the safe renderer hooks, auto-fencing,
// highlighting) against marked's own parse of the same text: the renderer's added cost as a ratio.
// The page's thread renders a finished reply with its code escaped (the worker, or idle time,
// brings the highlighted render), so that render is measured too. highlight.js as it comes (its own
// emitter, a fresh instance with the grammars the blocks use) over the same code blocks is the
// floor of the full render: on its own, and after marked's parse.
import { readFileSync } from 'node:fs';
import hljsCore from 'highlight.js/lib/core';
import css from 'highlight.js/lib/languages/css';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import { marked, type Tokens } from 'marked';
import { describe } from 'vitest';
import { bench } from './bench';
import { renderMarkdown } from '../../frontend/src/conversations/views/markdown';

const section = readFileSync(new URL('../code_heavy_section.md', import.meta.url), 'utf8');
const reply = section.repeat(Math.ceil(100_000 / section.length)).slice(0, 100_000);

const bare = hljsCore.newInstance();
bare.registerLanguage('typescript', typescript);
bare.registerLanguage('xml', xml);
bare.registerLanguage('css', css);
const blocks = marked.lexer(reply).filter((token): token is Tokens.Code => token.type === 'code');
if (blocks.length === 0 || blocks.some((block) => bare.getLanguage(block.lang ?? '') === undefined)) {
  throw new Error('the reply has no code blocks, or one in a language the bare highlighter lacks');
}

function highlightBlocks(): void {
  for (const block of blocks) bare.highlight(block.text, { language: block.lang!, ignoreIllegals: true });
}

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

  bench("highlight.js alone over the reply's code blocks", () => {
    highlightBlocks();
  });

  bench("marked.parse, then highlight.js alone over the reply's code blocks", () => {
    marked.parse(reply, { async: false });
    highlightBlocks();
  });
});
