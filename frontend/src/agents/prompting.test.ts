/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { kHold } from './testRuntime';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('agent prompting and turn recovery', () => {
  let harness: AgentHarness;
  let reports: string[] = [];
  afterEach(async () => {
    await harness.close();
  });
  const start = async (agentType = 'lmstudio') => {
    // Per harness: a turn still held when the previous test closed its runtime fails late.
    const mine: string[] = [];
    reports = mine;
    harness = await startAgentHarness({ manualTime: true, ports: { report: (event) => void mine.push(event) } });
    scriptReadySpawns(harness, agentType);
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await expect(harness.store.spawnSession('/projects/a', agentType, { localSessionId: 'thread-1' })).resolves.toBe('thread-1');
  };
  const methods = (name: string) => harness.runtime.frames.filter((f) => f.method === name);
  const thread = () => harness.store.getThreadState('thread-1');
  const session = () => harness.store.getState().sessions['thread-1']!;

  it('replaces a session that dies mid-turn and replays the prompt, again inside 60 s, then ends with crash_ceiling', async () => {
    await start();
    let prompts = 0;
    harness.runtime.handle('provider_prompt', () => {
      prompts += 1;
      if (prompts === 3) return kHold;
      throw new Error('Worker thread dropped');
    });
    const sent = harness.store.sendPrompt('Fix the bug');
    await vi.waitFor(() => expect(methods('provider_prompt')).toHaveLength(3));
    expect(methods('provider_spawn')).toHaveLength(3);
    expect(methods('provider_prompt').map((f) => f.params.prompt)).toEqual(['Fix the bug', 'Fix the bug', 'Fix the bug']);
    const firstMessageId = methods('provider_prompt')[0]!.params.clientMessageId;
    expect(methods('provider_prompt').map((f) => f.params.clientMessageId)).toEqual([firstMessageId, firstMessageId, firstMessageId]);
    expect(thread()).toMatchObject({ turnInFlight: true, turnError: null });
    // The user message is not duplicated by the replays.
    expect(session().messages.filter((m) => m.type === 'user').map((m) => m.content)).toEqual(['Fix the bug']);

    harness.clock.fire(60_000);
    harness.runtime.replyTo(methods('provider_prompt')[2]!.id!, { error: { code: -32000, message: 'Worker thread dropped' } });
    await sent;
    expect(thread()).toMatchObject({ turnInFlight: false, turnError: { kind: 'crash_ceiling' } });
    expect(methods('provider_spawn')).toHaveLength(3);
  });

  it('after a cancel a session death brings the session back without replaying the prompt or an error', async () => {
    await start();
    harness.runtime.handle('provider_prompt', () => kHold);
    harness.runtime.handle('provider_cancel', () => ({}));
    const sent = harness.store.sendPrompt('Long task');
    const frame = await harness.runtime.nextFrame('provider_prompt');
    await harness.store.cancelPrompt('thread-1');
    harness.runtime.replyTo(frame.id!, { error: { code: -32000, message: 'Session terminated' } });
    await sent;
    expect(methods('provider_spawn')).toHaveLength(2);
    expect(methods('provider_prompt')).toHaveLength(1);
    expect(thread()).toMatchObject({ turnInFlight: false, turnError: null });
    expect(session().messages.filter((m) => m.type === 'error')).toEqual([]);
  });

  it('queues prompts sent during a turn and sends them joined by a blank line when it ends', async () => {
    await start();
    harness.runtime.handle('provider_prompt', () => kHold);
    void harness.store.sendPrompt('first');
    await harness.runtime.nextFrame('provider_prompt');
    harness.store.gates.compacting = () => true;
    await harness.store.sendPrompt('second');
    await harness.store.sendPrompt('third');
    harness.store.gates.compacting = () => false;
    expect(harness.store.getPendingPrompts('thread-1')).toEqual(['second', 'third']);
    harness.runtime.notify('provider://prompt-complete', { sessionId: 'thread-1' });
    await vi.waitFor(() => expect(harness.clock.armed()).toContain(0));
    expect(thread().turnInFlight).toBe(true);
    harness.clock.fire(0);
    await vi.waitFor(() => expect(methods('provider_prompt')).toHaveLength(2));
    expect(methods('provider_prompt')[1]!.params.prompt).toBe('second\n\nthird');
    expect(harness.store.getPendingPrompts('thread-1')).toEqual([]);
  });

  it('steers a running Codex turn with its turn id and queues when the runtime does not take it', async () => {
    await start('codex');
    harness.runtime.handle('provider_prompt', () => kHold);
    let delivery = 'steered';
    harness.runtime.handle('provider_steer_turn', () => ({ delivery }));
    void harness.store.sendPrompt('first');
    await harness.runtime.nextFrame('provider_prompt');
    harness.runtime.notify('provider://session-status', { sessionId: 'thread-1', status: 'prompting', activeTurnId: 'turn-7' });
    await vi.waitFor(() => expect(session().info.activeTurnId).toBe('turn-7'));
    await harness.store.sendPrompt('also do this');
    expect(methods('provider_steer_turn')[0]!.params).toMatchObject({ expectedTurnId: 'turn-7', prompt: 'also do this' });
    expect(session().messages.at(-1)).toMatchObject({ type: 'user', content: 'also do this', steered: true });
    delivery = 'queued';
    await harness.store.sendPrompt('and this');
    expect(harness.store.getPendingPrompts('thread-1')).toEqual(['and this']);
    expect(methods('provider_prompt')).toHaveLength(1);
  });

  it.each([
    ['a usage limit', 'Error: 429 rate limit reached', []],
    ['another failure', 'model exploded', ['agent.prompt_failed']],
  ])('%s fails the turn with an error message and files the report it should', async (_name, text, expected) => {
    await start();
    harness.runtime.handle('provider_prompt', () => {
      throw new Error(text);
    });
    await harness.store.sendPrompt('hello');
    expect(thread()).toMatchObject({ turnInFlight: false, turnError: { message: text } });
    expect(session().messages.at(-1)).toMatchObject({ type: 'error' });
    expect(reports).toEqual(expected);
    expect(methods('provider_spawn')).toHaveLength(1);
  });

  it.each([
    ['"Task cancelled" ends the turn quietly', 'Task cancelled', { inFlight: false, error: null, shown: ['Task cancelled'], spawns: 1 }],
    ['"unresponsive" waits for the prompt itself', 'Agent unresponsive', { inFlight: true, error: null, shown: [], spawns: 1 }],
    ['a reconnect is only shown', 'Reconnecting... 1/5', { inFlight: true, error: null, shown: ['Reconnecting... 1/5'], spawns: 1 }],
    ['a session death mid-turn recovers', 'Worker thread dropped', { inFlight: true, error: null, shown: [], spawns: 2 }],
    ['anything else fails the turn', 'boom', { inFlight: false, error: 'boom', shown: ['[LM Studio] boom'], spawns: 1 }],
  ])('an error notification: %s', async (_name, text, expected) => {
    await start();
    harness.runtime.handle('provider_prompt', () => kHold);
    void harness.store.sendPrompt('work');
    await harness.runtime.nextFrame('provider_prompt');
    harness.runtime.notify('provider://error', { sessionId: 'thread-1', error: text });
    if (expected.spawns > 1) await vi.waitFor(() => expect(methods('provider_prompt')).toHaveLength(2));
    harness.runtime.notify('provider://plan-update', { sessionId: 'thread-1', entries: [{ content: 'mark' }] });
    await vi.waitFor(() => expect(harness.store.getState().sessions['thread-1']?.plan).toEqual([{ content: 'mark' }]));
    expect(methods('provider_spawn')).toHaveLength(expected.spawns);
    expect(thread().turnInFlight).toBe(expected.inFlight);
    expect(thread().turnError?.message ?? null).toBe(expected.error);
    expect(session().messages.filter((m) => m.type === 'error').map((m) => m.content)).toEqual(expected.shown);
  });

  it('a session that reports "terminated" mid-turn is replaced and the prompt sent again', async () => {
    await start();
    harness.runtime.handle('provider_prompt', () => kHold);
    void harness.store.sendPrompt('work');
    await harness.runtime.nextFrame('provider_prompt');
    harness.runtime.notify('provider://session-status', { sessionId: 'thread-1', status: 'terminated' });
    await vi.waitFor(() => expect(methods('provider_prompt')).toHaveLength(2));
    expect(methods('provider_spawn')).toHaveLength(2);
    expect(methods('provider_prompt')[1]!.params.prompt).toBe('work');
    expect(thread()).toMatchObject({ turnInFlight: true, turnError: null });
  });
});
