// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { Menu } from '../frame/components/Menu';
import { AgentLaunchSection, CliUpdateNotice, kSilentLaunchFailure, type LauncherPorts } from './AgentLauncher';
import { agentThreadGlyph } from '../threads/agentThreads';
import { agentAllowed, type AgentPolicy } from './launcherRules';
import { startAgentHarness, type AgentHarness } from './testAgents';

describe('agent policy', () => {
  it.each([
    ['claude-code', {}, true],
    ['claude-code', { allow_claude_agent: false }, false],
    ['planner-runner', { allow_codex_agent: false }, false],
    ['grok', { allow_grok_agent: true, disable_local_agents: true }, true],
    ['grok', { allow_claude_agent: false, allow_codex_agent: false, allow_gemini_agent: false, allow_lmstudio_agent: false }, false],
    ['grok', { allow_claude_agent: false }, true],
    ['grok', { disable_local_agents: true }, false],
    ['lmstudio', { disable_local_agents: true }, false],
    ['lmstudio', { allow_lmstudio_agent: false }, false],
  ] as Array<[string, AgentPolicy, boolean]>)('%s under %j: %s', (type, policy, allowed) => {
    expect(agentAllowed(type, policy)).toBe(allowed);
  });

  it('gives every agent type its thread glyph and others the robot', () => {
    expect(['codex', 'lmstudio', 'claude-code', 'unknown'].map(agentThreadGlyph)).toEqual(['⚡', '🖥️', '🤖', '🤖']);
  });
});

