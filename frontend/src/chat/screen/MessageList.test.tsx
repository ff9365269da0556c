// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../../test/render';
import type { LinkTarget } from '../../bridge/links';
import type { ChatMessage } from '../../conversations/messages';
import { renderMarkdown } from '../../conversations/views/markdown';
import { directHtml, MessageList, userHtml, type MessageListActions } from './MessageList';

// The real renderer, counted: a finished reply must not be parsed again on every screen render.
vi.mock('../../conversations/views/markdownCore', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../conversations/views/markdownCore')>();
  return { ...actual, renderMarkdown: vi.fn(actual.renderMarkdown) };
});

let serial = 0;
function message(type: ChatMessage['type'], extra: Partial<ChatMessage> = {}): ChatMessage {
  serial += 1;
  return { id: `m${serial}`, type, role: type === 'user' ? 'user' : 'assistant', content: '', timestamp: serial, status: 'complete', ...extra };
}
const toolCall = (kind: string, status = 'completed') =>
  message('tool_call', { toolCall: { toolCallId: `t${serial}`, title: kind, kind, status, parameters: { path: `/src/${kind}.ts` } } });

function actions() {
  return {
    openLink: vi.fn<(target: LinkTarget) => void>(),
    copyText: vi.fn<(text: string) => Promise<void>>().mockResolvedValue(undefined),
    retry: vi.fn<(message: ChatMessage) => void>(),
    topUp: vi.fn<() => void>(),
    signIn: vi.fn<() => void>(),
  } satisfies MessageListActions;
}

async function show(messages: ChatMessage[], given = actions(), signedIn = true) {
  const view = await render(
    <MessageList messages={messages} renderedHtml={new Map()} projectRoot="/work/repo" signedIn={signedIn} actions={given} />,
  );
  cleanups.push(view.unmount);
  return { ...view, actions: given };
}
const cleanups: Array<() => Promise<void>> = [];
afterEach(async () => {
  for (const cleanup of cleanups.splice(0)) await cleanup();
  vi.useRealTimers();
});

const click = async (element: Element) => {
  await act(async () => (element as HTMLElement).click());
  await settle();
};

