/// <reference types="node" />
// The store's session code loads on first use: calls made before it is in wait for it, in order.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('the agent store before its session code is in', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });
  const methods = (name: string) => harness.runtime.frames.filter((f) => f.method === name);

  it('carries out calls made before it is in, in the order they came', async () => {
    harness = await startAgentHarness({ lazySessionCode: true });
    scriptReadySpawns(harness);
    harness.runtime.handle('provider_prompt', () => ({ stopReason: 'end_turn' }));
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);

    // Both are made before the session code could have loaded.
    const first = harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-1' });
    const second = harness.store.spawnSession('/projects/b', 'lmstudio', { localSessionId: 'thread-2' });
    await expect(first).resolves.toBe('thread-1');
    await expect(second).resolves.toBe('thread-2');
    expect(methods('provider_spawn').map((f) => f.params.localSessionId)).toEqual(['thread-1', 'thread-2']);

    await harness.store.sendPrompt('Fix the bug', undefined, {}, 'thread-1');
    expect(methods('provider_prompt').map((f) => f.params.prompt)).toEqual(['Fix the bug']);
    const session = harness.store.getState().sessions['thread-1']!;
    expect(session.messages.filter((m) => m.type === 'user').map((m) => m.content)).toEqual(['Fix the bug']);
  });

  it('marks a turn and its error at once, without the session code', async () => {
    harness = await startAgentHarness({ lazySessionCode: true });
    harness.store.setTurnInFlight('thread-2', true);
    expect(harness.store.isTurnInFlight('thread-2')).toBe(true);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    harness.store.setTurnError('thread-2', 'spawn_failed', 'no folder');
    expect(harness.store.getTurnError('thread-2')).toMatchObject({ kind: 'spawn_failed', message: 'no folder' });
    expect(harness.store.isTurnInFlight('thread-2')).toBe(false);
    expect(harness.store.isCompacting('thread-2')).toBe(false);
    expect(harness.store.agentFallbackNeeded()).toBe(false);
  });
});
