import { describe, expect, it } from 'vitest';
import { endThinkTags, feedThinkTags, newThinkTagState, splitThinkTags } from './thinkTags';

const stream = (pieces: string[]) => {
  const state = newThinkTagState();
  let content = '';
  let thinking = '';
  for (const piece of [...pieces.map((p) => feedThinkTags(state, p)), endThinkTags(state)]) {
    content += piece.content;
    thinking += piece.thinking;
  }
  return { content, thinking };
};

describe('think tags', () => {
  it.each([
    ['a tag cut inside the opening', ['Before <th', 'ink>word</think> after'], 'Before  after', 'word'],
    ['upper-case tags', ['a<THINK>b</Think>c'], 'ac', 'b'],
    ['a closing tag cut in three', ['<think>x</', 'thi', 'nk>y'], 'y', 'x'],
    ['a lone "<" that never becomes a tag', ['1 <', ' 2'], '1 < 2', ''],
    ['a stream that ends inside thinking', ['<think>half', ' <'], '', 'half <'],
  ])('%s', (_name, pieces, content, thinking) => {
    expect(stream(pieces)).toEqual({ content, thinking });
  });

  it('the one-shot split joins thinking parts by a blank line and tidies both', () => {
    expect(splitThinkTags('<think>one  \n</think>Hello\n\n\n\nworld <think>two</think>')).toEqual({
      content: 'Hello\n\nworld',
      thinking: 'one\n\ntwo',
    });
  });
});