describe('MessageList', () => {
  it('shows three tool calls as one group card and two as their own cards', async () => {
    const grouped = await show([toolCall('read'), message('tool_result'), toolCall('edit'), toolCall('grep', 'in_progress')]);
    expect(grouped.container.querySelectorAll('.tool-group-card')).toHaveLength(1);
    expect(grouped.container.querySelector('.tool-group-head')?.textContent).toBe(
      'Working on your request... (searched 2 files and edited 1 file)3 tools',
    );
    const apart = await show([toolCall('read'), toolCall('edit'), message('assistant', { content: 'ok' })]);
    expect(apart.container.querySelectorAll('.tool-group-card')).toHaveLength(0);
    expect([...apart.container.querySelectorAll('.tool-call-badge')].map((badge) => badge.textContent)).toEqual(['Completed', 'Completed']);
  });

  it('offers a top-up for a 402 failure and a sign-in for an expired session', async () => {
    const view = await show([
      message('assistant', { status: 'error', error: 'Request failed: 402 session expired' }),
      message('assistant', { status: 'error', error: 'OAuth token has expired' }),
      message('assistant', { status: 'error', error: '' }),
    ]);
    const failures = [...view.container.querySelectorAll<HTMLElement>('.message-failed')];
    expect(failures.map((row) => [row.dataset.failure, row.querySelector('p')?.textContent])).toEqual([
      ['balance', 'Insufficient VezarEvezu balance.'],
      ['sign-in', 'Session expired. Please sign in to continue.'],
      ['other', 'Message failed'],
    ]);
    await click(failures[0]!.querySelector('button')!);
    expect(view.actions.topUp).toHaveBeenCalledTimes(1);
  });

  it('keeps written HTML inert and opens "./" links as project files but "//" links as web links', async () => {
    const view = await show([
      message('user', { content: '<img src=x onerror=alert(1)> see https://a.test/x' }),
      message('assistant', { content: '<script>alert(1)</script>\n\nSee [notes](./docs/a.md) [cdn](//cdn.test/x) [bad](javascript:alert(1))' }),
    ]);
    expect(view.container.querySelector('script, img')).toBeNull();
    expect(view.container.textContent).toContain('<script>alert(1)</script>');
    const links = [...view.container.querySelectorAll('a.external-link')];
    expect(links.map((link) => link.textContent)).toEqual(['https://a.test/x', 'notes', 'cdn']);
    for (const link of links) await click(link);
    expect(view.actions.openLink.mock.calls.map(([target]) => target)).toEqual([
      { kind: 'external', url: 'https://a.test/x' },
      { kind: 'file', path: '/work/repo/docs/a.md' },
      { kind: 'external', url: '//cdn.test/x' },
    ]);
  });

  it('copies a code block and shows "Copied!" for two seconds', async () => {
    vi.useFakeTimers();
    const view = await show([message('assistant', { content: '```js\nlet a = "<b>";\n```' })]);
    const button = view.container.querySelector<HTMLButtonElement>('.code-copy-btn')!;
    await act(async () => button.click());
    expect(view.actions.copyText).toHaveBeenCalledWith('let a = "<b>";');
    expect(button.textContent).toBe('✓ Copied!');
    await act(async () => vi.advanceTimersByTime(2_000));
    expect(button.textContent).toBe('Copy');
  });

  it('draws a provider change above the reply that made it', async () => {
    const view = await show([
      message('assistant', { content: 'a', provider: 'tavro', modelId: 'auto' }),
      message('assistant', { content: 'b', provider: 'anthropic', modelId: 'claude-opus-4-20250514' }),
    ]);
    expect([...view.container.querySelectorAll('.provider-boundary')].map((row) => row.textContent)).toEqual([
      'Switched to Anthropic · claude-opus-4-20250514',
    ]);
  });

  it('sends one signal for a thumb clicked twice, the second click only clearing the choice', async () => {
    const sendFeedback = vi.fn(async () => undefined);
    const reply = message('assistant', { content: 'answer' });
    const view = await show([reply], Object.assign(actions(), { sendFeedback }));
    const up = () => view.container.querySelector<HTMLButtonElement>('.feedback-up');
    await act(async () => up()!.click());
    expect(view.container.querySelector('.feedback-down')).toBeNull();
    await act(async () => up()!.click());
    expect(sendFeedback.mock.calls).toEqual([[reply.id, 1]]);
    expect(view.container.querySelector('.feedback-down')).not.toBeNull();
  });

  it.each([
    ['/review check a.ts', '[/review|check a.ts]'],
    ['please /Review  this one\nand /deploy', 'please [/Review|this one]\nand [/deploy|]'],
    ['a/review and /unknown stay text', 'a/review and /unknown stay text'],
    ['/review <b>x</b>', '[/review|<b>x</b>]'],
  ])('skill chips in %j', (content, expected) => {
    const html = userHtml(content, new Map([['review', 'code-review'], ['deploy', 'deploy-app']]));
    const box = document.createElement('div');
    box.innerHTML = html;
    expect(box.querySelector('b')).toBeNull();
    const shown = [...box.childNodes]
      .map((node) => (node instanceof HTMLButtonElement ? `[${node.textContent}|${node.dataset.skillArgs}]` : node.textContent))
      .join('')
      .replace(/\]\s.*?(?=\n|$)/g, ']');
    expect(shown).toBe(expected);
  });

  it('a skill chip puts its command back in the composer', async () => {
    const given = { ...actions(), fillComposer: vi.fn<(text: string) => void>() };
    const view = await render(
      <MessageList
        messages={[message('user', { content: 'run /review on https://x.test/pr now' })]}
        renderedHtml={new Map()}
        projectRoot={null}
        signedIn
        skillCommands={new Map([['review', 'code-review']])}
        actions={given}
      />,
    );
    cleanups.push(view.unmount);
    await click(view.container.querySelector('.skill-chip')!);
    expect(given.fillComposer).toHaveBeenCalledWith('/code-review on https://x.test/pr now');
    expect(view.container.querySelector('a.external-link')?.getAttribute('data-external-url')).toBe('https://x.test/pr');
  });

  it('parses a reply the worker has not answered once, however often the screen renders', async () => {
    const reply = message('assistant', { content: 'A **bold** answer.\n\n```ts\nconst a = 1;\n```' });
    const list = (given: MessageListActions) => (
      <MessageList messages={[reply]} renderedHtml={new Map()} projectRoot={null} signedIn actions={given} />
    );
    vi.mocked(renderMarkdown).mockClear();
    const view = await render(list(actions()));
    cleanups.push(view.unmount);
    for (let i = 0; i < 3; i++) await act(async () => view.root.render(list(actions())));
    expect(vi.mocked(renderMarkdown)).toHaveBeenCalledTimes(1);
    expect(view.container.querySelector('.markdown-body strong')?.textContent).toBe('bold');
    const worker = '<p>from the worker</p>';
    await act(async () =>
      view.root.render(<MessageList messages={[reply]} renderedHtml={new Map([[reply.id, worker]])} projectRoot={null} signedIn actions={actions()} />),
    );
    expect(view.container.querySelector('.markdown-body')?.innerHTML).toBe(worker);
  });
});

describe('directHtml', () => {
  const section = [
    'Here is the change:',
    '',
    '```ts',
    'export const total = 1;',
    '',
    'export const more = 2;',
    '```',
    '',
    'Left unfenced:',
    'fn main() {',
    '}',
    '',
    '- one item',
    '',
    '- a loose item after a blank line',
    '',
    'A paragraph line',
    '## A heading right under it',
    '',
    '1. numbered',
    '   continued under it',
    '',
  ].join('\n');
  // Past the auto-fencing limit the block-by-block render must be the whole-text one.
  it.each([
    ['a long code-heavy reply', section.repeat(Math.ceil(60_000 / section.length))],
    ['a reply of exactly 200,000 characters', section.repeat(Math.ceil(200_000 / section.length)).slice(0, 200_000)],
    ['a reply over the whole-text limit', 'x <b>\n'.repeat(40_000)],
    ['a short reply', section],
  ])('renders %s as the whole-text renderer does', (_, text) => {
    expect(directHtml(text)).toBe(renderMarkdown(text));
  });
});

