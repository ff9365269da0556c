/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fnv1aHex } from '../conversations/compaction';
import { kVerifyParagraph } from './compactionRules';
import { createVendorSummarizer } from './summarizer';
import { kHold } from './testRuntime';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';
import { startVendorStandIn } from './testVendor';
import type { AgentMessage, AgentSessionState } from './types';

const kHaiku = 'anthropic/claude-haiku-4.5';
const kFlash = 'google/gemini-2.5-flash';

let next = 0;
const msg = (type: AgentMessage['type'], content: string, extra: Partial<AgentMessage> = {}): AgentMessage => ({
  id: `m${(next += 1)}`,
  type,
  content,
  timestamp: next,
  ...extra,
});
// Four hundred characters are a hundred tokens.
const chars = (tokens: number) => 'x'.repeat(tokens * 4);
const sixTurns = () => [
  msg('user', `please edit /src/app/main.ts ${chars(100)}`),
  msg('tool', 'Bash', { toolCallId: 'c1', toolCall: { title: 'Bash', status: 'completed', result: 'ran ok' } }),
  msg('assistant', chars(100)),
  msg('user', chars(100)),
  msg('assistant', chars(100)),
  msg('user', chars(50)),
  msg('assistant', chars(50)),
];

describe('agent context compaction', () => {
  let harness: AgentHarness;
  let vendor: Awaited<ReturnType<typeof startVendorStandIn>>;
  let reports: string[];
  afterEach(async () => {
    await harness.close();
    await vendor.close();
  });

  const start = async (options: { agentType?: string; models?: { id: string }[]; messages?: AgentMessage[] } = {}) => {
    const agentType = options.agentType ?? 'lmstudio';
    vendor = await startVendorStandIn({ models: options.models ?? [{ id: kHaiku }, { id: kFlash }] });
    const mine: string[] = [];
    reports = mine;
    harness = await startAgentHarness({
      manualTime: true,
      settings: { compactPreserveCount: 2 },
      ports: { ...createVendorSummarizer(vendor.deps), report: (event) => void mine.push(event) },
    });
    scriptReadySpawns(harness, agentType);
    harness.runtime.handle('provider_prompt', () => ({}));
    harness.bridge.handlers.set('claim_dadod_provider_session_owner', () => ({ archived: false }));
    for (const level of ['info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await expect(
      harness.store.spawnSession('/projects/a', agentType, { localSessionId: 'thread-1', restoredMessages: options.messages ?? sixTurns() }),
    ).resolves.toBe('thread-1');
    patch('thread-1', { contextWindowSize: 1_000 });
  };
  const patch = (id: string, fields: Partial<AgentSessionState>) => {
    const sessions = harness.store.getState().sessions;
    harness.store.store.setState({ sessions: { ...sessions, [id]: { ...sessions[id]!, ...fields } } });
  };
  const session = (id = 'thread-1') => harness.store.getState().sessions[id]!;
  const frames = (name: string) => harness.runtime.frames.filter((f) => f.method === name);
  const endTurn = (sessionId: string, meta: Record<string, unknown>) => harness.runtime.notify('provider://prompt-complete', { sessionId, meta });

  it('summarises the prefix with the first cheap model, then the flash fallback, and moves the thread onto a fresh session', async () => {
    await start();
    const before = session().messages.map((m) => m.id);
    patch('thread-1', {
      compactedSummary: {
        content: `[Auto-compaction restored prior context]\nPrior work summary:\nOLD SUMMARY\n\n${kVerifyParagraph}`,
        originalMessageCount: 4,
        compactedAt: 1,
        lineage: { compactedMessageCount: 4, compactedAt: 1, iterative: false, generation: 2 },
      },
    });
    vendor.answer(kHaiku, 500);
    vendor.answer(kFlash, 'ACTIVE_TASK: edit main.ts');

    const result = await harness.store.compactAgentConversation('thread-1', 2, { mode: 'reactive' });

    expect(result).toEqual({ outcome: 'succeeded', sessionId: 'thread-1' });
    expect(vendor.chats.map((c) => c.model)).toEqual([kHaiku, kFlash]);
    const prompt = String((vendor.chats[1]!.body.messages as { content: string }[])[0]!.content);
    expect(prompt).toContain('PREVIOUS SUMMARY (carry forward still-relevant facts):\nOLD SUMMARY\n\nNEW TURNS TO INCORPORATE:\nUSER: please edit');
    expect(prompt).toContain('TOOL(Bash): ran ok');
    expect(prompt).not.toContain('VERIFY-BEFORE-ACTING');
    expect(vendor.chats[1]!.body.stream).toBe(false);
    // The old session went, a new one took the whole visible transcript.
    expect(frames('provider_spawn')).toHaveLength(2);
    expect(frames('provider_terminate').map((f) => f.params.sessionId)).toEqual(['thread-1']);
    expect(session().messages.map((m) => m.id)).toEqual(before);
    expect(session().compactedSummary).toMatchObject({
      content: `ACTIVE_TASK: edit main.ts\n\n${kVerifyParagraph}`,
      originalMessageCount: 3,
      lineage: { previousSummaryHash: fnv1aHex('OLD SUMMARY'), compactedMessageCount: 3, iterative: true, generation: 3 },
    });

    await harness.store.sendPrompt('next step', undefined, {}, 'thread-1');
    const sent = String(frames('provider_prompt')[0]!.params.prompt);
    expect(sent.startsWith('[Auto-compaction restored prior context]\nPrior work summary:\nACTIVE_TASK: edit main.ts')).toBe(true);
    expect(sent).toContain('<prior_messages>\n<prior_user>');
    expect(sent.endsWith('\n</prior_messages>\n\n---\n\nnext step')).toBe(true);
    // The block is read once.
    await harness.store.sendPrompt('again', undefined, {}, 'thread-1');
    expect(frames('provider_prompt')[1]!.params.prompt).toBe('again');
  });

  it('a replacement under the old session id is still watched: its death mid-turn brings the prompt back', async () => {
    await start();
    await expect(harness.store.compactAgentConversation('thread-1', 2, { mode: 'reactive' })).resolves.toMatchObject({ sessionId: 'thread-1' });
    const spawns = frames('provider_spawn').length;
    harness.runtime.handle('provider_prompt', () => kHold);
    void harness.store.sendPrompt('keep going', undefined, {}, 'thread-1');
    await harness.runtime.nextFrame('provider_prompt');
    harness.runtime.notify('provider://session-status', { sessionId: 'thread-1', status: 'terminated' });
    await vi.waitFor(() => expect(frames('provider_spawn')).toHaveLength(spawns + 1));
    await vi.waitFor(() => expect(frames('provider_prompt')).toHaveLength(2));
    expect(String(frames('provider_prompt')[1]!.params.prompt)).toContain('keep going');
  });

  it('writes the deterministic summary when no summarizer suits, and pauses compaction for the thread', async () => {
    await start({ models: [{ id: 'openai/gpt-4o' }] });
    await expect(harness.store.compactAgentConversation('thread-1', 2, { mode: 'reactive' })).resolves.toMatchObject({ outcome: 'succeeded' });
    expect(vendor.chats).toEqual([]);
    const lines = session().compactedSummary!.content.split('\n');
    expect(lines.slice(0, 9)).toEqual([
      '[FALLBACK SUMMARY — generated locally without the summarizer model; incomplete. Re-read the workspace and verify before acting on any claim.]',
      'ACTIVE_TASK: none recorded (fallback)',
      'COMPLETED: none verified (fallback)',
      'IN_PROGRESS: none recorded (fallback)',
      'BLOCKERS: summarizer model was unavailable at compaction',
      'DECISIONS: none recorded (fallback)',
      'RESOURCES: /src/app/main.ts',
      'REMAINING: continue work involving tools: Bash',
      `LATEST_USER_REQUEST: please edit /src/app/main.ts ${chars(100)}`.slice(0, 'LATEST_USER_REQUEST: '.length + 279) + '…',
    ]);
    // The summarizer cool-down holds a predictive attempt back for a minute.
    patch('thread-1', { contextWindowSize: 1_000, lastInputTokens: 950 });
    await harness.store.kickPredictiveCompact('thread-1');
    expect(frames('provider_spawn')).toHaveLength(2);
    harness.clock.fire(60_000);
    await harness.store.kickPredictiveCompact('thread-1');
    expect(frames('provider_spawn')).toHaveLength(3);
  });

  it('keeps every old message on a recovery session when the replacement spawn fails', async () => {
    await start();
    let spawns = 0;
    harness.runtime.handle('provider_spawn', (params) => {
      spawns += 1;
      if (spawns === 1) throw new Error('spawn refused');
      harness.runtime.notify('provider://session-status', { sessionId: params.localSessionId, status: 'ready' });
      return { id: params.localSessionId, agentType: 'lmstudio', cwd: params.cwd, status: 'initializing', createdAt: new Date().toISOString() };
    });
    harness.runtime.handle('provider_prompt', (params) => {
      harness.runtime.notify('provider://error', { sessionId: params.sessionId, error: 'prompt is too long: 250000 tokens > 200000 maximum' });
      return {};
    });
    const fallback = vi.fn(async () => null);
    harness.store.promptPorts.fallbackToChat = fallback;
    await harness.store.sendPrompt('one more thing', undefined, {}, 'thread-1');
    const old = session().messages.map((m) => m.id);
    expect(old).toHaveLength(8);

    await vi.waitFor(() => expect(spawns).toBe(2));
    // The thread then moves to a chat, as a full context window does.
    await vi.waitFor(() => expect(fallback).toHaveBeenCalledWith('lmstudio', expect.any(Array), null, expect.any(String), 'prompt_too_long'));
    // Replacement refused, recovery spawned: the thread keeps its whole transcript.
    expect(frames('provider_spawn').slice(1).map((f) => f.params.localSessionId)).toEqual(['thread-1', 'thread-1']);
    expect(session().messages.map((m) => m.id).slice(0, 8)).toEqual(old);
    expect(session().messages.at(-1)).toMatchObject({ type: 'error' });
    expect(harness.store.getThreadState('thread-1')).toMatchObject({ turnInFlight: false, turnError: { kind: 'prompt_failed' } });
  });

  it('compacts a Codex thread natively at 90 % and sends the prompt queued meanwhile once it returns', async () => {
    await start({ agentType: 'codex' });
    patch('thread-1', { agentSessionId: 'codex-thread', contextWindowSize: 1_000_000 });
    harness.runtime.handle('provider_compact_thread', () => kHold);
    await harness.store.sendPrompt('first', undefined, {}, 'thread-1');
    endTurn('thread-1', { contextWindow: 1_000_000, usage: { input_tokens: 900_000 } });
    const compact = await harness.runtime.nextFrame('provider_compact_thread');
    expect(session()).toMatchObject({ lastInputTokens: 900_000, predictiveCompactInFlight: true });

    await harness.store.sendPrompt('second', undefined, {}, 'thread-1');
    expect(harness.store.getPendingPrompts('thread-1')).toEqual(['second']);
    expect(frames('provider_prompt')).toHaveLength(1);

    harness.runtime.replyTo(compact.id!, { result: { threadId: 'codex-thread', inputTokensAfter: 20_000 } });
    await vi.waitFor(() => expect(harness.clock.armed()).toContain(0));
    harness.clock.fire(0);
    await vi.waitFor(() => expect(frames('provider_prompt')).toHaveLength(2));
    expect(frames('provider_prompt')[1]!.params.prompt).toBe('second');
    expect(session()).toMatchObject({ lastInputTokens: 20_000, predictiveCompactInFlight: false });
    expect(frames('provider_spawn')).toHaveLength(1);
  });

  it('warms a standby at high usage, promotes it at the next prompt and kills the old session once the prompt is accepted', async () => {
    await start();
    vendor.answer(kHaiku, 'ACTIVE_TASK: standby');
    await harness.store.sendPrompt('first', undefined, {}, 'thread-1');
    endTurn('thread-1', { contextWindow: 1_000, usage: { input_tokens: 900 } });
    await vi.waitFor(() => expect(session().standbySessionId).toBeDefined());
    const standbyId = session().standbySessionId!;
    await vi.waitFor(() => expect(session(standbyId)?.seedCompleted).toBe(true));
    expect(session(standbyId)).toMatchObject({ role: 'standby', archiveOwnerConversationId: 'thread-1' });
    expect(frames('provider_spawn')[1]!.params).toMatchObject({ role: 'standby', localSessionId: standbyId });
    expect(harness.store.compactionLease.holder()).toBeNull();

    const messages = session().messages.map((m) => m.id);
    await harness.store.sendPrompt('after promotion', undefined, {}, 'thread-1');
    expect(harness.bridge.callsOf('claim_dadod_provider_session_owner')).toEqual([
      { conversationId: 'thread-1', providerSessionId: standbyId, agentSessionId: null },
    ]);
    const sent = frames('provider_prompt')[1]!;
    expect(sent.params.sessionId).toBe(standbyId);
    expect(String(sent.params.prompt)).toMatch(/^\[Auto-compaction restored prior context\]\nPrior work summary:\nACTIVE_TASK: standby/);
    expect(harness.store.activeSession()?.info.id).toBe(standbyId);
    expect(session(standbyId)).toMatchObject({ role: 'serving', conversationId: 'thread-1', archiveOwnerConversationId: undefined });
    expect(session(standbyId).messages.map((m) => m.id).slice(0, messages.length)).toEqual(messages);
    expect(harness.store.getState().sessions['thread-1']).toBeUndefined();
    // The old agent lives until the runtime accepted the standby's prompt.
    expect(frames('provider_terminate')).toEqual([]);
    harness.runtime.notify('provider://prompt-accepted', { sessionId: standbyId });
    await vi.waitFor(() => expect(frames('provider_terminate').map((f) => f.params.sessionId)).toEqual(['thread-1']));
    harness.clock.fire(5_000);
    expect(frames('provider_terminate')).toHaveLength(1);
  });

  it('without an accepted prompt the old session is killed after 5 s', async () => {
    await start();
    await harness.store.sendPrompt('first', undefined, {}, 'thread-1');
    endTurn('thread-1', { contextWindow: 1_000, usage: { input_tokens: 900 } });
    await vi.waitFor(() => expect(session().standbySessionId && session(session().standbySessionId)?.seedCompleted).toBe(true));
    await harness.store.sendPrompt('go', undefined, {}, 'thread-1');
    expect(frames('provider_terminate')).toEqual([]);
    harness.clock.fire(5_000);
    await vi.waitFor(() => expect(frames('provider_terminate').map((f) => f.params.sessionId)).toEqual(['thread-1']));
  });

  it.each([
    ['ends', 'provider://session-status', { status: 'terminated' }, 0],
    ['fails', 'provider://session-status', { status: 'error' }, 1],
    ['reports an error', 'provider://error', { error: 'Worker thread dropped' }, 1],
  ])('a standby that %s while the serving turn runs is unlinked and the turn goes on', async (_name, method, data, kills) => {
    await start();
    await harness.store.sendPrompt('first', undefined, {}, 'thread-1');
    endTurn('thread-1', { contextWindow: 1_000, usage: { input_tokens: 900 } });
    await vi.waitFor(() => expect(session().standbySessionId && session(session().standbySessionId)?.seedCompleted).toBe(true));
    const standbyId = session().standbySessionId!;
    // The serving session is in a turn of its own.
    harness.store.setTurnInFlight('thread-1', true);
    patch('thread-1', { info: { ...session().info, status: 'prompting' } });
    const spawns = frames('provider_spawn').length;
    harness.runtime.notify(method, { sessionId: standbyId, ...data });
    await vi.waitFor(() => expect(harness.store.getState().sessions[standbyId]).toBeUndefined());
    expect(session().standbySessionId).toBeUndefined();
    expect(harness.store.getThreadState('thread-1')).toMatchObject({ turnInFlight: true, turnError: null });
    expect(session().info.status).toBe('prompting');
    expect(frames('provider_spawn')).toHaveLength(spawns);
    await vi.waitFor(() => expect(frames('provider_terminate').filter((f) => f.params.sessionId === standbyId)).toHaveLength(kills));
  });

  it('relieves an over-budget tail with no prefix by pruning its tool payloads onto a fresh session', async () => {
    // Twelve messages of one turn, over the 105-token budget with their tool output: nothing
    // comes before the cut.
    const big = (n: number) => msg('tool', 'Read', { toolCallId: `t${n}`, toolCall: { title: 'Read', status: 'completed', result: String.fromCharCode(64 + n).repeat(4_000) } });
    await start({ messages: [msg('user', 'read them all'), ...[1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map(big), msg('assistant', 'done')] });
    patch('thread-1', { contextWindowSize: 300 });
    const result = await harness.store.compactAgentConversation('thread-1', 2, { mode: 'reactive' });
    expect(result).toEqual({ outcome: 'succeeded', sessionId: 'thread-1' });
    expect(vendor.chats).toEqual([]);
    const results = session().messages.filter((m) => m.type === 'tool').map((m) => String(m.toolCall!.result));
    expect(results.every((text) => text.startsWith('[Read result — 4000 chars'))).toBe(true);
    expect(session().pendingCompactionPrepend).toMatch(/^Prior work summary:\nNo older transcript prefix was available to summarize\./);
  });

  it('forks at a message onto a bootstrapped session, and a failed fork removes its worktree', async () => {
    await start();
    patch('thread-1', { worktree: { name: 'feature', rootPath: '/repo/.worktrees/feature', baseRoot: '/repo' }, title: 'Bug hunt' });
    harness.bridge.handlers.set('provision_agent_worktree', (args) => ({ name: args.name, rootPath: `/repo/.worktrees/${String(args.name)}`, baseRoot: '/repo' }));
    harness.bridge.handlers.set('remove_agent_worktree', () => null);
    harness.bridge.handlers.set('list_conversations', () => [...harness.conversations.values()]);
    const chosen = session().messages[2]!;

    const forkId = await harness.store.forkConversation('thread-1', chosen.id);
    expect(forkId).not.toBeNull();
    // The fork's row is listed before the fork is selected.
    expect(harness.store.getState().recentAgentConversations.map((row) => row.id)).toContain(forkId);
    const fork = session(forkId!);
    expect(fork.messages.map((m) => m.content)).toEqual(session().messages.slice(0, 3).map((m) => m.content));
    expect(fork.messages.some((m) => session().messages.some((o) => o.id === m.id))).toBe(false);
    expect(fork.bootstrapPromptContext).toMatch(/^This prompt continues a forked branch of an earlier coding-agent conversation\./);
    expect(fork.bootstrapPromptContext).toContain('Branch transcript:\nUSER: please edit');
    expect(fork.worktree).toEqual({ name: 'feature-fork', rootPath: '/repo/.worktrees/feature-fork', baseRoot: '/repo' });
    expect(harness.conversations.get(forkId!)?.title).toBe('Fork of Bug hunt');
    expect(harness.bridge.callsOf('remove_agent_worktree')).toEqual([]);

    harness.runtime.handle('provider_spawn', () => {
      throw new Error('no agent');
    });
    await expect(harness.store.forkConversation('thread-1', chosen.id)).resolves.toBeNull();
    expect(harness.bridge.callsOf('remove_agent_worktree')).toEqual([expect.objectContaining({ rootPath: '/repo/.worktrees/feature-fork' })]);
  });
});
