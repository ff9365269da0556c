// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import type { WorkerLike } from '../conversations/views/useMarkdownWorker';
import { collapseLongOutput } from '../conversations/views/collapse';
import { renderMarkdown } from '../conversations/views/markdown';
import { AgentChat, AgentThreadView, type AgentThreadViewProps } from './AgentChat';
import { scriptReadySpawns, startAgentHarness } from './testAgents';
import type { SubagentRow } from './threadView';
import type { AgentMessage } from './types';

// Passed through, so a test can count what the streamed text renders.
vi.mock('../conversations/views/markdown', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../conversations/views/markdown')>();
  return { ...actual, renderMarkdown: vi.fn(actual.renderMarkdown) };
});

let next = 0;
const tool = (name: string, fields: Record<string, unknown> = {}, message: Partial<AgentMessage> = {}): AgentMessage => {
  next += 1;
  return {
    id: `m${next}`,
    type: 'tool',
    content: name,
    timestamp: next,
    toolCallId: `t${next}`,
    toolCall: { toolCallId: `t${next}`, name, title: name, kind: 'read', status: 'completed', parameters: { path: `/src/${name}` }, ...fields },
    ...message,
  };
};
const msg = (type: AgentMessage['type'], content: string, fields: Partial<AgentMessage> = {}): AgentMessage => {
  next += 1;
  return { id: `m${next}`, type, content, timestamp: next, ...fields };
};

const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });

async function show(props: Partial<AgentThreadViewProps>) {
  const view = await render(
    <AgentThreadView
      messages={[]}
      streamingContent=""
      streamingThinking=""
      turnInFlight={false}
      promptStartTime={null}
      plan={[]}
      subagents={[]}
      descendantsActive={false}
      agentType="claude-code"
      startWorker={idleWorker}
      {...props}
    />,
  );
  return view;
}
const all = (root: HTMLElement, id: string) => [...root.querySelectorAll(`[data-testid="${id}"]`)];
const click = async (element: Element | undefined) => {
  await act(async () => (element as HTMLElement).click());
};

afterEach(() => vi.useRealTimers());

