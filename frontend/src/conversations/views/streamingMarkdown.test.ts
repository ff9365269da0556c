import { describe, expect, it, vi } from 'vitest';
import { renderMarkdown } from './markdown';
import { createStreamingRenderer } from './streamingMarkdown';

const joined = (blocks: { settled: readonly string[]; tail: string }) => blocks.settled.join('') + blocks.tail;

// Streams `text` in pieces of `step` characters and answers the last rendering.
function streamed(text: string, step: number) {
  const renderer = createStreamingRenderer();
  let last = renderer.update('');
  for (let end = step; end < text.length + step; end += step) last = renderer.update(text.slice(0, end));
  return last;
}

const kReply = [
  'Here is the change.',
  '',
  '```text',
  'A plain line.',
  '',
  'Another plain line.',
  '```',
  '',
  'Left unfenced:',
  'const a = 1;',
  '',
  'const b = 2;',
  'fn main() {',
  '    let value = 1;',
  '',
  '    println!("{value}");',
  '}',
  '',
  '- one',
  '',
  '- two',
  '',
  '1. first',
  '',
  '   still the first item',
  '',
  '2. second',
  '',
  '## A heading',
  'Closing words with a [link](https://example.test).',
  '',
].join('\n');

describe('the streamed reply', () => {
  it.each([
    ['a fence holding a blank line', kReply.slice(0, kReply.indexOf('Left'))],
    ['unfenced code across a blank line', kReply.slice(0, kReply.indexOf('- one'))],
    ['a loose list', kReply.slice(0, kReply.indexOf('1. first'))],
    ['a list item continued after a blank line', kReply.slice(0, kReply.indexOf('## A'))],
    ['the whole reply', kReply],
  ])('renders %s as the whole text would', (_label, text) => {
    for (const step of [1, 7, 40]) expect(joined(streamed(text, step))).toBe(renderMarkdown(text));
  });

  it('settles blocks as the text grows and renders each settled block once', () => {
    const render = vi.fn((markdown: string) => `[${markdown}]`);
    const renderer = createStreamingRenderer(render, () => false);
    const text = 'one\n\ntwo\n\nthree\n\nfour\n';
    for (let end = 1; end < text.length; end += 1) renderer.update(text.slice(0, end));
    const last = renderer.update(text);
    expect(last).toEqual({ settled: ['[one\n\n]', '[two\n\n]', '[three\n\n]'], tail: '[four\n]' });
    // One rendering of the tail per update, and one of each settled block, ever.
    expect(render).toHaveBeenCalledTimes(text.length + 3);
  });

  it('starts over when the text is replaced rather than extended', () => {
    const renderer = createStreamingRenderer();
    renderer.update('first block\n\nsecond\n');
    expect(joined(renderer.update('another reply'))).toBe(renderMarkdown('another reply'));
  });

  it('shows a text over the whole-text limit preformatted, as the final row does', () => {
    const renderer = createStreamingRenderer();
    renderer.update('short\n\nstart');
    const long = `${'x'.repeat(100)}\n\n`.repeat(2000);
    const blocks = renderer.update(long);
    expect(blocks.settled).toEqual([]);
    expect(blocks.tail).toBe(renderMarkdown(long));
    expect(blocks.tail.startsWith('<pre')).toBe(true);
  });
});
