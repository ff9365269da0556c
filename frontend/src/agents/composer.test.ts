import { afterEach, describe, expect, it, vi } from 'vitest';
import { inlineBlock, planAttachments, promptWithBlocks, refusalText, type Attachment } from './composerRules';
import { createDraftKeeper, kDraftSaveDelayMs } from './draftKeeper';

const file = (name: string, mimeType: string, text = 'x'): Attachment => ({ name, mimeType, base64: btoa(String.fromCharCode(...new TextEncoder().encode(text))) });

describe('agent composer attachments', () => {
  it('refuses a PNG for an Antigravity thread with its hint, and takes it for Claude Code', () => {
    const png = [file('shot.png', 'image/png')];
    expect(refusalText('gemini', planAttachments('gemini', png))).toBe(
      "Antigravity threads can't take image attachments: shot.png. Antigravity's CLI accepts text input only. Remove it and try again.",
    );
    expect(refusalText('claude-code', planAttachments('claude-code', png))).toBeNull();
    expect(planAttachments('claude-code', png).images).toHaveLength(1);
  });

  it('names other unsupported types and says "them" for more than one', () => {
    const plan = planAttachments('grok', [file('a.png', 'image/png'), file('b.zip', 'application/zip')]);
    expect(refusalText('grok', plan)).toBe(
      "Grok threads can't take image attachments: a.png. Grok Build reports no image support over its agent protocol. Can't send b.zip (application/zip) to the agent. Remove them and try again.",
    );
  });

  it('sends JSON inline as a fenced block before the typed text', () => {
    const json = file('data.json', 'application/json', '{"a": "é"}');
    const plan = planAttachments('gemini', [json]);
    expect(plan.inline).toEqual([json]);
    expect(promptWithBlocks(plan.inline.map(inlineBlock), 'Read this')).toBe('```json (data.json)\n{"a": "é"}\n```\n\nRead this');
    expect(promptWithBlocks([], 'plain')).toBe('plain');
  });

  it.each([
    ['application/pdf', 'documents'],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'documents'],
    ['video/mp4', 'documents'],
    ['text/markdown', 'inline'],
    ['image/svg+xml', 'inline'],
    ['application/octet-stream', 'unsupported'],
  ])('%s goes to %s', (mime, list) => {
    const plan = planAttachments('codex', [file('f', mime)]) as unknown as Record<string, Attachment[]>;
    expect(plan[list]).toHaveLength(1);
  });
});

describe('thread drafts', () => {
  afterEach(() => vi.useRealTimers());
  const setup = () => {
    vi.useFakeTimers();
    const clock = { fire: (ms: number) => vi.advanceTimersByTime(ms) };
    const stored = new Map<string, string>();
    const writes: Array<[string, string]> = [];
    const keeper = createDraftKeeper({
      getThreadDraft: async (id) => stored.get(id) ?? '',
      setThreadDraft: async (id, text) => {
        writes.push([id, text]);
        stored.set(id, text);
      },
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    return { clock, stored, writes, keeper };
  };

  it('saves 500 ms after the last change, and keeps each thread its own draft across switches', async () => {
    const { clock, writes, keeper } = setup();
    expect(await keeper.switchTo('a', '')).toBe('');
    keeper.changed('hel');
    keeper.changed('hello');
    clock.fire(kDraftSaveDelayMs - 1);
    expect(writes).toEqual([]);
    clock.fire(1);
    await Promise.resolve();
    expect(writes).toEqual([['a', 'hello']]);
    keeper.changed('hello a');
    // A switch writes the pending save at once.
    expect(await keeper.switchTo('b', 'hello a')).toBe('');
    keeper.changed('for b');
    expect(await keeper.switchTo('a', 'for b')).toBe('hello a');
    expect(await keeper.switchTo('b', 'hello a')).toBe('for b');
  });

  it('drops the pending save when the message is sent and stores an empty draft', async () => {
    const { clock, stored, keeper } = setup();
    await keeper.switchTo('a', '');
    keeper.changed('typed');
    keeper.sent();
    clock.fire(kDraftSaveDelayMs);
    await keeper.switchTo('b', '');
    expect(await keeper.switchTo('a', '')).toBe('');
    expect(stored.get('a')).toBe('');
  });
});
