// The first screen's renderer comes without the code highlighter: the first code block that wants
// highlighting is drawn escaped and sends for it, and the views are told when it is in.
import { describe, expect, it, vi } from 'vitest';

const kCode = 'Run it:\n\n```ts\nconst total = rows.length;\n```';

// Each case starts from a page that has not loaded the highlighter yet (its parser is in).
async function freshRenderer() {
  vi.resetModules();
  await import('./markdownParser');
  const core = await import('./markdownCore');
  const slot = await import('./highlightSlot');
  return { core, slot };
}

describe('the code highlighter on first use', () => {
  it('a code block drawn before it is in shows escaped, sends for it, and is highlighted once it lands', async () => {
    const { core, slot } = await freshRenderer();
    expect(slot.currentHighlighter()).toBeNull();
    const landed = vi.fn();
    slot.watchHighlighter(landed);
    const before = core.renderMarkdown(kCode);
    expect(before).not.toContain('hljs');
    expect(before).toBe(core.renderMarkdown(kCode, { highlight: false }));
    await vi.waitFor(() => expect(landed).toHaveBeenCalledTimes(1));
    expect(slot.currentHighlighter()).not.toBeNull();
    expect(core.renderMarkdown(kCode)).toContain('hljs-keyword');
  });

  it.each([
    ['a render that asks for no highlighting', (core: typeof import('./markdownCore')) => core.renderMarkdown(kCode, { highlight: false })],
    ['a reply without code', (core: typeof import('./markdownCore')) => core.renderMarkdown('Just **words**, and `inline code`.')],
  ])('%s does not send for it', async (_name, draw) => {
    const { core, slot } = await freshRenderer();
    draw(core);
    // Anything the render sent for is in once the page's pending imports settle.
    await vi.dynamicImportSettled();
    expect(slot.currentHighlighter()).toBeNull();
  });

  it('the full renderer has it at once, as the worker and the screens loaded later use it', async () => {
    vi.resetModules();
    const full = await import('./markdown');
    expect(full.renderMarkdown(kCode)).toContain('hljs-keyword');
  });
});
