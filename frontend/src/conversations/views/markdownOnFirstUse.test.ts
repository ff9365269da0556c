// The first screen's renderer comes without the markdown parser: a render before it is in shows the
// text as it is, escaped, sends for the parser, and the views are told when it is in.
import { describe, expect, it, vi } from 'vitest';

const kReply = 'Just **words** and <b>markup</b>.';

async function freshRenderer() {
  vi.resetModules();
  const core = await import('./markdownCore');
  const slot = await import('./highlightSlot');
  return { core, slot };
}

describe('the markdown parser on first use', () => {
  it('a render before it is in shows the escaped text, sends for it, and renders markdown once it lands', async () => {
    const { core, slot } = await freshRenderer();
    expect(slot.currentParser()).toBeNull();
    const landed = vi.fn();
    slot.watchRendererParts(landed);
    const before = core.renderMarkdown(kReply);
    expect(before).toContain('Just **words** and &lt;b&gt;markup&lt;/b&gt;.');
    expect(before).not.toContain('<strong>');
    expect(before).not.toContain('<b>');
    await vi.waitFor(() => expect(landed).toHaveBeenCalled());
    expect(slot.currentParser()).not.toBeNull();
    const after = core.renderMarkdown(kReply);
    expect(after).toContain('<strong>words</strong>');
    expect(after).toContain('&lt;b&gt;markup&lt;/b&gt;');
  });

  it('a render of a text past the whole-text limit needs no parser and sends for none', async () => {
    const { core, slot } = await freshRenderer();
    const long = 'a'.repeat(core.kWholeTextLimit + 1);
    expect(core.renderMarkdown(long)).toContain('<pre');
    await vi.dynamicImportSettled();
    expect(slot.currentParser()).toBeNull();
  });

  it('the full renderer has it at once, as the worker and the screens loaded later use it', async () => {
    vi.resetModules();
    const full = await import('./markdown');
    expect(full.renderMarkdown(kReply)).toContain('<strong>words</strong>');
  });
});
