/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { kHold } from './testRuntime';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('reviews, diffs, subagents and usage in the live transcript', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });
  const start = async (agentType = 'codex') => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, agentType);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(harness.store.spawnSession('/projects/a', agentType, { localSessionId: 'thread-1' })).resolves.toBe('thread-1');
  };
  const session = () => harness.store.getState().sessions['thread-1']!;
  const send = (name: string, params: Record<string, unknown>) => harness.runtime.notify(`provider://${name}`, { sessionId: 'thread-1', ...params });
  let marks = 0;
  const settle = async () => {
    marks += 1;
    const entries = [{ content: `mark ${marks}` }];
    send('plan-update', { entries });
    await vi.waitFor(() => expect(session().plan).toEqual(entries));
  };
  const tools = () => session().messages.filter((m) => m.type === 'tool');

  it.each([
    ['denied', 'failed'],
    ['timedOut', 'failed'],
    ['aborted', 'failed'],
    ['approved', 'running'],
    ['inProgress', 'pending'],
  ])('a review "%s" puts the call in status "%s" on the existing tool message', async (reviewStatus, callStatus) => {
    await start();
    send('tool-call', { toolCallId: 'c1', title: 'rm -rf build', kind: 'execute', status: 'pending', parameters: { command: 'rm -rf build' } });
    await settle();
    harness.clock.fire(50);
    send('guardian-review', { toolCallId: 'c1', title: 'rm -rf build', review: { reviewId: 'r1', status: reviewStatus, riskLevel: 'high' } });
    await settle();
    expect(tools()).toHaveLength(1);
    expect(tools()[0]!.toolCall).toMatchObject({ title: 'rm -rf build', status: callStatus, guardianReview: { reviewId: 'r1', status: reviewStatus } });
  });

  it('a review of a call the transcript lacks adds a tool message, and a later tool call keeps the review', async () => {
    await start();
    send('message-chunk', { text: 'Let me run it.', messageId: 'm1' });
    await settle();
    send('guardian-review', { toolCallId: 'c9', title: 'curl', kind: 'fetch', parameters: { url: 'x' }, agentProvider: 'codex', review: { reviewId: 'r9', status: 'denied' } });
    await settle();
    // The streamed text was sealed before the review's message.
    expect(session().messages.map((m) => m.type)).toEqual(['assistant', 'tool']);
    expect(tools()[0]).toMatchObject({ content: 'curl', provider: 'codex', toolCall: { sessionId: 'thread-1', toolCallId: 'c9', kind: 'fetch', status: 'failed' } });
    send('tool-call', { toolCallId: 'c9', title: 'curl https://x', status: 'pending' });
    await settle();
    harness.clock.fire(50);
    await settle();
    expect(tools()).toHaveLength(1);
    expect(tools()[0]).toMatchObject({ content: 'curl https://x', toolCall: { title: 'curl https://x', guardianReview: { reviewId: 'r9' } } });
  });

  it('a second diff of the same call and path updates the first in place', async () => {
    await start();
    send('diff', { toolCallId: 'c1', path: '/p/a.ts', oldText: 'a', newText: 'b' });
    await settle();
    const first = session().messages[0]!;
    send('diff', { toolCallId: 'c1', path: '/p/a.ts', oldText: 'a', newText: 'c' });
    send('diff', { toolCallId: 'c1', path: '/p/b.ts', oldText: '', newText: 'x' });
    await settle();
    const diffs = session().messages.filter((m) => m.type === 'diff');
    expect(diffs.map((m) => [m.content, m.diff?.newText])).toEqual([
      ['Modified: /p/a.ts', 'c'],
      ['Modified: /p/b.ts', 'x'],
    ]);
    expect(diffs[0]).toMatchObject({ id: first.id, timestamp: first.timestamp, toolCallId: 'c1' });
  });

  it('merges Codex subagent records and the receivers of a message, and a status list replaces them', async () => {
    await start();
    send('codex-subagent', { subagent: { threadId: 'a', nickname: 'scout', role: 'explorer', status: 'running' } });
    send('codex-subagent', { subagent: { threadId: 'a', status: 'completed' } });
    send('codex-subagent', { subagent: { threadId: 'root', receiverThreadIds: ['b', 'c'], agentsStates: { b: { status: 'running' }, c: 'pendingInit' } } });
    await settle();
    expect(session().subagents).toMatchObject({
      a: { threadId: 'a', nickname: 'scout', role: 'explorer', status: 'completed' },
      b: { threadId: 'b', parentThreadId: 'root', status: 'running' },
      c: { threadId: 'c', parentThreadId: 'root', status: 'pendingInit' },
    });
    send('session-status', { status: 'ready', subagents: [{ threadId: 'z', status: 'running' }], descendantsActive: true, codexDiagnostics: { degraded: 'slow' } });
    await settle();
    expect(Object.keys(session().subagents)).toEqual(['z']);
    expect(session()).toMatchObject({ descendantsActive: true, codexDiagnostics: { degraded: 'slow' } });
  });

  it('after a cancel the turn\'s buffered and later tool events are dropped; the next prompt shows them again', async () => {
    await start('lmstudio');
    harness.runtime.handle('provider_prompt', () => kHold);
    harness.runtime.handle('provider_cancel', () => ({}));
    void harness.store.sendPrompt('work');
    await harness.runtime.nextFrame('provider_prompt');
    send('tool-call', { toolCallId: 'c1', title: 'read a' });
    await settle();
    await harness.store.cancelPrompt('thread-1');
    send('tool-call', { toolCallId: 'c2', title: 'read b' });
    await settle();
    harness.clock.fire(50);
    expect(tools()).toEqual([]);
    harness.store.getState().sessions['thread-1']!.info.status = 'ready';
    void harness.store.sendPrompt('again');
    await vi.waitFor(() => expect(harness.runtime.frames.filter((f) => f.method === 'provider_prompt')).toHaveLength(2));
    send('tool-call', { toolCallId: 'c3', title: 'read c' });
    await settle();
    harness.clock.fire(50);
    expect(tools().map((m) => m.toolCallId)).toEqual(['c3']);
  });
});