describe('AgentLaunchSection', () => {
  let harness: AgentHarness;
  beforeEach(async () => {
    harness = await startAgentHarness({ manualTime: true });
    for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  });
  afterEach(async () => {
    await harness.close();
  });
  const allAgents = ['claude-code', 'codex', 'gemini', 'grok', 'lmstudio'].map((type) => ({ type, available: true }));
  const ports = (folder: string | null = '/projects/a') => ({
    projectRoot: () => folder,
    createAgentThread: vi.fn<LauncherPorts['createAgentThread']>().mockResolvedValue(true),
    createTerminalThread: vi.fn(),
    closeMenu: vi.fn(),
    reopenMenu: vi.fn(),
    onLaunching: vi.fn(),
  });
  const ids = (root: HTMLElement) => [...root.querySelectorAll('[data-testid]')].map((e) => e.getAttribute('data-testid'));

  it('shows no roster row, no local agents and no command line when the policy disables local agents', async () => {
    harness.store.store.setState({ availableAgents: [], providerRuntimeFailed: true });
    const { container } = await render(<Menu open trigger={<button type="button">New</button>}><AgentLaunchSection agents={harness.store} policy={{ disable_local_agents: true }} ports={ports()} /></Menu>);
    expect(ids(container)).toEqual(['new-terminal']);
    harness.store.store.setState({ availableAgents: allAgents, providerRuntimeFailed: false });
    await act(async () => undefined);
    expect(ids(container)).toEqual(['new-claude-agent', 'new-codex-agent', 'new-gemini-agent', 'new-terminal']);
  });

  it('leaves out an agent the runtime reports unavailable', async () => {
    harness.store.store.setState({ availableAgents: [...allAgents.slice(0, 4), { type: 'lmstudio', available: false }] });
    const { container } = await render(<Menu open trigger={<button type="button">New</button>}><AgentLaunchSection agents={harness.store} policy={null} ports={ports()} /></Menu>);
    expect(ids(container)).not.toContain('new-lmstudio-agent');
    expect(ids(container)).toContain('new-grok-agent');
    expect(ids(container)).toContain('new-claude-cli');
  });

  it('shows the failed row, and the pending row while the retry it starts runs', async () => {
    harness.store.store.setState({ availableAgents: allAgents, providerRuntimeFailed: true });
    let finish: () => void = () => undefined;
    const start = vi.spyOn(harness.store, 'startRuntime').mockImplementation(() => new Promise<boolean>((resolve) => (finish = () => resolve(false))));
    const { container } = await render(<Menu open trigger={<button type="button">New</button>}><AgentLaunchSection agents={harness.store} policy={null} ports={ports()} /></Menu>);
    await act(async () => (container.querySelector('[data-testid="native-agent-roster-failed"]') as HTMLElement).click());
    expect(start).toHaveBeenCalledTimes(1);
    expect(ids(container)).toContain('native-agent-roster-pending');
    expect(ids(container)).not.toContain('native-agent-roster-failed');
    await act(async () => finish());
    expect(ids(container)).toContain('native-agent-roster-failed');
  });

  it('starts the runtime when the menu opens without a roster, shows a failed start\'s error, and tries again at the next opening', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const answer = harness.bridge.handlers.get('provider_runtime_get_config')!;
    let refuse = true;
    harness.bridge.handlers.set('provider_runtime_get_config', (args) => {
      if (refuse) throw new Error('Update in progress \u2014 provider runtime spawn refused');
      return answer(args);
    });
    harness.runtime.handle('provider_get_available_agents', () => allAgents);
    harness.runtime.handle('provider_get_pending_cli_update_action', () => null);
    const asks = () => harness.bridge.callsOf('provider_runtime_get_config').length;
    await harness.store.initialize();
    expect(asks()).toBe(0);
    const menu = () => <Menu open trigger={<button type="button">New</button>}><AgentLaunchSection agents={harness.store} policy={null} ports={ports()} /></Menu>;
    const first = await render(menu());
    await vi.waitFor(() => expect(harness.store.getState().runtimeStatus).toBe('failed'));
    await act(async () => undefined);
    expect(asks()).toBe(1);
    expect(first.container.querySelector('[data-testid="native-agent-roster-failed"]')?.textContent).toContain('Update in progress \u2014 provider runtime spawn refused');
    await first.unmount();

    refuse = false;
    const second = await render(menu());
    await vi.waitFor(() => expect(ids(second.container)).toContain('new-claude-agent'));
    expect(asks()).toBe(2);
    expect(ids(second.container)).not.toContain('native-agent-roster-failed');
  });

  it('does nothing without an open folder, and reports a launch that started nothing', async () => {
    harness.store.store.setState({ availableAgents: allAgents });
    const none = ports(null);
    const first = await render(<Menu open trigger={<button type="button">New</button>}><AgentLaunchSection agents={harness.store} policy={null} ports={none} /></Menu>);
    await act(async () => (first.container.querySelector('[data-testid="new-codex-agent"]') as HTMLElement).click());
    expect(none.closeMenu).toHaveBeenCalled();
    expect(none.createAgentThread).not.toHaveBeenCalled();
    expect(none.reopenMenu).not.toHaveBeenCalled();
    await first.unmount();

    const given = ports();
    given.createAgentThread.mockResolvedValue(false);
    const { container } = await render(<Menu open trigger={<button type="button">New</button>}><AgentLaunchSection agents={harness.store} policy={null} ports={given} /></Menu>);
    await act(async () => (container.querySelector('[data-testid="new-codex-agent"]') as HTMLElement).click());
    expect(given.createAgentThread).toHaveBeenCalledWith('codex', '/projects/a');
    expect(given.onLaunching.mock.calls).toEqual([['Starting...'], [null]]);
    expect(given.reopenMenu).toHaveBeenCalledTimes(1);
    expect(container.querySelector('[data-testid="agent-launch-error"]')?.textContent).toContain(kSilentLaunchFailure);
  });

  it('tells which CLI needs attention and why', async () => {
    const action = { label: 'Codex', bareCommand: 'codex', packageName: '@openai/codex', from: '1', to: '2', reason: 'integrity_failed', officialInstructionsUrl: '', retrying: false, at: 0 };
    harness.store.store.setState({ cliUpdateActionRequired: action });
    const { container } = await render(<CliUpdateNotice agents={harness.store} />);
    expect(container.querySelector('[data-testid="cli-update-action-required"] p')?.textContent).toBe('Download verification failed. Tavro kept the previous verified version.');
    await act(async () => (container.querySelector('[aria-label="Dismiss CLI update action"]') as HTMLElement).click());
    expect(container.querySelector('[data-testid="cli-update-action-required"]')).toBeNull();
  });
});