describe('a finished reply', () => {
  const durationOf = (container: HTMLElement) => container.querySelector('.reply-duration')?.textContent ?? null;
  it.each([
    ['no duration', {}, null],
    ['a zero duration', { duration: 0, cost: 1.5 }, null],
    ['5 s without a cost', { duration: 5_000 }, / for 5s$/],
    ['61 s at $1.5', { duration: 61_000, cost: 1.5 }, / for 1m 1s at \$1\.50$/],
    ['a cost under a cent', { duration: 5_000, cost: 0.004 }, / for 5s at \$0\.0040$/],
    ['a zero cost', { duration: 5_000, cost: 0 }, / for 5s$/],
  ])('with %s shows its line as expected', async (_name, fields, line) => {
    const { container } = await show([message('assistant', { content: 'ok', ...fields })]);
    const text = durationOf(container);
    if (line === null) expect(text).toBeNull();
    else {
      expect(text).toMatch(/^✻ [A-Z][a-z]+ for /);
      expect(text).toMatch(line);
    }
  });

  it('shows no line while the reply still streams', async () => {
    const { container } = await show([message('assistant', { content: 'ok', duration: 5_000, status: 'streaming' })]);
    expect(durationOf(container)).toBeNull();
  });

  it('expands its sections into each summary, escaped', async () => {
    const rlmSteps = [0, 1, 2].map((index) => ({ index, total: 3, summary: `answer ${index} <img src=x onerror=alert(1)>` }));
    const { container } = await show([message('assistant', { content: 'ok', rlmSteps })]);
    const toggle = container.querySelector<HTMLButtonElement>('.reply-sections > button')!;
    expect(toggle.textContent).toBe('Processed in 3 sections');
    await click(toggle);
    const items = [...container.querySelectorAll('.reply-sections li')];
    expect(items.map((item) => item.querySelector('strong')?.textContent)).toEqual(['Section 1 of 3', 'Section 2 of 3', 'Section 3 of 3']);
    expect(items[2]!.textContent).toContain('answer 2 <img src=x onerror=alert(1)>');
    expect(container.querySelector('.reply-sections img')).toBeNull();
  });

  it.each([
    ['not a list', { index: 0, total: 1, summary: 's' }],
    ['an entry without a summary', [{ index: 0, total: 2, summary: 'a' }, { index: 1, total: 2 }]],
    ['a text index', [{ index: '0', total: 1, summary: 'a' }]],
    ['an empty list', []],
    ['a list of texts', ['a', 'b']],
  ])('shows no sections for %s', async (_name, rlmSteps) => {
    const { container } = await show([message('assistant', { content: 'ok', rlmSteps: rlmSteps as unknown[] })]);
    expect(container.querySelector('.reply-sections')).toBeNull();
    expect(container.querySelector('.markdown-body')?.textContent).toContain('ok');
  });
});

describe('Tail', () => {
  const running = (id: string, output: string) =>
    message('tool_call', { toolCall: { toolCallId: id, title: 'Bash', kind: 'execute', status: 'in_progress', parameters: { command: 'make' }, partialResult: output } });

  it('opens the running calls, keeps them open across a redraw of the row, and stops when asked', async () => {
    const calls = [toolCall('read'), toolCall('grep'), running('tail-run-1', 'line 1\nline 2')];
    const first = await show(calls);
    const tail = () => first.container.querySelector<HTMLButtonElement>('[title="Tail running tool output"]');
    expect(first.container.querySelectorAll('.tool-call-card')).toHaveLength(0);
    await click(tail()!);
    // The group opens, and the running call with it; the finished ones stay shut.
    expect(first.container.querySelectorAll('.tool-call-card')).toHaveLength(3);
    expect(first.container.querySelectorAll('.tool-call-body')).toHaveLength(1);
    expect(first.container.querySelector('.tool-call-output')?.textContent).toBe('line 1\nline 2');
    // The row is dropped and drawn again, as the virtual rows do once it leaves the view and comes back.
    await first.unmount();
    const again = await show(calls);
    expect(again.container.querySelector('[title="Stop tailing running tool output"]')?.getAttribute('aria-pressed')).toBe('true');
    expect(again.container.querySelectorAll('.tool-call-body')).toHaveLength(1);
    await click(again.container.querySelector('[title="Stop tailing running tool output"]')!);
    expect(again.container.querySelectorAll('.tool-call-body')).toHaveLength(0);
  });

  it('is offered only while a call runs', async () => {
    const { container } = await show([toolCall('read'), toolCall('grep'), toolCall('edit')]);
    expect(container.querySelector('.tail-toggle')).toBeNull();
  });
});
