// @vitest-environment happy-dom
// The popover over a stand-in of the editor's few calls it makes and a scripted stream.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { InlineEditPopover, type InlineEditRequest } from './InlineEditPopover';

function fakeEditor() {
  return {
    getTopForLineNumber: (line: number) => line * 20,
    getScrollTop: () => 0,
    getScrollLeft: () => 0,
    getOffsetForColumn: () => 4,
    pushUndoStop: vi.fn(),
    executeEdits: vi.fn(),
    focus: vi.fn(),
  };
}

function scriptedStream() {
  const waiting: ((chunk: IteratorResult<string>) => void)[] = [];
  const queued: IteratorResult<string>[] = [];
  const closed = { value: false };
  const prompts: string[] = [];
  const stream = (prompt: string): AsyncIterable<string> => {
    prompts.push(prompt);
    return {
      [Symbol.asyncIterator]: () => ({
        next: () => new Promise<IteratorResult<string>>((resolve) => (queued.length > 0 ? resolve(queued.shift()!) : waiting.push(resolve))),
        return: async () => {
          closed.value = true;
          return { done: true, value: undefined };
        },
      }),
    };
  };
  const push = async (result: IteratorResult<string>) => {
    await act(async () => {
      const next = waiting.shift();
      if (next) next(result);
      else queued.push(result);
    });
    await settle();
  };
  return { stream, prompts, closed, chunk: (text: string) => push({ done: false, value: text }), end: () => push({ done: true, value: undefined }) };
}

afterEach(() => vi.useRealTimers());

async function open(stream: ReturnType<typeof scriptedStream>) {
  const editor = fakeEditor();
  const onDone = vi.fn();
  const request = {
    text: 'let a = 1;\nlet b = 2;',
    filePath: '/p/a.ts',
    startLine: 3,
    endLine: 4,
    language: 'typescript',
    selection: { startLineNumber: 3, startColumn: 1, endLineNumber: 4, endColumn: 11 },
    editor,
  } as unknown as InlineEditRequest;
  const view = await render(<InlineEditPopover request={request} stream={stream.stream} onDone={onDone} />);
  // The surface goes to the end of the body, beside the mark it hangs from.
  const surface = () => document.querySelector('.inline-edit') as HTMLElement;
  const input = surface().querySelector('input') as HTMLInputElement;
  const button = (label: string) => [...surface().querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
  const diff = () => document.querySelector('[data-testid="inline-edit-diff"]')?.textContent;
  const instruct = async (text: string) => {
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })));
  };
  return { view, editor, onDone, input, button, diff, instruct };
}

describe('the inline edit popover', () => {
  it('hangs under the first line, streams the fenced code in, and accepts it as one edit', async () => {
    const stream = scriptedStream();
    const popover = await open(stream);
    // The mark sits at the bottom of the selection's first line; the surface hangs 8 px below it.
    const style = (popover.view.container.querySelector('[data-testid="inline-edit-anchor"]') as HTMLElement).style;
    expect([style.top, style.left]).toEqual(['80px', '20px']);
    expect(document.querySelector('.inline-edit')!.getAttribute('data-side')).toBe('bottom');
    expect(document.activeElement).toBe(popover.input);
    expect(popover.button('Generate')?.disabled).toBe(true);
    await popover.instruct('  make them const ');
    expect(stream.prompts[0]).toContain('Instruction: make them const\n\nModified code:');
    expect(popover.button('Generating...')?.disabled).toBe(true);
    expect(popover.diff()).toBe('Generating...');
    await stream.chunk('```ts\nconst a = 1;\n');
    await stream.chunk('let b = 2;\n```');
    expect(popover.diff()).toBe('-let a = 1;+const a = 1; let b = 2;');
    expect(popover.button('Accept')).toBeUndefined();
    await stream.end();
    await act(async () => popover.button('Accept')!.click());
    expect(popover.editor.executeEdits).toHaveBeenCalledWith('tavro.inlineEdit', [
      { range: { startLineNumber: 3, startColumn: 1, endLineNumber: 4, endColumn: 11 }, text: 'const a = 1;\nlet b = 2;', forceMoveMarkers: true },
    ]);
    expect(popover.onDone).toHaveBeenCalledTimes(1);
    expect(popover.editor.focus).toHaveBeenCalled();
  });

  it('stops reading the stream when Escape closes it', async () => {
    const stream = scriptedStream();
    const popover = await open(stream);
    await popover.instruct('rename');
    await stream.chunk('const');
    await act(async () => popover.input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })));
    expect(stream.closed.value).toBe(true);
    expect(popover.onDone).toHaveBeenCalledTimes(1);
    expect(popover.editor.executeEdits).not.toHaveBeenCalled();
  });

  it('watches presses outside only from 100 ms after it opened', async () => {
    vi.useFakeTimers();
    const popover = await open(scriptedStream());
    const outside = () => document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    // The popover's outside listener is there a tick after opening; the press is still too early.
    await act(async () => vi.advanceTimersByTime(50));
    await act(async () => outside());
    expect(popover.onDone).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(50));
    await act(async () => popover.input.dispatchEvent(new Event('pointerdown', { bubbles: true })));
    expect(popover.onDone).not.toHaveBeenCalled();
    await act(async () => outside());
    expect(popover.onDone).toHaveBeenCalledTimes(1);
  });

  it('shows a stream failure, or its stand-in text', async () => {
    const failing = (message: string) => ({
      stream: () => ({
        [Symbol.asyncIterator]: () => ({ next: () => Promise.reject(new Error(message)) }),
      }),
      prompts: [],
      closed: { value: false },
      chunk: async () => undefined,
      end: async () => undefined,
    });
    for (const [message, shown] of [
      ['rate limited', 'rate limited'],
      ['', 'Failed to generate code'],
    ]) {
      const popover = await open(failing(message as string) as never);
      await popover.instruct('go');
      await settle();
      expect(document.querySelector('.inline-edit .viewer-error')?.textContent).toBe(shown);
      expect(popover.diff()).toBe('No changes yet');
      await popover.view.unmount();
    }
  });
});
