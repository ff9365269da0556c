/// <reference types="node" />
// The runtime starts on its first use, never at page start: what start-up owes it waits for that use.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('the agent runtime started on first use', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });
  const quiet = () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  };
  const methods = (name: string) => harness.runtime.frames.filter((f) => f.method === name);
  const configAsks = () => harness.bridge.callsOf('provider_runtime_get_config').length;
  const scriptStartup = () => {
    harness.runtime.handle('provider_get_available_agents', () => [{ type: 'lmstudio', available: true }]);
    harness.runtime.handle('provider_list_sessions', () => []);
    harness.runtime.handle('provider_set_claude_session_limit', (p) => ({ limit: p.limit }));
    harness.runtime.handle('provider_get_pending_cli_update_action', () => null);
    harness.runtime.handle('provider_claude_capacity', () => ({ active: [], pending: [], limit: 10 }));
  };

  it('starts nothing at page start: the status reads not started and the runtime is never asked', async () => {
    harness = await startAgentHarness();
    scriptStartup();
    quiet();
    await harness.store.initialize();
    // The start-up's own timers would have asked by now.
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(configAsks()).toBe(0);
    expect(harness.runtime.connections()).toBe(0);
    expect(harness.store.getState()).toMatchObject({ runtimeStatus: 'not-started', runtimeError: null, availableAgents: [] });
    // Started by another of its users (the phone bridge, a one-shot), the page follows it.
    harness.bridge.fire('provider-runtime://ready', null);
    await vi.waitFor(() => expect(harness.store.getState().availableAgents).toEqual([{ type: 'lmstudio', available: true }]));
    expect(harness.store.getState().runtimeStatus).toBe('ready');
  });

  it('starts once for concurrent first uses and runs what start-up owes it once', async () => {
    harness = await startAgentHarness();
    scriptStartup();
    scriptReadySpawns(harness);
    quiet();
    await harness.store.initialize();
    const [first, second, spawned] = await Promise.all([
      harness.store.startRuntime(),
      harness.store.startRuntime(),
      harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 's1' }),
      harness.client.callAgentRuntime('provider_list_sessions'),
    ]);
    expect([first, second, spawned]).toEqual([true, true, 's1']);
    expect(configAsks()).toBe(1);
    expect(harness.runtime.connections()).toBe(1);
    await vi.waitFor(() => expect(methods('provider_claude_capacity').length).toBeGreaterThan(0));
    expect(methods('provider_get_available_agents')).toHaveLength(1);
    expect(methods('provider_set_claude_session_limit')).toHaveLength(1);
    expect(methods('provider_get_pending_cli_update_action')).toHaveLength(1);
    expect(harness.store.getState()).toMatchObject({ runtimeStatus: 'ready', availableAgents: [{ type: 'lmstudio', available: true }] });
    // A later use reuses the connection and owes nothing, nor does a reconnect.
    await harness.store.startRuntime();
    expect(configAsks()).toBe(1);
    harness.runtime.dropSockets();
    await vi.waitFor(() => expect(harness.client.connected()).toBe(false));
    await harness.client.callAgentRuntime('provider_list_sessions');
    expect(harness.runtime.connections()).toBe(2);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(methods('provider_get_available_agents')).toHaveLength(1);
    expect(methods('provider_set_claude_session_limit')).toHaveLength(1);
  });

  it('shows a failed start with its error and tries again on the next use', async () => {
    harness = await startAgentHarness();
    scriptStartup();
    quiet();
    const answer = harness.bridge.handlers.get('provider_runtime_get_config')!;
    const failure = 'Provider runtime failed to become ready after 3 attempts: attempt 1: spawn refused';
    let refuse = true;
    harness.bridge.handlers.set('provider_runtime_get_config', (args) => {
      if (refuse) throw new Error(failure);
      return answer(args);
    });
    await harness.store.initialize();
    await expect(harness.store.startRuntime()).resolves.toBe(false);
    expect(harness.store.getState()).toMatchObject({ runtimeStatus: 'failed', runtimeError: failure, availableAgents: [] });
    // A use while it is failed meets the same error.
    await expect(harness.client.callAgentRuntime('provider_list_sessions')).rejects.toThrow(failure);
    expect(configAsks()).toBe(2);

    refuse = false;
    await expect(harness.store.startRuntime()).resolves.toBe(true);
    expect(configAsks()).toBe(3);
    expect(harness.store.getState()).toMatchObject({ runtimeStatus: 'ready', runtimeError: null, availableAgents: [{ type: 'lmstudio', available: true }] });
    expect(methods('provider_get_available_agents')).toHaveLength(1);
  });

  it('owes the start-up work again after a sign-out, done at once when the runtime is already reached', async () => {
    harness = await startAgentHarness();
    scriptStartup();
    quiet();
    await harness.store.initialize();
    await harness.store.startRuntime();
    expect(methods('provider_get_available_agents')).toHaveLength(1);
    harness.store.resetSessionState();
    expect(harness.store.getState().runtimeStatus).toBe('ready');
    await harness.store.initialize();
    await vi.waitFor(() => expect(methods('provider_get_available_agents')).toHaveLength(2));
    expect(configAsks()).toBe(1);
  });
});