describe('AgentThreadView', () => {
  it.each([
    ['two calls are two cards', () => [tool('Read'), tool('Grep')], 2, 0],
    ['three calls are one group', () => [tool('Read'), tool('Grep'), tool('Bash')], 0, 1],
    ['a Task call splits the run', () => [tool('Read'), tool('Grep'), tool('Task'), tool('Bash'), tool('Edit')], 5, 0],
  ])('%s', async (_name, messages, cards, groups) => {
    const { container } = await show({ messages: messages() });
    expect(all(container, 'agent-tool-card')).toHaveLength(cards);
    expect(all(container, 'agent-tool-group')).toHaveLength(groups);
  });

  it('keeps a zero-height marker per grouped message, and the group header names its summary and count', async () => {
    const messages = [tool('Read'), tool('Grep'), tool('Bash', { kind: 'execute', status: 'in_progress' })];
    const { container } = await show({ messages });
    for (const m of messages) expect(container.querySelector(`[data-message-id="${m.id}"]`)).not.toBeNull();
    const group = all(container, 'agent-tool-group')[0]!;
    expect(group.textContent).toContain('Working on your request... (searched 2 files and ran 1 command)');
    expect(group.textContent).toContain('3 tools');
    await click(group.querySelector('.agent-tool-group-head button')!);
    expect(group.querySelectorAll('[data-testid="agent-tool-card"]')).toHaveLength(3);
    expect(group.querySelectorAll('.agent-tool-body')).toHaveLength(0);
    await click(group.querySelector('[title="Tail running tool output"]')!);
    // Tailing opens the running card by itself.
    expect(group.querySelectorAll('.agent-tool-body')).toHaveLength(1);
    expect(group.textContent).toContain('Tool: Bash');
  });

  it('shows a call with a subagent transcript by its child events instead of its result', async () => {
    const parent = tool('Task', { result: 'PLAIN RESULT' });
    const child = msg('assistant', 'child reply', { parentToolCallId: parent.toolCallId! });
    const { container } = await show({ messages: [parent, child] });
    await click(container.querySelector('.agent-tool-head')!);
    expect(container.textContent).toContain('Subagent transcript');
    expect(container.textContent).toContain('1 event');
    expect(container.textContent).toContain('child reply');
    expect(container.textContent).not.toContain('PLAIN RESULT');
  });

  it('shows live output with its size and line count while a call runs', async () => {
    const { container } = await show({ messages: [tool('Bash', { status: 'running', partialResult: 'a\nb\n' })] });
    await click(container.querySelector('.agent-tool-head')!);
    expect(container.querySelector('.agent-tool-live')?.textContent).toContain('4 B');
    expect(container.querySelector('.agent-tool-live')?.textContent).toContain('2 lines');
  });

  it.each([
    ['Approval review approved', false],
    ['Approval review approved: high risk command', true],
    ['Risk level: critical. Approval review approved', true],
    ['Switched to plan mode', true],
  ])('notice "%s" shown: %s', async (text, shown) => {
    const { container } = await show({ messages: [msg('notice', text)] });
    expect(all(container, 'agent-mode-notice')).toHaveLength(shown ? 1 : 0);
  });

  it('shows the working indicator only until the first streamed text or reasoning', async () => {
    const base = { messages: [msg('user', 'go')], turnInFlight: true };
    const waiting = await show(base);
    expect(all(waiting.container, 'agent-working')).toHaveLength(1);
    const streaming = await show({ ...base, streamingContent: 'Hel' });
    expect(all(streaming.container, 'agent-working')).toHaveLength(0);
    expect(all(streaming.container, 'agent-streaming')[0]?.textContent).toContain('Hel');
    const thinking = await show({ ...base, streamingThinking: 'hmm' });
    expect(all(thinking.container, 'agent-working')).toHaveLength(0);
  });

  it('adds the elapsed time to the working indicator from five seconds on', async () => {
    vi.useFakeTimers();
    let now = 1_000;
    const { container } = await show({ messages: [msg('user', 'go')], turnInFlight: true, promptStartTime: 1_000, now: () => now });
    expect(container.querySelector('.agent-working-clock')).toBeNull();
    now = 66_000;
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(container.querySelector('.agent-working-clock')?.textContent).toBe('1:05');
  });

  it('lists eight subagents with the two running first and counts them', async () => {
    const subagents: SubagentRow[] = Array.from({ length: 8 }, (_, i) => ({ threadId: `thread-${i}`, nickname: `agent${i}`, status: i === 3 || i === 6 ? 'running' : 'completed' }));
    const { container } = await show({ subagents, sessionId: 's1' });
    expect(all(container, 'agent-subagents')[0]?.textContent).toContain('2 running / 8');
    expect(all(container, 'agent-subagent').map((row) => row.textContent?.trim())).toEqual([
      'agent3 Running',
      'agent6 Running',
      'agent0 Done',
      'agent1 Done',
      'agent2 Done',
      'agent4 Done',
      'agent5 Done',
      'agent7 Done',
    ]);
  });

  it('counts a diff by position and opens it with View Diff', async () => {
    const diff = { path: '/repo/src/a.ts', oldText: 'one\ntwo\nthree', newText: 'one\nTWO\nthree\nfour' };
    const onViewDiff = vi.fn();
    const { container } = await show({ messages: [msg('diff', '', { diff })], actions: { onViewDiff } });
    const card = all(container, 'agent-diff-card')[0]!;
    expect(card.textContent).toContain('a.ts');
    expect(card.textContent).toContain('2 additions, 1 deletion');
    await click([...card.querySelectorAll('button')].find((b) => b.textContent === 'View Diff'));
    expect(onViewDiff).toHaveBeenCalledWith(diff);
  });

  it('turns an authentication failure into a login warning: the last reply by the strict test, an error by the broad one', async () => {
    const onLogin = vi.fn();
    const expired = await show({ messages: [msg('user', 'hi'), msg('assistant', 'OAuth token has expired')], actions: { onLogin } });
    expect(all(expired.container, 'agent-auth-warning')).toHaveLength(1);
    await click(expired.container.querySelector('[data-testid="agent-auth-warning"] button')!);
    expect(onLogin).toHaveBeenCalledTimes(1);
    const earlier = await show({ messages: [msg('assistant', 'OAuth token has expired'), msg('user', 'again')] });
    expect(all(earlier.container, 'agent-auth-warning')).toHaveLength(0);
    const broad = await show({ messages: [msg('error', 'Error: not logged in'), msg('error', 'disk full')] });
    expect(all(broad.container, 'agent-auth-warning')).toHaveLength(1);
    expect(all(broad.container, 'agent-error')[0]?.textContent).toBe('disk full');
  });

  it('shows the plan with its completed count', async () => {
    const plan = [
      { content: 'read', status: 'completed' },
      { content: 'edit', status: 'in_progress' },
      { content: 'test', status: 'pending' },
    ];
    const { container } = await show({ plan });
    expect(all(container, 'agent-plan-panel')[0]?.textContent).toContain('1/3 completed');
    expect(container.querySelector('[data-testid="agent-plan-panel"] s')?.textContent).toBe('read');
  });

  it('shows the empty state without messages and the reply Markdown once there are some', async () => {
    const empty = await show({});
    expect(empty.container.textContent).toContain('Agent Ready');
    const failed = await show({ startFailed: true });
    expect(failed.container.textContent).not.toContain('Agent Ready');
    const reply = await show({ messages: [msg('assistant', '<think>plan it</think>**done**')] });
    expect(reply.container.querySelector('[data-testid="agent-assistant-message"] strong')?.textContent).toBe('done');
    expect(reply.container.querySelector('.agent-thinking')).not.toBeNull();
  });

  it("shows only the serving session's requests, and the automatic review inside a tool card", async () => {
    const answers = { respondToPermission: vi.fn(), dismissPermission: vi.fn(), respondToQuestion: vi.fn(), respondToElicitation: vi.fn(), respondToPlanReview: vi.fn() };
    const lists = {
      permissions: [
        { sessionId: 's1', requestId: 'mine', toolCall: { title: 'bash' } },
        { sessionId: 'other', requestId: 'theirs', toolCall: { title: 'bash' } },
      ],
      questions: [],
      elicitations: [],
      planReviews: [{ sessionId: 's1', requestId: 'p', plan: 'x' }],
    };
    const reviewed = tool('Bash', { guardianReview: { status: 'denied', riskLevel: 'high' } });
    const { container } = await show({ messages: [reviewed], sessionId: 's1', pending: { lists, answers, openUrl: vi.fn() } });
    expect(all(container, 'agent-permission-card')).toHaveLength(1);
    expect(all(container, 'plan-review-card')).toHaveLength(1);
    expect(container.querySelector('[data-testid="agent-tool-card"] [data-testid="guardian-review-outcome"]')?.textContent).toContain('Reviewed · blocked');
  });
});

