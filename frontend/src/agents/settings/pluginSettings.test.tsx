// @vitest-environment happy-dom
// The plugin screen: its rules, and a catalog of the previous agent dropped when the agent changes.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pressKey, render, settle } from '../../test/render';
import type { AccountRegistry } from '../accounts';
import { PluginSettings, type PluginSettingsDeps } from './PluginSettings';
import { pluginComponents, pluginManagedText, pluginStatus, pluginSwitchable, type PluginRecord } from './pluginRules';

const plugin = (fields: Partial<PluginRecord>): PluginRecord => ({ id: 'p', nativeId: 'p', name: 'Plugin', enabled: true, actions: ['enable', 'disable'], ...fields });

describe('plugin rules', () => {
  it.each([
    ['a Grok plugin inherited from Claude', plugin({ managed: true, managedBy: 'Claude', actions: [] }), 'Managed', false, 'Inherited · manage in Claude'],
    ['a plugin only the agent can tell about', plugin({ enabled: null, actions: ['native-manager'], managedBy: 'Antigravity' }), 'Native manager', false, 'Manage in Antigravity'],
    ['notes come first', plugin({ notes: ['Needs a token'], enabled: false }), 'Needs attention', true, null],
    ['an enabled plugin', plugin({}), 'Active', true, null],
    ['a disabled plugin', plugin({ enabled: false }), 'Inactive', true, null],
    ['another manager', plugin({ managed: true, managedBy: 'Org', actions: ['enable'] }), 'Active', false, 'Managed in Org'],
  ])('%s', (_name, record, status, switchable, managed) => {
    expect(pluginStatus(record)).toBe(status);
    expect(pluginSwitchable(record)).toBe(switchable);
    expect(pluginManagedText(record)).toBe(managed);
  });

  it('names the components or calls it a bundle', () => {
    expect(pluginComponents(plugin({ components: ['skills', 'mcp'] }))).toBe('Skills · MCP servers');
    expect(pluginComponents(plugin({ components: [] }))).toBe('Plugin bundle');
  });
});

function accounts(): AccountRegistry {
  const defaultAccount = (agentType: string) => ({ id: 'default', agentType, label: 'Default sign-in', createdAt: 0 });
  return {
    load: async () => undefined,
    accountsFor: (agentType: string) => [defaultAccount(agentType)],
    account: (agentType: string, id: string) => (id === 'default' ? defaultAccount(agentType) : undefined),
    defaultIdFor: () => 'default',
    displayName: () => 'Default sign-in',
    identity: () => ({ loggedIn: true, email: null, plan: null, homeDir: null, checkedAt: 1, refreshing: false }),
    refreshIdentity: async () => undefined,
    signIn: async () => undefined,
  } as unknown as AccountRegistry;
}

