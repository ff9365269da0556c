// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '../../test/render';
import type { ChatMessage } from '../messages';
import { renderMarkdown } from './markdown';
import { answerRender } from './markdownWorkerProtocol';
import { useMarkdownWorker, type WorkerLike } from './useMarkdownWorker';

class FakeWorker implements WorkerLike {
  posted: Array<{ id: string; markdown: string; version: number }> = [];
  terminated = false;
  onmessage: WorkerLike['onmessage'] = null;
  onerror: WorkerLike['onerror'] = null;
  postMessage(message: unknown) {
    this.posted.push(message as { id: string; markdown: string; version: number });
  }
  terminate() {
    this.terminated = true;
  }
  async answer(data: unknown) {
    await act(async () => this.onmessage?.({ data } as MessageEvent));
  }
}

const reply = (id: string, content: string, status: ChatMessage['status'] = 'complete'): ChatMessage => ({
  id, type: 'assistant', role: 'assistant', content, timestamp: 1, status,
});

let seen: ReadonlyMap<string, string> = new Map();
function Probe({ messages, start, log }: { messages: ChatMessage[]; start: () => WorkerLike; log: (m: string) => void }) {
  seen = useMarkdownWorker(messages, start, log);
  return null;
}

const unmounts: Array<() => Promise<void>> = [];
afterEach(async () => {
  for (const unmount of unmounts.splice(0)) await unmount();
});

describe('useMarkdownWorker', () => {
  it('starts no worker for a chat without a finished reply, and starts it with the first one', async () => {
    const fake = new FakeWorker();
    const start = vi.fn(() => fake);
    const log = vi.fn();
    const view = await render(<Probe messages={[]} start={start} log={log} />);
    unmounts.push(view.unmount);
    await act(async () => view.root.render(<Probe messages={[reply('s', 'streaming', 'streaming')]} start={start} log={log} />));
    expect(start).not.toHaveBeenCalled();
    await act(async () => view.root.render(<Probe messages={[reply('a', 'done')]} start={start} log={log} />));
    expect(start).toHaveBeenCalledTimes(1);
    expect(fake.posted.map((ask) => ask.id)).toEqual(['a']);
    await act(async () => view.root.render(<Probe messages={[reply('a', 'done'), reply('b', 'next')]} start={start} log={log} />));
    expect(start).toHaveBeenCalledTimes(1);
    expect(fake.posted.map((ask) => ask.id)).toEqual(['a', 'b']);
  });

  it('renders complete replies once, drops a late answer for older text, and keeps a failed render', async () => {
    const fake = new FakeWorker();
    const start = () => fake;
    const log = vi.fn();
    const view = await render(<Probe messages={[reply('a', 'one'), reply('s', 'stream', 'streaming')]} start={start} log={log} />);
    unmounts.push(view.unmount);
    expect(fake.posted.map((ask) => ask.id)).toEqual(['a']);
    const first = fake.posted[0]!;

    await act(async () => view.root.render(<Probe messages={[reply('a', 'one, edited')]} start={start} log={log} />));
    expect(fake.posted).toHaveLength(2);
    await fake.answer(answerRender(first));
    expect(seen.size).toBe(0);

    const second = fake.posted[1]!;
    await fake.answer({ ...answerRender({ ...second, markdown: second.markdown }), error: true });
    expect(log).toHaveBeenCalledWith('[ChatContent] Worker markdown render failed for message a, using fallback');
    expect(seen.get('a')).toBe('<p>one, edited</p>\n');

    await act(async () => view.root.render(<Probe messages={[reply('a', 'one, edited')]} start={start} log={log} />));
    expect(fake.posted).toHaveLength(2);
    await view.unmount();
    unmounts.pop();
    expect(fake.terminated).toBe(true);
  });

  it('starts no worker while no reply is complete, and one with the first that is', async () => {
    const started: FakeWorker[] = [];
    const start = () => {
      const fake = new FakeWorker();
      started.push(fake);
      return fake;
    };
    const log = vi.fn();
    const view = await render(<Probe messages={[]} start={start} log={log} />);
    unmounts.push(view.unmount);
    await act(async () => view.root.render(<Probe messages={[reply('s', 'stream', 'streaming')]} start={start} log={log} />));
    expect(started).toHaveLength(0);
    await act(async () => view.root.render(<Probe messages={[reply('s', 'stream')]} start={start} log={log} />));
    await act(async () => view.root.render(<Probe messages={[reply('s', 'stream'), reply('t', 'next')]} start={start} log={log} />));
    expect(started).toHaveLength(1);
    expect(started[0]!.posted.map((ask) => ask.id)).toEqual(['s', 't']);
    await view.unmount();
    unmounts.pop();
    expect(started[0]!.terminated).toBe(true);
  });

  it('without a worker renders complete replies in idle time, one a turn, to what the worker gives', async () => {
    const idle: Array<() => void> = [];
    vi.stubGlobal('requestIdleCallback', (work: () => void) => idle.push(work));
    vi.stubGlobal('cancelIdleCallback', () => undefined);
    const log = vi.fn();
    const start = (): WorkerLike => {
      throw new Error('no workers here');
    };
    const code = 'Run it:\n\n```ts\nconst total = rows.length;\n```';
    const view = await render(<Probe messages={[reply('a', code), reply('b', 'two'), reply('s', 'part', 'streaming')]} start={start} log={log} />);
    unmounts.push(view.unmount);
    expect(seen.size).toBe(0);
    expect(idle).toHaveLength(1);
    await act(async () => idle.shift()!());
    expect([...seen.keys()]).toEqual(['a']);
    expect(seen.get('a')).toBe(answerRender({ id: 'a', markdown: code }).html);
    expect(seen.get('a')).toContain('hljs-keyword');
    expect(seen.get('a')).toBe(renderMarkdown(code));
    await act(async () => idle.shift()!());
    expect([...seen.keys()]).toEqual(['a', 'b']);
    expect(idle).toHaveLength(0);
  });
});