describe('links in a reply or a plan review', () => {
  const lists = (plan: string) => ({ permissions: [], questions: [], elicitations: [], planReviews: [{ sessionId: 's1', requestId: 'p', plan }] });
  const answers = { respondToPermission: vi.fn(), dismissPermission: vi.fn(), respondToQuestion: vi.fn(), respondToElicitation: vi.fn(), respondToPlanReview: vi.fn() };
  // A click the page leaves to the web view is one whose default is not prevented.
  const clickLink = (root: HTMLElement, selector: string) => {
    const anchor = root.querySelector(selector);
    if (anchor === null) throw new Error(`no ${selector}`);
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    act(() => void anchor.dispatchEvent(event));
    return event.defaultPrevented;
  };

  it.each([
    ['a relative path', '[foo](src/foo.ts)', { kind: 'external', url: 'src/foo.ts' }],
    ['a dotted path', '[foo](./src/foo.ts)', { kind: 'file', path: '/projects/a/src/foo.ts' }],
    ['an absolute path', '[x](/home/u/x.ts)', { kind: 'file', path: '/home/u/x.ts' }],
    ['a web address', '[docs](https://tavro.example/docs)', { kind: 'external', url: 'https://tavro.example/docs' }],
  ])('keeps the page on %s and hands the link on, in a reply and in a plan', async (_name, markdown, expected) => {
    const onOpenLink = vi.fn();
    const { container } = await show({
      messages: [msg('assistant', markdown)],
      sessionId: 's1',
      projectRoot: '/projects/a',
      actions: { onOpenLink },
      pending: { lists: lists(markdown), answers, openUrl: vi.fn() },
    });
    expect(clickLink(container, '[data-testid="agent-assistant-message"] a')).toBe(true);
    expect(clickLink(container, '[data-testid="plan-review-card"] a')).toBe(true);
    expect(onOpenLink.mock.calls).toEqual([[expected], [expected]]);
  });

  it('opens nothing for a link with no target, and still keeps the page', async () => {
    const onOpenLink = vi.fn();
    const { container } = await show({ messages: [msg('assistant', 'see below')], actions: { onOpenLink } });
    const body = container.querySelector('[data-testid="agent-assistant-message"] .markdown-body')!;
    body.insertAdjacentHTML('beforeend', '<a href="  " class="external-link">blank</a>');
    expect(clickLink(container, '.markdown-body a')).toBe(true);
    expect(onOpenLink).not.toHaveBeenCalled();
  });
});

