// @vitest-environment happy-dom
// A reply's memory panel as the shell wires it: the chat's row, the memory area's port over a fake
// fetch, the conversation store over the scripted bridge; each change is read back from the saved row.
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { settle } from '../test/render';
import { memoryArea as settingsArea } from '../test/memoryArea';
import { createSettingsStore } from '../settings/settingsStore';
import { createMemoryArea } from '../memory/area';
import { showMemoryRow } from '../chat/screen/testMemoryPanel';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

type Answer = { status: number; body: unknown };

const kUsed = [
  { id: 'm1', type: 'preference', summary: 'Likes green tea', confidence: 0.82, recency: '2026-01-05T10:00:00Z', source: 'c9' },
  { id: 'm2', type: 'semantic', summary: 'Kettle is blue' },
];

async function setup(memory: unknown, answers: Answer[] = []) {
  const settings = createSettingsStore({ area: settingsArea(), platform: 'linux' });
  await settings.loaded();
  const sent: { path: string; body: Record<string, unknown> }[] = [];
  const area = createMemoryArea({
    fetch: async (input, init) => {
      sent.push({ path: new URL(String(input)).pathname, body: JSON.parse(String(init?.body)) as Record<string, unknown> });
      const answer = answers.shift() ?? { status: 200, body: { data: { memory_id: 'new-1' } } };
      return new Response(JSON.stringify(answer.body), { status: answer.status });
    },
    apiBase: 'http://127.0.0.1:9',
    settings,
    desktop: () => true,
    signedIn: () => true,
    activeProfileId: () => 'p1',
    excluded: () => false,
    report: () => undefined,
    clientFor: () => {
      throw new Error('no database in this test');
    },
  });
  return { ...(await showMemoryRow(memory, area.chat.panel, cleanups)), sent };
}

const button = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!;
const click = async (element: Element) => {
  await act(async () => (element as HTMLElement).click());
  await settle();
  await settle();
};
const text = (container: HTMLElement, selector: string) => container.querySelector(selector)?.textContent ?? null;

describe('the memory panel of a reply', () => {
  it('says what was available and why, each memory with its facts', async () => {
    const { container } = await setup({ used: kUsed });
    expect(text(container, '.memory-row-line')).toContain('2 remembered details available');
    await click(button(container, 'Why?'));
    const panel = container.querySelector('.memory-panel')!;
    expect(panel.querySelector('h4')?.textContent).toBe('Memory available to this answer');
    expect(panel.textContent).toContain('These memories were retrieved and made available (injected into context) for this answer.');
    const first = panel.querySelector('.memory-item')!;
    expect(first.textContent).toContain('preference');
    expect(first.textContent).toContain('Likes green tea');
    expect(first.textContent).toContain('confidence 82%');
    expect(first.textContent).toContain('source c9');
  });

  it.each([
    ['forget', 'Forget', 'Forgot that remembered detail.', ['/publishers/tavro-memory/forget']],
    ['do not use here', 'Do not use here', 'This answer will not use that detail.', []],
  ])('%s shows its notice and stores the record without that memory', async (_name, action, notice, paths) => {
    const { container, sent, readBack, redraw } = await setup({ used: kUsed });
    await click(button(container, 'Why?'));
    await click(button(container.querySelector('.memory-item')!, action));
    await redraw();
    expect(text(container, '.memory-notice')).toBe(notice);
    expect(sent.map((request) => request.path)).toEqual(paths);
    const stored = await readBack();
    expect((stored?.used as { id: string }[]).map((entry) => entry.id)).toEqual(['m2']);
    expect(stored?.notice).toBe(notice);
  });

  it('saves a correction through the correction rules and shows the notice they return', async () => {
    const { container, sent, readBack, redraw } = await setup({ used: kUsed });
    await click(button(container, 'Why?'));
    await click(button(container.querySelector('.memory-item')!, 'This is wrong'));
    const box = container.querySelector<HTMLTextAreaElement>('.memory-correction textarea')!;
    expect(container.querySelector('.memory-correction label')?.textContent).toContain('Plain-language correction');
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
      setter.call(box, 'That is wrong, forget it');
      box.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click(button(container, 'Save correction'));
    await redraw();
    expect(text(container, '.memory-notice')).toBe('Forgot the incorrect remembered detail.');
    expect(sent.map((request) => [request.path, request.body.memory_id])).toEqual([['/publishers/tavro-memory/forget', 'm1']]);
    expect(container.querySelector('.memory-correction')).toBeNull();
    expect(((await readBack())?.used as { id: string }[]).map((entry) => entry.id)).toEqual(['m2']);
  });

  it('undoes what the turn captured only once the service removed it', async () => {
    const { container, sent, readBack, redraw } = await setup({ used: [], captured: [{ id: 'cap-1', type: 'episodic', summary: 'said hi' }], captureStatus: 'remembered' });
    expect(text(container, '.memory-captured')).toBe('Remembered for this project');
    await click(button(container, 'Undo remember'));
    expect(sent.map((request) => [request.path, request.body.memory_id])).toEqual([['/publishers/tavro-memory/forget', 'cap-1']]);
    await redraw();
    expect(text(container, '.memory-notice')).toBe('Removed the memory captured from this turn.');
    expect(container.querySelector('.memory-captured')).toBeNull();
    expect((await readBack())?.captureStatus).toBe('undone');
  });

  it.each([
    ['an outage', { status: 503, body: { message: 'service unavailable' } }, 'The memory service is unavailable right now'],
    ['a refused sign-in', { status: 401, body: { message: 'unauthorized' } }, 'did not accept your sign-in'],
  ])('after %s leaves the record as it was and says so', async (_name, answer, failure) => {
    for (const action of ['Forget', 'Undo remember'] as const) {
      const record = { used: kUsed, captured: [{ id: 'cap-1', type: 'episodic', summary: 'said hi' }], captureStatus: 'remembered' };
      const { container, saved, readBack, redraw } = await setup(record, [answer]);
      await click(button(container, 'Why?'));
      await click(action === 'Forget' ? button(container.querySelector('.memory-item')!, 'Forget') : button(container, 'Undo remember'));
      await redraw();
      expect(text(container, '.memory-failure')).toContain(failure);
      expect(container.querySelector('.memory-notice')).toBeNull();
      expect(text(container, '.memory-captured')).toBe('Remembered for this project');
      expect(saved()).toBe(0);
      expect(await readBack()).toBeNull();
      expect(container.querySelectorAll('.memory-item')).toHaveLength(2);
    }
  });

  it('says so when no memories were available', async () => {
    const { container } = await setup({ used: [] });
    expect(text(container, '.memory-row-line')).toContain('0 remembered details available');
    await click(button(container, 'Why?'));
    expect(container.querySelector('.memory-panel')?.textContent).toContain('No remembered details are available for this answer.');
  });

  it.each([
    ['unknown fields and no lists', { weird: { deep: true }, captureStatus: 7 }],
    ['entries of the wrong shape', { used: [null, 'text', { type: 'semantic' }, { id: 'ok', summary: 'Kept', type: 3 }], captured: 'nope' }],
  ])('with %s shows what it can and never throws', async (_name, record) => {
    const { container } = await setup(record);
    await click(button(container, 'Why?'));
    const items = [...container.querySelectorAll('.memory-item')];
    expect(items.length).toBeLessThanOrEqual(1);
    if (items.length === 1) expect(items[0]!.textContent).toContain('Kept');
    else expect(container.textContent).toContain('No remembered details are available for this answer.');
  });
});
