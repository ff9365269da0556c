// @vitest-environment happy-dom
/// <reference types="node" />
// The pane while its transcript's code is still loading: the composer is there and takes text at once,
// a loading line holds the transcript's place, and the transcript comes in beside the same composer.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ServicesContext } from '../frame/services';
import { render, settle } from '../test/render';
import { AgentPane } from './AgentPane';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';
import { registerWalletPorts } from '../conversations/walletPort';

const gate = vi.hoisted(() => {
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  return { held, release: () => release() };
});
vi.mock('./AgentTranscriptPane', async (importOriginal) => {
  await gate.held;
  return importOriginal();
});
vi.mock('./AgentThreadSwitcher', () => ({ AgentThreadSwitcher: () => null }));

describe('AgentPane before its transcript has loaded', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
    registerWalletPorts(null);
    vi.restoreAllMocks();
  });

  it('draws the composer at once, and the transcript in its place once loaded', async () => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, 'claude-code');
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 'thread-1' });
    const services = {
      agents: { agents: harness.store },
      chat: {
        commands: { getThreadDraft: async () => '', setThreadDraft: async () => undefined, getInputHistory: async () => [], appendInputHistory: async () => undefined },
        settings: { get: () => undefined },
        projectRoot: { getState: () => ({ rootPath: '/projects/a' }) },
      },
    };
    const { container, unmount } = await render(
      <ServicesContext.Provider value={services}>
        <AgentPane threadId="thread-1" />
      </ServicesContext.Provider>,
    );
    await settle();
    const area = container.querySelector<HTMLTextAreaElement>('[data-testid="agent-composer"] textarea');
    expect(area).not.toBeNull();
    expect(container.querySelector('.agent-transcript-slot')?.textContent).toBe('Loading agent thread...');
    expect(container.querySelector('.agent-chat')).toBeNull();
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, 'typed before the load');
      area!.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => gate.release());
    await vi.waitFor(() => expect(container.querySelector('.agent-transcript-slot .agent-chat')).not.toBeNull());
    // The same composer, its text kept.
    expect(container.querySelector('[data-testid="agent-composer"] textarea')).toBe(area);
    expect(area!.value).toBe('typed before the load');
    expect(container.textContent).not.toContain('Loading agent thread...');
    await unmount();
  });
});
