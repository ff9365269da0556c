// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { render } from '../../test/render';
import { SettledBlocks } from './SettledBlocks';

const blockHtml = (index: number) => `<p>block ${index}</p>`;
const texts = (container: HTMLElement) => [...container.children].map((child) => child.innerHTML);

describe('SettledBlocks', () => {
  it('draws every block in order, one element each, as the list grows and after a new list', async () => {
    const blocks: string[] = [];
    const view = await render(<SettledBlocks blocks={blocks} className="streaming-block" />);
    expect(view.container.children).toHaveLength(0);
    const firstNodes: Element[] = [];
    for (const size of [1, 31, 32, 33, 64, 70]) {
      while (blocks.length < size) blocks.push(blockHtml(blocks.length));
      await act(async () => view.root.render(<SettledBlocks blocks={blocks} className="streaming-block" />));
      expect(texts(view.container)).toEqual(blocks);
      firstNodes.push(view.container.children[0]!);
    }
    // The settled blocks' nodes are the ones first made.
    expect(new Set(firstNodes).size).toBe(1);
    expect([...view.container.children].every((child) => child.className === 'streaming-block')).toBe(true);

    // A reset stream hands over a new, shorter list with other text: every run is drawn again.
    const next = ['<p>again</p>', '<p>other</p>'];
    await act(async () => view.root.render(<SettledBlocks blocks={next} className="streaming-block" />));
    expect(texts(view.container)).toEqual(next);
  });

  it('leaves a full run alone while the stream goes on, drawing only the run still filling', async () => {
    const blocks = Array.from({ length: 40 }, (_, index) => blockHtml(index));
    const view = await render(<SettledBlocks blocks={blocks} />);
    // A settled entry never changes; changing two here in place shows which runs are drawn again.
    blocks[0] = '<p>changed</p>';
    blocks[39] = '<p>changed too</p>';
    blocks.push(blockHtml(40));
    await act(async () => view.root.render(<SettledBlocks blocks={blocks} />));
    const shown = texts(view.container);
    expect(shown[0]).toBe(blockHtml(0));
    expect(shown[39]).toBe('<p>changed too</p>');
    expect(shown[40]).toBe(blockHtml(40));
    expect(view.container.children[0]!.hasAttribute('class')).toBe(false);
  });
});
