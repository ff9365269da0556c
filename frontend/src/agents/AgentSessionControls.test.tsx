// @vitest-environment happy-dom
/// <reference types="node" />
import { execFileSync } from 'node:child_process';
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import type { AgentStore } from './agentStore';
import { AgentAccountControl, AgentMcpIndicator, AgentUsageIndicator, PairedSessionControls, SingleSessionControls, type McpControlPorts } from './AgentSessionControls';
import { claudeMcpLoginCommand, filterModels, kMcpNameRequired, kMcpNameUnsupported, resetText, usageLevel, type UsageRecord } from './sessionControlRules';
import type { AgentSessionState } from './types';

const byId = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const button = (root: ParentNode, label: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === label || b.title === label) as HTMLButtonElement | undefined;
const click = async (element: Element | undefined | null) => {
  if (!element) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
};
// A menu's button opens on the press itself, as the library's menus do.
const press = async (element: Element | undefined | null) => {
  if (!element) throw new Error('no such element');
  await act(async () => void element.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' })));
};
const entry = (root: ParentNode, text: string) => [...root.querySelectorAll('[role^="menuitem"]')].find((e) => e.textContent?.trim() === text);

const session = (fields: Partial<AgentSessionState> = {}, info: Record<string, unknown> = {}): AgentSessionState =>
  ({
    info: { id: 's1', agentType: 'claude-code', status: 'ready', ...info },
    profileId: 'p1',
    conversationId: 's1',
    title: 'T',
    cwd: '/projects/a',
    allowedTools: [],
    role: 'serving',
    messages: [],
    plan: [],
    pendingToolCalls: {},
    subagents: {},
    descendantsActive: false,
    codexDiagnostics: null,
    usage: null,
    mcpServers: null,
    streamingContent: '',
    streamingThinking: '',
    promptStartTime: null,
    pendingPrompts: [],
    error: null,
    contextWindowSize: 200_000,
    restoredMessageCount: 0,
    skipHistoryReplay: false,
    ...fields,
  }) as AgentSessionState;

const fakeAgents = () => {
  const calls: unknown[][] = [];
  const record =
    (name: string, result: unknown = undefined) =>
    async (...args: unknown[]) => {
      calls.push([name, ...args]);
      return result;
    };
  const agents = {
    setModel: record('setModel'),
    setPermissionMode: record('setPermissionMode'),
    setConfigOption: record('setConfigOption'),
    setPairedAgent: record('setPairedAgent'),
    setPairedModel: record('setPairedModel'),
    setPairedPermissionMode: record('setPairedPermissionMode'),
    setPairedConfigOption: record('setPairedConfigOption'),
    refreshMcpServers: record('refreshMcpServers', []),
    updateMcpServer: record('updateMcpServer'),
    reconnectMcpServer: record('reconnectMcpServer'),
    loginMcpServer: record('loginMcpServer', { authorizationUrl: 'https://auth.example/start' }),
  } as unknown as AgentStore;
  return { agents, calls };
};

const fastModel = { modelId: 'fast-1', name: 'Quick', supportsFastMode: true };
const slowModel = { modelId: 'slow-1', name: 'Careful' };
const fastOption = { id: 'fast_mode', type: 'select', currentValue: 'off', options: [{ value: 'on' }, { value: 'off' }] };

describe('single-agent controls', () => {
  it.each([
    ['no models: no model button', {}, { model: false, fast: false }],
    ['a fast-mode option but a model without fast mode: no Fast', { availableModels: [slowModel, fastModel], currentModelId: 'slow-1', configOptions: [fastOption] }, { model: true, fast: false }],
    ['the chosen model supports it: Fast', { availableModels: [slowModel, fastModel], currentModelId: 'slow-1', userSelectedModelId: 'fast-1', configOptions: [fastOption] }, { model: true, fast: true }],
    ['a fast model without the option: no Fast', { availableModels: [fastModel], currentModelId: 'fast-1' }, { model: true, fast: false }],
  ])('%s', async (_name, fields, shown) => {
    const { agents } = fakeAgents();
    const { container } = await render(<SingleSessionControls agents={agents} session={session(fields)} />);
    expect(button(container, 'Change model') !== undefined).toBe(shown.model);
    expect(button(container, 'Fast') !== undefined).toBe(shown.fast);
  });

  it('shows the chosen model, lists the models with their badges and changes the model through the store', async () => {
    const { agents, calls } = fakeAgents();
    const { container } = await render(
      <SingleSessionControls agents={agents} session={session({ availableModels: [slowModel, fastModel], currentModelId: 'slow-1', configOptions: [fastOption] })} />,
    );
    expect(button(container, 'Change model')!.textContent).toBe('Careful');
    await press(button(container, 'Change model'));
    const menu = byId('agent-model-menu')!;
    expect(menu.textContent).toContain('Agent Model');
    expect(menu.querySelector('[title="Supports fast mode"]')?.textContent).toBe('Fast');
    expect(entry(menu, 'Careful')?.getAttribute('aria-checked')).toBe('true');
    await click(entry(menu, 'Quick' + 'Fast'));
    expect(calls).toEqual([['setModel', 'fast-1', 's1']]);
    expect(byId('agent-model-menu')).toBeNull();
  });
});

describe('paired controls', () => {
  const paired = (state: string) => ({
    agentType: 'planner-runner',
    state,
    planner: { agentType: 'claude-code', models: { availableModels: [{ modelId: 'anthropic/claude-opus-4' , name: 'Opus' }, { modelId: 'openai/gpt-5', name: 'GPT-5' }], currentModelId: 'anthropic/claude-opus-4' }, defaultModelLabel: 'Default' },
    executor: { agentType: 'codex' },
  });
  const policy = { allowed: () => true, lmStudioUnavailable: true, signedIn: false };

  it.each([
    ['idle', false, 'Change planner agent'],
    ['executing', true, 'Wait for the current turn to finish before changing agents'],
  ])('while %s the role agents are disabled: %s', async (state, disabled, title) => {
    const { agents } = fakeAgents();
    await render(<PairedSessionControls agents={agents} session={session({ paired: paired(state) }, { agentType: 'planner-runner' })} policy={policy} />);
    const planner = byId('paired-agent-selector-planner') as HTMLButtonElement;
    expect(planner.disabled).toBe(disabled);
    expect(planner.title).toBe(title);
    expect(planner.textContent).toBe('Planner · Claude Code');
    expect((byId('paired-agent-selector-executor') as HTMLButtonElement).textContent).toBe('Runner · Codex');
  });

  it('offers the agents the policy allows and searches a role model by publisher', async () => {
    const { agents, calls } = fakeAgents();
    const { container } = await render(<PairedSessionControls agents={agents} session={session({ paired: paired('idle') }, { agentType: 'planner-runner' })} policy={policy} />);
    await press(byId('paired-agent-selector-executor'));
    const offered = [...document.querySelectorAll('[data-testid^="paired-agent-option-executor-"]')].map((e) => e.getAttribute('data-testid'));
    expect(offered).toEqual(['claude-code', 'codex', 'gemini', 'grok'].map((t) => `paired-agent-option-executor-${t}`));
    await click(byId('paired-agent-option-executor-gemini'));
    expect(calls).toEqual([['setPairedAgent', 'executor', 'gemini', 's1']]);
    expect(button(container, 'Change planner model')!.textContent).toBe('Planner · Default · Opus');
    expect(filterModels([{ modelId: 'anthropic/claude-opus-4', name: 'Opus' }, { modelId: 'openai/gpt-5', name: 'GPT-5' }], 'anthropic OPUS').map((m) => m.modelId)).toEqual(['anthropic/claude-opus-4']);
    expect(filterModels([{ modelId: 'x-ai/grok-4' }], 'xai').map((m) => m.modelId)).toEqual(['x-ai/grok-4']);
  });
});

describe('usage windows', () => {
  const usage = (windows: NonNullable<UsageRecord['windows']>, extra: Partial<UsageRecord> = {}): UsageRecord => ({ source: 'codex', windows, ...extra });
  it.each([
    ['79 % is normal', usage([{ id: 'w', usedPercent: 79, status: 'allowed' }]), 'normal'],
    ['80 % is a warning', usage([{ id: 'w', usedPercent: 80, status: 'allowed' }]), 'warning'],
    ['an allowed_warning window is a warning', usage([{ id: 'w', usedPercent: 10, status: 'allowed_warning' }]), 'warning'],
    ['a rejected window is exhausted', usage([{ id: 'w', usedPercent: 10, status: 'rejected' }]), 'exhausted'],
    ['a reached rate limit is exhausted', usage([], { rateLimitReachedType: 'primary' }), 'exhausted'],
    ['a reached spend control is exhausted', usage([], { spendControlReached: true }), 'exhausted'],
  ])('%s', (_name, record, level) => {
    expect(usageLevel(record)).toBe(level);
  });

  const now = 1_000_000_000;
  it.each([
    [now + 90_000, 'Resets in 2m'],
    [now + 59 * 60_000, 'Resets in 59m'],
    [now + 60 * 60_000, 'Resets in 1h'],
    [now + 61 * 60_000, 'Resets in 1h 1m'],
    [now + 24 * 3_600_000, 'Resets in 1d'],
    [now + 25 * 3_600_000 + 1, 'Resets in 1d 1h'],
    [now, 'Resetting now'],
    [null, 'Reset time unavailable'],
  ])('reset at %s reads "%s"', (resetsAt, text) => {
    expect(resetText(resetsAt, now)).toBe(text);
  });

  it('shows the largest share and the windows with their plan', async () => {
    await render(
      <AgentUsageIndicator
        now={() => now}
        usage={usage(
          [
            { id: 'five_hour', label: '5 hours', usedPercent: 84.6, status: 'allowed', resetsAt: now + 90_000 },
            { id: 'week', label: 'Week', usedPercent: 12, status: 'allowed' },
          ],
          { planType: 'pro_plus' },
        )}
      />,
    );
    const indicator = byId('agent-usage-indicator')!;
    expect(indicator.dataset.level).toBe('warning');
    expect(indicator.textContent).toBe('Usage 85%');
    await click(indicator);
    const popover = byId('agent-usage-popover')!;
    expect(popover.textContent).toContain('Codex · Pro Plus');
    expect(popover.textContent).toContain('Approaching limit');
    expect(byId('agent-usage-window-five_hour')!.textContent).toContain('85% used');
    expect(byId('agent-usage-window-five_hour')!.textContent).toContain('Resets in 2m');
    expect(byId('agent-usage-window-week')!.textContent).toContain('Reset time unavailable');
  });
});

describe('the Claude MCP sign-in command', () => {
  // What a POSIX shell makes of the command line: the arguments after "--".
  const argumentsOf = (command: string) =>
    execFileSync('sh', ['-c', `set -- ${command}; shift 4; printf '%s\\0' "$@"`], { encoding: 'utf8' }).split('\0').slice(0, -1);

  it.each(['plain', 'my server', "it's", "a 'quoted' name", '$(touch /tmp/x) `id` *', 'back\\slash;|&'])('passes %j as one argument', (name) => {
    expect(argumentsOf(claudeMcpLoginCommand(name))).toEqual([name]);
  });

  it.each([
    ['', kMcpNameRequired],
    ['   ', kMcpNameRequired],
    ['bad\nname', kMcpNameUnsupported],
    ['tab\tname', kMcpNameUnsupported],
    ['del\u007f', kMcpNameUnsupported],
  ])('refuses %j', (name, text) => {
    expect(() => claudeMcpLoginCommand(name)).toThrow(text);
  });

  it('doubles the quote on Windows', () => {
    expect(claudeMcpLoginCommand("it's", 'windows')).toBe("claude mcp login -- 'it''s'");
  });

  it('a Claude thread signs a server in through a terminal in its folder running that command', async () => {
    const { agents } = fakeAgents();
    const terminals: { title: string; command: string; cwd: string }[] = [];
    const ports: McpControlPorts = { createTerminalThread: (options) => void terminals.push(options), openUrl: vi.fn() };
    const servers = [
      { name: "team's tools", displayName: 'Team tools', status: 'needs-auth' },
      { name: 'ok', status: 'connected', toolCount: 3 },
    ];
    await render(<AgentMcpIndicator agents={agents} session={session({ mcpServers: servers })} ports={ports} />);
    const indicator = byId('agent-mcp-indicator')!;
    expect(indicator.dataset.state).toBe('attention');
    expect(indicator.textContent).toBe('MCP 1/2');
    await click(indicator);
    expect(byId('agent-mcp-server-ok')!.textContent).toContain('Connected · 3 tools');
    await click(button(byId("agent-mcp-server-team's tools")!, 'Sign in'));
    expect(terminals).toEqual([{ title: 'Sign in · Team tools', command: "claude mcp login -- 'team'\\''s tools'", cwd: '/projects/a', inferCliKind: false }]);
    expect(argumentsOf(terminals[0]!.command)).toEqual(["team's tools"]);
  });

  it('a Codex thread opens the sign-in address the runtime returns', async () => {
    const { agents, calls } = fakeAgents();
    const openUrl = vi.fn();
    await render(
      <AgentMcpIndicator agents={agents} session={session({ mcpServers: [{ name: 'linear', status: 'needs-auth' }] }, { agentType: 'codex' })} ports={{ createTerminalThread: vi.fn(), openUrl }} />,
    );
    await click(byId('agent-mcp-indicator'));
    await click(button(byId('agent-mcp-server-linear')!, 'Sign in'));
    expect(calls).toContainEqual(['loginMcpServer', 's1', 'linear']);
    expect(openUrl).toHaveBeenCalledWith('https://auth.example/start');
    expect(byId('agent-mcp-popover')!.textContent).toContain('Codex connection settings come from your Codex configuration');
  });
});

// What assistive technology is told each surface is: a menu holds only its entries (their group
// names as plain text), never a heading, a field or a plain button; a surface holding those is a
// dialog, with no menu entry in it.
describe('the roles of the controls\' surfaces', () => {
  const accountAgents = () => {
    const { agents } = fakeAgents();
    const registry = {
      load: async () => undefined,
      refreshIdentity: async () => undefined,
      identity: (_type: string, id: string) => (id === 'work' ? { loggedIn: false } : { loggedIn: true, plan: 'Max' }),
      displayName: (_type: string, id: string) => (id === 'work' ? 'Work' : 'Personal'),
      accountsFor: () => [{ id: 'default' }, { id: 'work' }],
      defaultIdFor: () => 'default',
      sharesSignIn: () => false,
      signIn: async () => undefined,
    };
    return Object.assign(agents, { accounts: registry, agentAccountsForConversation: () => ({}) }) as unknown as AgentStore;
  };
  const paired = {
    agentType: 'planner-runner',
    state: 'idle',
    planner: { agentType: 'claude-code', models: { availableModels: [{ modelId: 'a/one', name: 'One' }, { modelId: 'b/two', name: 'Two' }], currentModelId: 'a/one' }, notice: 'Applies next time.' },
    executor: { agentType: 'codex' },
  };
  const policy = { allowed: () => true, lmStudioUnavailable: true, signedIn: false };
  it.each([
    ['the model picker', 'menu', () => <SingleSessionControls agents={fakeAgents().agents} session={session({ availableModels: [slowModel, fastModel], currentModelId: 'slow-1' })} />, 'Change model', 'agent-model-menu'],
    ['a searchable role model picker', 'dialog', () => <PairedSessionControls agents={fakeAgents().agents} session={session({ paired }, { agentType: 'planner-runner' })} policy={policy} />, 'Change planner model', null],
    ['the account menu', 'menu', () => <AgentAccountControl agents={accountAgents()} threadId="s1" agentType="claude-code" hasMessages={false} />, 'The sign-in this thread runs under', 'agent-account-menu'],
    ['the usage popover', 'dialog', () => <AgentUsageIndicator usage={{ windows: [{ id: 'week', label: 'Week', usedPercent: 20 }] }} />, 'View account usage windows', 'agent-usage-popover'],
    ['the MCP popover', 'dialog', () => <AgentMcpIndicator agents={fakeAgents().agents} session={session({ mcpServers: [{ name: 'x', status: 'failed' }] })} ports={{ createTerminalThread: vi.fn(), openUrl: vi.fn() }} />, 'View MCP connections', 'agent-mcp-popover'],
  ] as const)('%s is a %s', async (_name, role, screen, opener, testId) => {
    const { container } = await render(screen());
    await (role === 'menu' ? press : click)(button(container, opener));
    const surface = (testId ? byId(testId) : document.querySelector('.agent-control-menu')) as HTMLElement;
    expect(surface.getAttribute('role')).toBe(role);
    expect(surface.getAttribute('aria-label')).toBeTruthy();
    const controls = [...surface.querySelectorAll('button, input, h1, h2, h3, h4, h5, h6, p, [tabindex]')];
    if (role === 'menu') {
      expect(controls.length).toBeGreaterThan(0);
      expect(controls.filter((e) => !e.getAttribute('role')?.startsWith('menuitem')).map((e) => e.outerHTML)).toEqual([]);
    } else {
      expect(surface.querySelectorAll('[role^="menuitem"]').length).toBe(0);
    }
  });
});
