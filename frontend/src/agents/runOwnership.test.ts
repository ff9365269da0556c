/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('run-owned agent sessions', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });

  it('marks a session as owned by a mission and clears the mark again', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    const id = await harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'mission-session' });
    expect(id).toBe('mission-session');
    harness.store.markSessionRunOwned('mission-session', 'run-1');
    expect(harness.store.getState().sessions['mission-session']?.ownedByRunId).toBe('run-1');
    harness.store.releaseSessionRunOwnership('mission-session');
    expect(harness.store.getState().sessions['mission-session']).toBeDefined();
    expect('ownedByRunId' in harness.store.getState().sessions['mission-session']!).toBe(false);
    // Unknown sessions are left alone.
    harness.store.markSessionRunOwned('nobody', 'run-1');
    expect(harness.store.getState().sessions.nobody).toBeUndefined();
  });
});
