// Rendering a 100,000-character code-heavy reply (the safe renderer hooks, auto-fencing,
// highlighting) against marked's own parse of the same text: the renderer's added cost as a ratio.
import { marked } from 'marked';
import { bench, describe } from 'vitest';
import { renderMarkdown } from '../../frontend/src/chat/screen/markdown';

const section = [
  'Here is the change, with a short note on why it works.',
  '',
  '```ts',
  'export function total(items: readonly { price: number; count: number }[]): number {',
  '  return items.reduce((sum, item) => sum + item.price * item.count, 0);',
  '}',
  '```',
  '',
  'And the Rust side, left unfenced:',
  'fn main() {',
  '    let value = compute(42);',
  '    println!("{value}");',
  '}',
  '',
  '- a [link](https://example.test/docs) and `inline code`',
  '',
].join('\n');
const reply = section.repeat(Math.ceil(100_000 / section.length)).slice(0, 100_000);

describe('a 100,000-character code-heavy reply', () => {
  bench('marked.parse', () => {
    marked.parse(reply, { async: false });
  });

  bench('renderMarkdown', () => {
    renderMarkdown(reply);
  });
});