beforeEach(() => {
  for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe('the Plugins section', () => {
  it('shows only the new agent list when the agent changes while a catalog request runs', async () => {
    const pending = new Map<string, (reply: unknown) => void>();
    const calls: Record<string, unknown>[] = [];
    const deps: PluginSettingsDeps = {
      callRuntime: (method, params) => {
        calls.push({ method, ...params });
        return new Promise((resolve) => pending.set(String(params.runtimeId), resolve));
      },
      accounts: accounts(),
      policy: () => null,
      activeSession: () => null,
      projectRoot: () => '/work/project',
      openUrl: () => undefined,
    };
    const { container } = await render(<PluginSettings deps={deps} />);
    expect(calls[0]).toEqual({ method: 'provider_plugin_catalog', runtimeId: 'codex', cwd: '/work/project', agentAccountId: null, forceRefresh: false });
    await act(async () => container.querySelector<HTMLElement>('[data-testid="plugin-runtime-grok"]')!.click());
    await act(async () => pending.get('grok')!({ items: [plugin({ nativeId: 'g1', name: 'Grok tool', managed: true, managedBy: 'Claude', actions: [] })], complete: false, note: 'Some plugins could not be read.' }));
    await act(async () => pending.get('codex')!({ items: [plugin({ nativeId: 'c1', name: 'Codex tool' })], complete: true }));
    await settle();
    const cards = [...container.querySelectorAll('[data-testid="plugin-card"]')].map((card) => card.getAttribute('data-plugin-id'));
    expect(cards).toEqual(['g1']);
    expect(container.querySelector('[data-testid="plugins-incomplete"]')?.textContent).toBe('Some plugins could not be read.');
    expect(container.textContent).toContain('Inherited · manage in Claude');
    expect(container.querySelector('[role="switch"]')).toBeNull();
  });

  it.each([
    [
      'an agent the runtime offers no plugins for',
      'provider_plugin_catalog: agent codex is not offered by this runtime',
      'plugins-not-offered',
      'Plugins for Codex are not available in this build.',
    ],
    [
      'an agent whose plugins the runtime cannot read',
      'provider_plugin_catalog: agent codex has no plugin reader here: the Codex CLI is not part of this runtime',
      'plugins-not-offered',
      'Plugins for Codex are not available in this build.',
    ],
    ['another failure', 'HTTP 503 {"error":"down"}', 'plugins-load-error', "Couldn't refresh plugins. Try again.No settings were changed.Try again"],
    ['a failure with no text', '', 'plugins-load-error', "Couldn't refresh plugins. Try again.No settings were changed.Try again"],
  ])('says plainly when the catalog fails for %s, and changes nothing', async (_name, failure, testId, shown) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const deps: PluginSettingsDeps = {
      callRuntime: async () => Promise.reject(new Error(failure)),
      accounts: accounts(),
      policy: () => ({ allow_claude_agent: false }),
      activeSession: () => null,
      projectRoot: () => null,
      openUrl: () => undefined,
    };
    const { container } = await render(<PluginSettings deps={deps} />);
    await settle();
    expect(container.querySelector(`[data-testid="${testId}"]`)?.textContent).toBe(shown);
    // No command name, status or body reaches the screen.
    expect(container.textContent).not.toMatch(/provider_plugin_catalog|503|"error"/);
    expect(container.querySelector('[data-testid="plugin-runtime-claude-code"]')).toBeNull();
  });

  it('switches one scope of a plugin installed in two, leaving the other card as it was', async () => {
    const calls: Record<string, unknown>[] = [];
    const records = [
      plugin({ id: 'claude-code:user:tidy@m', nativeId: 'tidy@m', name: 'tidy', scope: 'user', enabled: true }),
      plugin({ id: 'claude-code:project:tidy@m', nativeId: 'tidy@m', name: 'tidy', scope: 'project', enabled: true }),
    ];
    const deps: PluginSettingsDeps = {
      callRuntime: async (method, params) => {
        calls.push({ method, ...params });
        if (method === 'provider_plugin_change') return { ...records[1], enabled: false };
        return { items: records, complete: true };
      },
      accounts: accounts(),
      policy: () => null,
      activeSession: () => ({ agentType: 'claude-code', cwd: '/work/project', agentAccounts: {} }),
      projectRoot: () => '/work/project',
      openUrl: () => undefined,
    };
    const { container } = await render(<PluginSettings deps={deps} />);
    await settle();
    const switches = () => [...container.querySelectorAll<HTMLButtonElement>('[role="switch"]')];
    expect(switches().map((s) => s.textContent)).toEqual(['On', 'On']);
    await act(async () => switches()[1]!.click());
    await settle();
    expect(calls.find((c) => c.method === 'provider_plugin_change')).toMatchObject({ nativeId: 'tidy@m', action: 'disable', scope: 'project' });
    expect(switches().map((s) => s.textContent)).toEqual(['On', 'Off']);
    expect([...container.querySelectorAll('[data-testid="plugin-status"]')].map((s) => s.textContent)).toEqual(['Active', 'Inactive']);
    expect(container.querySelector('[role="status"]')?.textContent).toBe('tidy is off for new conversations.');
  });

  it('chooses the account to manage from the keyboard, and Escape closes the list without a choice', async () => {
    const two = accounts();
    const extra = { id: 'work', agentType: 'codex', label: 'Work', createdAt: 1 };
    const registry = {
      ...two,
      accountsFor: (agentType: string) => [...two.accountsFor(agentType), { ...extra, agentType }],
      account: (agentType: string, id: string) => (id === 'work' ? { ...extra, agentType } : two.account(agentType, id)),
      displayName: (_agentType: string, id: string) => (id === 'work' ? 'Work account' : 'Default sign-in'),
    } as unknown as AccountRegistry;
    const calls: Record<string, unknown>[] = [];
    const deps: PluginSettingsDeps = {
      callRuntime: async (method, params) => {
        calls.push({ method, ...params });
        return { items: [], complete: true };
      },
      accounts: registry,
      policy: () => null,
      activeSession: () => null,
      projectRoot: () => '/work/project',
      openUrl: () => undefined,
    };
    const { container } = await render(<PluginSettings deps={deps} />);
    await settle();
    const card = container.querySelector<HTMLElement>('[data-testid="plugin-account-card"]')!;
    const opener = card.querySelector<HTMLButtonElement>('button')!;
    await act(async () => opener.click());
    const list = card.querySelector<HTMLElement>('[role="listbox"]')!;
    expect(document.activeElement).toBe(list);
    expect(list.querySelector('p')).toBeNull();
    await pressKey(list, { key: 'Escape' });
    expect(card.querySelector('[role="listbox"]')).toBeNull();
    await act(async () => opener.click());
    const again = card.querySelector<HTMLElement>('[role="listbox"]')!;
    await pressKey(again, { key: 'End' });
    await pressKey(again, { key: 'Enter' });
    await settle();
    expect(card.querySelector('[role="listbox"]')).toBeNull();
    expect(opener.textContent).toContain('Work account');
  });
});