describe('AgentChat over the agent store', () => {
  it("shows the thread's transcript and streamed text and makes its session the active one", async () => {
    const harness = await startAgentHarness({ manualTime: true });
    try {
      scriptReadySpawns(harness, 'lmstudio');
      for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
      await harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-1' });
      harness.store.setActiveSession(null);
      harness.store.appendMessage('thread-1', { id: 'u1', type: 'user', content: 'list the files', timestamp: 1 });
      const { container } = await render(<AgentChat agents={harness.store} threadId="thread-1" startWorker={idleWorker} />);
      expect(harness.store.getState().activeSessionId).toBe('thread-1');
      expect(container.querySelector('[data-testid="agent-user-message"]')?.textContent).toContain('list the files');
      await act(async () => {
        const state = harness.store.getState();
        harness.store.store.setState({ sessions: { ...state.sessions, 'thread-1': { ...state.sessions['thread-1']!, streamingContent: 'Here they are' } } });
      });
      expect(all(container, 'agent-streaming')[0]?.textContent).toContain('Here they are');
    } finally {
      await harness.close();
    }
  });
});

describe('reply duration', () => {
  it.each([
    [42_400, undefined, /^✻ \w+ for 42s$/],
    [125_000, 0.005, /^✻ \w+ for 2m 5s at \$0\.0050$/],
    [3_000, 0.5, /^✻ \w+ for 3s at \$0\.50$/],
    [3_000, 0, /^✻ \w+ for 3s$/],
  ])('%i ms at %s', async (duration, cost, pattern) => {
    const { container } = await show({ messages: [msg('assistant', 'done', { duration, ...(cost !== undefined ? { cost } : {}) } as Partial<AgentMessage>)] });
    expect(container.querySelector('[data-testid="agent-assistant-message"] small')?.textContent).toMatch(pattern);
  });
});

