/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('live agent transcript', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });
  const quiet = () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  };
  const start = async (agentType = 'lmstudio', id = 'thread-1') => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, agentType);
    quiet();
    await expect(harness.store.spawnSession('/projects/a', agentType, { localSessionId: id })).resolves.toBe(id);
  };
  const session = (id = 'thread-1') => harness.store.getState().sessions[id]!;
  const send = (name: string, params: Record<string, unknown>) =>
    harness.runtime.notify(`provider://${name}`, { sessionId: 'thread-1', ...params });
  // Notifications arrive in order: once this marker's plan shows, everything before it is in.
  let marks = 0;
  const settle = async (id = 'thread-1') => {
    marks += 1;
    const entries = [{ content: `mark ${marks}`, status: 'pending' }];
    harness.runtime.notify('provider://plan-update', { sessionId: id, entries });
    await vi.waitFor(() => expect(session(id).plan).toEqual(entries));
  };
  const shown = (id = 'thread-1') => session(id).messages.map((m) => [m.type, m.content]);

  it('batches streamed text for 50 ms and splits a think tag cut across chunks', async () => {
    await start();
    send('message-chunk', { text: 'Before <th' });
    send('message-chunk', { text: 'ink>word</think>' });
    send('message-chunk', { text: ' after' });
    await settle();
    expect(session().streamingContent).toBe('');
    harness.clock.fire(50);
    expect(session().streamingContent).toBe('Before  after');
    expect(session().streamingThinking).toBe('word');
    send('prompt-complete', {});
    await vi.waitFor(() => expect(session().messages).toHaveLength(2));
    expect(shown()).toEqual([
      ['thought', 'word'],
      ['assistant', 'Before  after'],
    ]);
    expect(session()).toMatchObject({ streamingContent: '', streamingThinking: '', info: { status: 'ready' } });
  });

  it('keeps the newest 500 events of a session it does not know yet and replays them in order', async () => {
    await start();
    // The spawn's own "ready" goes out before its reply: it is the 501st.
    for (let i = 0; i < 500; i += 1) harness.runtime.notify('provider://message-chunk', { sessionId: 'thread-2', text: `${i} ` });
    await settle();
    await expect(harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-2' })).resolves.toBe('thread-2');
    harness.clock.fire(50);
    const expected = Array.from({ length: 499 }, (_, i) => `${i + 1} `).join('');
    expect(session('thread-2').streamingContent).toBe(expected);
  });

  it('seals the first Codex block when the message id changes mid-turn', async () => {
    await start('codex');
    send('message-chunk', { text: 'First', messageId: 'm1' });
    send('message-chunk', { text: 'Second', messageId: 'm2' });
    send('prompt-complete', {});
    await vi.waitFor(() => expect(session().messages).toHaveLength(2));
    expect(session().messages.map((m) => [m.id, m.content, m.provider])).toEqual([
      ['m1', 'First', 'codex'],
      ['m2', 'Second', 'codex'],
    ]);
  });

  it('puts tool events after the text before them and completes open calls only at a real turn end', async () => {
    await start();
    send('message-chunk', { text: 'Looking.' });
    send('tool-call', { toolCallId: 't1', title: 'Read a.txt', kind: 'read', status: 'pending' });
    send('tool-call', { toolCallId: 't2', title: 'Run tests', kind: 'execute', status: 'running' });
    send('tool-result', { toolCallId: 't1', status: 'completed', result: 'hello' });
    await settle();
    expect(shown()).toEqual([]);
    harness.clock.fire(50);
    expect(shown()).toEqual([
      ['assistant', 'Looking.'],
      ['tool', 'Read a.txt'],
      ['tool', 'Run tests'],
    ]);
    expect(session().messages[1]!.toolCall).toMatchObject({ status: 'completed', result: 'hello' });
    expect(Object.keys(session().pendingToolCalls)).toEqual(['t2']);

    send('prompt-complete', { stopReason: 'HistoryReplay' });
    await settle();
    expect(session().messages[2]!.toolCall).toMatchObject({ status: 'running' });
    expect(session().completedTurns ?? 0).toBe(0);
    send('prompt-complete', {});
    await settle();
    expect(session().messages[2]!.toolCall).toMatchObject({ status: 'completed' });
    expect(session().pendingToolCalls).toEqual({});
    expect(session().completedTurns).toBe(1);
  });

  it("keeps the last real turn's meta as its spend, never a replay's", async () => {
    await start();
    send('prompt-complete', { stopReason: 'end_turn', meta: { usage: { input_tokens: 1000, output_tokens: 200 }, cost_usd: 0.01 } });
    await settle();
    expect(session().lastPromptSpendMeta).toEqual({ usage: { input_tokens: 1000, output_tokens: 200 }, cost_usd: 0.01 });
    send('prompt-complete', { historyReplay: true, meta: { usage: { input_tokens: 5, output_tokens: 5 } } });
    await settle();
    expect(session().lastPromptSpendMeta).toEqual({ usage: { input_tokens: 1000, output_tokens: 200 }, cost_usd: 0.01 });
    send('prompt-complete', { stopReason: 'end_turn' });
    await settle();
    expect(session().lastPromptSpendMeta).toBeNull();
  });

  it('keeps notification order when text streams in after a tool call still waiting for its batch', async () => {
    await start();
    send('message-chunk', { text: 'Writing the notes.' });
    send('tool-call', { toolCallId: 't1', title: 'Write notes.txt', kind: 'edit', status: 'pending' });
    send('diff', { toolCallId: 't1', path: '/projects/a/notes.txt', oldText: '', newText: 'totals' });
    send('tool-result', { toolCallId: 't1', status: 'completed', result: 'written' });
    send('message-chunk', { text: 'The notes ar' });
    send('message-chunk', { text: 'e written.' });
    await settle();
    harness.clock.fire(50);
    send('prompt-complete', {});
    await settle();
    expect(shown()).toEqual([
      ['assistant', 'Writing the notes.'],
      ['tool', 'Write notes.txt'],
      ['diff', 'Modified: /projects/a/notes.txt'],
      ['assistant', 'The notes are written.'],
    ]);
    expect(session().messages[1]!.toolCall).toMatchObject({ status: 'completed', result: 'written' });
  });

  it('adds a completed review once, and a review without findings only sets the review error', async () => {
    await start();
    const review = { status: 'completed', reviewId: 'r1', content: 'Looks fine.', target: 'uncommitted' };
    send('review-update', { status: 'started' });
    send('review-update', review);
    send('review-update', review);
    send('review-update', { status: 'completed', reviewId: 'r2', content: '  ' });
    await settle();
    expect(shown()).toEqual([['review', 'Looks fine.']]);
    expect(session()).toMatchObject({ isReviewing: false, reviewError: 'The review finished without producing any findings.' });
  });
});