describe('context windows a finished turn reports', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });

  it('a "[1m]" model reporting a smaller window goes through the page cache: its warning, one report, the session kept', async () => {
    const reports: [string, Record<string, unknown>][] = [];
    harness = await startAgentHarness({ manualTime: true, ports: { report: (kind, detail) => void reports.push([kind, detail]) } });
    scriptReadySpawns(harness, 'claude-code');
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    harness.bridge.handlers.set('record_model_context_window', () => null);
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 'thread-1' });
    const state = harness.store.getState();
    const before = state.sessions['thread-1']!;
    harness.store.store.setState({ sessions: { ...state.sessions, 'thread-1': { ...before, currentModelId: 'claude-sonnet-4[1m]', contextWindowSize: 1_000_000 } } });
    for (const turn of [1, 2]) {
      harness.runtime.notify('provider://prompt-complete', { sessionId: 'thread-1', meta: { contextWindow: 200_000, usage: { input_tokens: 150_000 + turn } } });
      await vi.waitFor(() =>
        expect(warn.mock.calls.filter(([text]) => String(text).includes('refusing to persist 200000 for claude-sonnet-4[1m]'))).toHaveLength(turn),
      );
    }
    expect(reports).toEqual([
      ['agent.context_window_tier_mismatch', { message: 'Refused to persist 200000 context window for [1m]-tier model claude-sonnet-4[1m] (provider=claude-code)' }],
    ]);
    expect(harness.store.getState().sessions['thread-1']!.contextWindowSize).toBe(1_000_000);
    expect(harness.bridge.callsOf('record_model_context_window')).toEqual([]);
  });
});

describe('a finished turn and the cloud memory', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });

  it("hands the turn's answer, after the last user message, to memory; a replay hands nothing", async () => {
    const extracted: [string, Record<string, unknown>][] = [];
    harness = await startAgentHarness({ manualTime: true, ports: { extractAnswer: async (answer, source) => void extracted.push([answer, source]) } });
    scriptReadySpawns(harness, 'claude-code');
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 'thread-1' });
    const state = harness.store.getState();
    const before = state.sessions['thread-1']!;
    const message = (id: string, type: 'user' | 'assistant', content: string) => ({ id, type, content, timestamp: 1 });
    harness.store.store.setState({
      sessions: {
        ...state.sessions,
        'thread-1': {
          ...before,
          messages: [message('u0', 'user', 'old question'), message('a0', 'assistant', 'old answer'), message('u1', 'user', 'Which tea?'), message('a1', 'assistant', 'Jasmine.')],
        },
      },
    });
    harness.runtime.notify('provider://prompt-complete', { sessionId: 'thread-1', historyReplay: true });
    harness.runtime.notify('provider://prompt-complete', { sessionId: 'thread-1' });
    await vi.waitFor(() => expect(extracted).toHaveLength(1));
    expect(extracted[0]).toEqual([
      'Jasmine.',
      { conversationId: before.conversationId, agentType: 'claude-code', messageId: 'a1', profileId: before.profileId, userQuery: 'Which tea?' },
    ]);
  });
});