describe('streamed text rendered block by block', () => {
  const streamView = (text: string, sessionId = 'stream-1') => (
    <AgentThreadView
      messages={[]}
      sessionId={sessionId}
      streamingContent={text}
      streamingThinking=""
      turnInFlight
      promptStartTime={null}
      plan={[]}
      subagents={[]}
      descendantsActive={false}
      agentType="claude-code"
      startWorker={idleWorker}
    />
  );
  // Streams `text` a character at a time and answers the rendered blocks.
  async function streamed(text: string) {
    const { container, root } = await render(streamView(text.slice(0, 1)));
    for (let end = 2; end <= text.length; end += 1) await act(async () => root.render(streamView(text.slice(0, end))));
    const body = container.querySelector('[data-testid="agent-streaming"] .markdown-body')!;
    return [...body.children];
  }
  const whole = (text: string) => {
    const element = document.createElement('div');
    element.innerHTML = collapseLongOutput(renderMarkdown(text));
    return element;
  };

  it.each([
    ['a blank line settles what is before it', 'one\n\ntwo\n', 2],
    ['a last line still being written settles nothing', 'one\n\ntwo', 1],
    ['blank lines inside a fence do not', 'intro\n\n```ts\na\n\nb\n```\n\nafter\n', 3],
    ['a longer closing fence closes', '````\na\n\n`````\n\nz\n', 2],
    ['white space counts as blank', 'one\n  \ntwo\n', 2],
    ['a list across blank lines stays one list', '- one\n\n- two\n\n- three\n\nafter\n', 2],
    ['code left unfenced across a blank line stays one block', 'Like this:\n\nconst a = 1;\n\nconst b = 2;\n\ndone\n', 3],
    // Only a bare run of the opening fence's own character, at least as long, closes it.
    ['a tilde fence holding a backtick line stays one block', '~~~\na\n```\n\nb\n~~~\n\nz\n', 2],
    ['a fence holding a line with an info string stays one block', '```\na\n```ts\n\nb\n```\n\nz\n', 2],
  ])('%s', async (_name, text, blocks) => {
    const shown = await streamed(text);
    expect(shown).toHaveLength(blocks);
    expect(shown.map((block) => block.innerHTML).join('')).toBe(whole(text).innerHTML);
  });

  it('renders a settled block once, then only the text after it', async () => {
    // The first block settles once the line after the blank one is whole.
    const text = 'First **block**.\n\nSecond block.\nstill growing';
    const settledAt = text.indexOf('still');
    const { container, root } = await render(streamView(text.slice(0, settledAt)));
    const rendered = vi.mocked(renderMarkdown);
    rendered.mockClear();
    for (let end = settledAt + 1; end <= text.length; end += 1) await act(async () => root.render(streamView(text.slice(0, end))));
    expect(rendered.mock.calls.filter(([markdown]) => markdown.includes('First'))).toEqual([]);
    expect(rendered.mock.calls.at(-1)?.[0]).toBe('Second block.\nstill growing');
    expect(container.querySelectorAll('[data-testid="agent-streaming"] .markdown-body > div')).toHaveLength(2);
    expect(container.querySelector('[data-testid="agent-streaming"] strong')?.textContent).toBe('block');
  });

  it('a flush renders none of the finished rows above the stream again', async () => {
    const rows = [
      msg('user', 'Fix it'),
      msg('assistant', 'The **earlier** reply.'),
      msg('review', 'The **review** text.', { codeReview: { reviewer: 'code-review' } }),
    ];
    const view = (text: string) => (
      <AgentThreadView
        messages={rows}
        sessionId="stream-rows"
        streamingContent={text}
        streamingThinking=""
        turnInFlight
        promptStartTime={null}
        plan={[]}
        subagents={[]}
        descendantsActive={false}
        agentType="claude-code"
        startWorker={idleWorker}
      />
    );
    const { container, root } = await render(view('A'));
    const rendered = vi.mocked(renderMarkdown);
    rendered.mockClear();
    for (const text of ['An', 'Ans', 'Answer']) await act(async () => root.render(view(text)));
    expect(rendered.mock.calls.map(([markdown]) => markdown)).toEqual(['An', 'Ans', 'Answer']);
    expect(container.querySelector('[data-testid="agent-assistant-message"] strong')?.textContent).toBe('earlier');
    expect(container.querySelector('[data-testid="agent-code-review-card"] .markdown-body strong')?.textContent).toBe('review');
  });

  it('a code block streamed across blank lines stays one block, and the text shows whole as it grows', async () => {
    const full = 'Here is the fix:\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n\nThat is **all**.';
    const view = (text: string) => streamView(text, 'stream-2');
    const { container, root } = await render(view(full.slice(0, 10)));
    for (let end = 11; end < full.length; end += 7) await act(async () => root.render(view(full.slice(0, end))));
    await act(async () => root.render(view(full)));
    const streaming = container.querySelector('[data-testid="agent-streaming"]')!;
    const code = [...streaming.querySelectorAll('pre')];
    expect(code).toHaveLength(1);
    expect(code[0]!.textContent).toContain('const a = 1;');
    expect(code[0]!.textContent).toContain('const b = 2;');
    expect(streaming.querySelector('strong')?.textContent).toBe('all');
    expect(streaming.textContent).toContain('Here is the fix:');
  });
});
