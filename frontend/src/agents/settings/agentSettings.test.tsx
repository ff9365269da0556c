// @vitest-environment happy-dom
// The agent settings: the stored object and its readers, the Agent section's controls over a
// scripted backend, the accounts rules, LM Studio's block and its key kept out of settings.json.
import { act } from 'react';
import { createStore } from 'zustand/vanilla';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../../test/render';
import type { SettingsArea } from '../../bridge/settings';
import { AgentSettingsSection, type AgentSandboxStatus, type AgentSettingsDeps } from './AgentSettingsSection';
import { accountFolderDisplay, accountInitials, canRemoveAccount } from './accountRules';
import { createAgentSettingsStore, readAgentSettings } from './agentSettings';
import { createSettingsStore } from '../../settings/settingsStore';
import { createChatSettings } from '../../core/chatSettings';
import { memoryArea as memoryStoreArea } from '../../test/memoryArea';
import { LmStudioSettings, type LmStudioDeps } from './LmStudioSettings';
import networkOffStatus from '../../../../tests/support/agent_sandbox_status.json';

function memoryArea(initial: Record<string, unknown> | null = null) {
  const state = { text: initial === null ? null : JSON.stringify(initial), writes: [] as string[] };
  const area: SettingsArea = {
    read: async () => state.text,
    write: async (text) => {
      state.text = text;
      state.writes.push(text);
    },
  };
  return { area, state, stored: () => (state.text === null ? {} : (JSON.parse(state.text) as Record<string, unknown>)) };
}

const click = async (element: Element | null | undefined) => {
  if (!element) throw new Error('no element to click');
  await act(async () => (element as HTMLElement).click());
};
const type = async (input: HTMLInputElement, text: string) => {
  await act(async () => {
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const byTestId = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const buttonNamed = (root: HTMLElement, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);

beforeEach(() => {
  for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe('stored agent settings', () => {
  it.each([
    ['nothing stored', undefined, 'linux', { agentSandboxMode: 'workspace-write', agentApprovalPolicy: 'on-request', claudeSessionLimit: 10 }],
    ['Windows reads every mode as full access', { agentSandboxMode: 'read-only' }, 'windows', { agentSandboxMode: 'full-access' }],
    ['an unknown mode keeps the default', { agentSandboxMode: 'yolo', agentApprovalPolicy: 'never' }, 'linux', { agentSandboxMode: 'workspace-write', agentApprovalPolicy: 'never' }],
    ['limits are clamped whole numbers', { claudeSessionLimit: 0 }, 'linux', { claudeSessionLimit: 1 }],
    ['a blank limit is ten', { claudeSessionLimit: ' ' }, 'linux', { claudeSessionLimit: 10 }],
    ['a text limit is read as a number', { claudeSessionLimit: '50' }, 'linux', { claudeSessionLimit: 20 }],
  ] as const)('%s', (_name, stored, platform, expected) => {
    expect(readAgentSettings(stored, platform)).toMatchObject(expected);
  });

  it('keeps the other keys of the settings object and never writes an LM Studio key back', async () => {
    const { area, state, stored } = memoryArea({ chatEnterToSend: false, lmStudioApiKey: 'sk-left-behind' });
    const settings = createAgentSettingsStore({ area, platform: 'linux' });
    await settings.load();
    await settings.set('agentSandboxMode', 'read-only');
    // The whole document is written: the other section's key and this change, no LM Studio key.
    expect(stored()).toMatchObject({ chatEnterToSend: false, agentSandboxMode: 'read-only' });
    expect(stored()).not.toHaveProperty('lmStudioApiKey');
    expect(state.writes.every((text) => !text.includes('sk-left-behind'))).toBe(true);
  });

  it('stores an Agent change and a Window change made in quick succession', async () => {
    // Each save takes a while and they arrive in order; the later one carries both changes.
    const area = memoryStoreArea(JSON.stringify({ chatEnterToSend: false }));
    const write = area.write;
    area.write = async (text) => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      await write(text);
    };
    const app = createSettingsStore({ area, platform: 'linux' });
    const agent = createAgentSettingsStore({ app });
    const chat = createChatSettings(app.source);
    await Promise.all([agent.load(), chat.load()]);
    await Promise.all([agent.set('agentNetworkEnabled', false), app.set('chatMaxHistoryMessages', 120)]);
    expect(JSON.parse(area.text!)).toMatchObject({ chatEnterToSend: false, agentNetworkEnabled: false, chatMaxHistoryMessages: 120 });
    expect(agent.get().agentNetworkEnabled).toBe(false);
    expect(chat.get('chatMaxHistoryMessages')).toBe(120);
  });

  it('two quick writes both land', async () => {
    const { area, stored } = memoryArea({});
    const settings = createAgentSettingsStore({ area, platform: 'linux' });
    await Promise.all([settings.set('agentSearchEnabled', false), settings.set('agentNetworkEnabled', false)]);
    expect(stored()).toMatchObject({ agentSearchEnabled: false, agentNetworkEnabled: false });
  });
});

describe('agent account rules', () => {
  it.each([
    ['jane.doe@example.com', 'JD'],
    ['ada_lovelace', 'AL'],
    ['max', 'MA'],
    ['Default sign-in', 'DS'],
    ['@nobody', '?'],
  ])('initials of %s are %s', (name, initials) => expect(accountInitials(name)).toBe(initials));

  it.each([
    ['/home/jane/.tavro/agent-accounts/abcdef0123456789/claude', 'agent-accounts/abcd…/claude'],
    ['/Users/jane/.codex', '~/.codex'],
    ['/home/jane', '~'],
    ['/opt/agents/codex', '/opt/agents/codex'],
  ])('the folder %s shows as %s', (folder, shown) => expect(accountFolderDisplay(folder)).toBe(shown));

  it.each([
    ['gemini', 'default', true, false],
    ['gemini', 'default', null, false],
    ['claude-code', 'default', true, true],
    ['claude-code', 'default', false, false],
    ['gemini', 'a1b2', false, true],
  ] as const)('%s %s signed in %s: remove offered %s', (type, id, loggedIn, offered) => {
    expect(canRemoveAccount(type, id, loggedIn)).toBe(offered);
  });
});

function agentSection(options: { status?: (mode: string) => Promise<AgentSandboxStatus>; confirm?: boolean } = {}) {
  const memory = memoryArea({});
  const settings = createAgentSettingsStore({ area: memory.area, platform: 'linux' });
  const statusCalls: Record<string, unknown>[] = [];
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    if (command === 'agent_sandbox_status') {
      statusCalls.push(args ?? {});
      const mode = String(args?.mode);
      return options.status
        ? options.status(mode)
        : { effective_mode: mode, enforced_at_launch: mode !== 'full-access', spec_available: true, detail: null };
    }
    if (command === 'folder_access_check_permissions') return { platform: 'linux', checks: [] };
    throw new Error(`unexpected ${command}`);
  }) as unknown as AgentSettingsDeps['invoke'];
  const deps: AgentSettingsDeps = {
    settings,
    platform: 'linux',
    projectRoot: createStore<{ rootPath: string | null }>()(() => ({ rootPath: '/work/project' })),
    invoke,
    confirm: vi.fn(async () => options.confirm ?? false),
    applyClaudeSessionLimit: vi.fn(async () => undefined),
  };
  return { deps, memory, settings, statusCalls };
}

describe('the Agent section', () => {
  it('shows the badge of the effective sandbox, asked with the mode, the folder and the network on', async () => {
    const s = agentSection();
    const { container } = await render(<AgentSettingsSection deps={s.deps} />);
    await settle();
    expect(byTestId(container, 'agent-sandbox-badge')?.textContent).toBe('Enforced at launch');
    expect(container.textContent).toContain('Agent sessions are confined by the OS sandbox before they start.');
    expect(s.statusCalls[0]).toEqual({ mode: 'workspace-write', projectRoot: '/work/project', networkEnabled: true });
    expect(byTestId(container, 'folder-access-settings')?.textContent).toContain('Folder access permissions apply on macOS only.');
  });

  it("shows the backend's detail for the network setting, and no text of its own about the ports", async () => {
    const s = agentSection({
      status: async (mode) => ({ ...(networkOffStatus as AgentSandboxStatus), effective_mode: mode }),
    });
    await s.settings.set('agentNetworkEnabled', false);
    const { container } = await render(<AgentSettingsSection deps={s.deps} />);
    await settle();
    expect(s.statusCalls.at(-1)).toEqual({ mode: 'workspace-write', projectRoot: '/work/project', networkEnabled: false });
    const detail = byTestId(container, 'agent-sandbox-detail')?.textContent ?? '';
    expect(detail).toBe(networkOffStatus.detail);
    expect(detail).toContain('open on every host');
    expect(container.textContent).not.toContain('loopback ports only');
  });

  it('stores 0 and 50 typed as the session limit as 1 and 20 and applies each', async () => {
    const s = agentSection();
    const { container } = await render(<AgentSettingsSection deps={s.deps} />);
    const field = byTestId(container, 'claude-session-limit') as HTMLInputElement;
    await type(field, '0');
    await vi.waitFor(() => expect(s.memory.stored().claudeSessionLimit).toBe(1));
    await type(field, '50');
    await vi.waitFor(() => expect(s.memory.stored().claudeSessionLimit).toBe(20));
    expect(s.deps.applyClaudeSessionLimit).toHaveBeenCalledTimes(2);
  });

  it('after two quick mode changes shows only the answer for the last mode', async () => {
    const pending = new Map<string, (status: AgentSandboxStatus) => void>();
    const s = agentSection({ status: (mode) => new Promise((resolve) => pending.set(mode, resolve)), confirm: true });
    const { container } = await render(<AgentSettingsSection deps={s.deps} />);
    await click(byTestId(container, 'agent-sandbox-mode-read-only'));
    await click(byTestId(container, 'agent-sandbox-mode-full-access'));
    await settle();
    expect(container.textContent).toContain('Checking…');
    // The newer mode answers first, the older one after it.
    await act(async () => pending.get('full-access')!({ effective_mode: 'full-access', enforced_at_launch: false, spec_available: true }));
    await act(async () => pending.get('read-only')!({ effective_mode: 'read-only', enforced_at_launch: true, spec_available: true }));
    await act(async () => pending.get('workspace-write')?.({ effective_mode: 'workspace-write', enforced_at_launch: true, spec_available: true }));
    await settle();
    expect(byTestId(container, 'agent-sandbox-badge')?.textContent).toBe('Unconfined');
    expect(container.textContent).toContain("The agent is not sandboxed. It can read and change any file on your computer and won't ask before acting.");
  });

  it('keeps the mode when the Full Access question is declined', async () => {
    const s = agentSection({ confirm: false });
    const { container } = await render(<AgentSettingsSection deps={s.deps} />);
    await click(byTestId(container, 'agent-sandbox-mode-full-access'));
    expect(s.deps.confirm).toHaveBeenCalledWith('Full Access lets agents read and write outside the selected project. Continue?');
    expect(s.settings.get().agentSandboxMode).toBe('workspace-write');
    expect(s.memory.state.writes).toHaveLength(0);
  });

  it('moves between the mode cards with the arrow keys, wrapping around', async () => {
    const s = agentSection({ confirm: true });
    const { container } = await render(<AgentSettingsSection deps={s.deps} />);
    const card = byTestId(container, 'agent-sandbox-mode-workspace-write')!;
    await act(async () => card.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true })));
    expect(s.settings.get().agentSandboxMode).toBe('read-only');
    await act(async () => byTestId(container, 'agent-sandbox-mode-read-only')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true })));
    await settle();
    expect(s.settings.get().agentSandboxMode).toBe('full-access');
  });

  it('shows a failed status check without a badge', async () => {
    const s = agentSection({ status: async () => Promise.reject(new Error('spec helper missing')) });
    const { container } = await render(<AgentSettingsSection deps={s.deps} />);
    await settle();
    expect(container.textContent).toContain('Could not verify the effective sandbox: spec helper missing');
    expect(byTestId(container, 'agent-sandbox-badge')).toBeNull();
  });
});

function lmStudio(options: { stored?: Record<string, unknown>; reply?: unknown } = {}) {
  const memory = memoryArea(options.stored ?? {});
  const settings = createAgentSettingsStore({ area: memory.area, platform: 'linux' });
  const keys = new Map<string, string>();
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    const slot = `${String(args.profileId)}/${String(args.provider)}`;
    if (command === 'store_provider_key') keys.set(slot, String(args.apiKey));
    else if (command === 'get_provider_key') return keys.get(slot) ?? null;
    else if (command === 'clear_provider_key') keys.delete(slot);
    else throw new Error(`unexpected ${command}`);
    return null;
  }) as unknown as LmStudioDeps['invoke'];
  const runtimeCalls: { method: string; params: Record<string, unknown> }[] = [];
  const deps: LmStudioDeps = {
    settings,
    invoke,
    callRuntime: async (method, params) => {
      runtimeCalls.push({ method, params });
      return options.reply ?? {};
    },
    activeProfileId: () => 'p1',
  };
  return { deps, memory, settings, keys, runtimeCalls };
}

describe('LM Studio Local Agent', () => {
  it('moves a key left in the settings object to the credential store, once, and tests with it', async () => {
    const s = lmStudio({ stored: { lmStudioApiKey: 'sk-lm-old', lmStudioBaseUrl: 'http://127.0.0.1:1234' }, reply: { ok: true, message: 'Connected' } });
    await s.settings.load();
    const { container } = await render(<LmStudioSettings deps={s.deps} />);
    await settle();
    expect(s.keys.get('p1/lmstudio')).toBe('sk-lm-old');
    expect(s.memory.stored()).toMatchObject({ lmStudioBaseUrl: 'http://127.0.0.1:1234' });
    expect(s.memory.stored()).not.toHaveProperty('lmStudioApiKey');
    expect((byTestId(container, 'lmstudio-api-key') as HTMLInputElement).value).toBe('sk-lm-old');

    await click(byTestId(container, 'lmstudio-test'));
    expect(s.runtimeCalls).toEqual([{ method: 'provider_lmstudio_test_connection', params: { baseUrl: 'http://127.0.0.1:1234', apiKey: 'sk-lm-old' } }]);
    expect(byTestId(container, 'lmstudio-success')?.textContent).toBe('Connected');

    // A new key goes to the store only; later setting writes never carry a key.
    await type(byTestId(container, 'lmstudio-api-key') as HTMLInputElement, 'sk-new');
    await type(byTestId(container, 'lmstudio-base-url') as HTMLInputElement, 'http://localhost:4321');
    await vi.waitFor(() => expect(s.memory.stored().lmStudioBaseUrl).toBe('http://localhost:4321'));
    await vi.waitFor(() => expect(s.keys.get('p1/lmstudio')).toBe('sk-new'));
    expect(s.memory.state.writes.some((text) => text.includes('sk-'))).toBe(false);
  });

  it('keeps the key in the settings object when the credential store refuses it', async () => {
    const s = lmStudio({ stored: { lmStudioApiKey: 'sk-keep' } });
    s.deps.invoke = (async (command: string) => {
      if (command === 'store_provider_key') throw new Error('keyring locked');
      return null;
    }) as LmStudioDeps['invoke'];
    const { container } = await render(<LmStudioSettings deps={s.deps} />);
    await settle();
    expect(s.memory.stored()).toEqual({ lmStudioApiKey: 'sk-keep' });
    expect(byTestId(container, 'lmstudio-error')?.textContent).toBe('keyring locked');
  });

  it('tests another host but offers start and stop only on this computer', async () => {
    const s = lmStudio({ stored: { lmStudioBaseUrl: 'http://127.0.0.2:1234' }, reply: { ok: false, message: 'LM Studio could not list its models. Check that its server is running and a model is available, then test again.' } });
    await s.settings.load();
    const { container } = await render(<LmStudioSettings deps={s.deps} />);
    await settle();
    for (const id of ['lmstudio-start', 'lmstudio-stop']) {
      const button = byTestId(container, id) as HTMLButtonElement;
      expect(button.disabled).toBe(true);
      expect(button.title).toBe('Start/Stop is only available for localhost URLs');
    }
    await click(byTestId(container, 'lmstudio-test'));
    expect(byTestId(container, 'lmstudio-error')?.textContent).toBe('LM Studio could not list its models. Check that its server is running and a model is available, then test again.');
    expect(byTestId(container, 'lmstudio-success')).toBeNull();
  });

  it('falls back to the default address when the stored one is empty, and starts the local server', async () => {
    const s = lmStudio({ stored: { lmStudioBaseUrl: '' } });
    await s.settings.load();
    const { container } = await render(<LmStudioSettings deps={s.deps} />);
    await settle();
    expect((byTestId(container, 'lmstudio-start') as HTMLButtonElement).title).toBe('Start local LM Studio server');
    await click(buttonNamed(container, 'Start server'));
    expect(s.runtimeCalls[0]).toEqual({ method: 'provider_lmstudio_start_server', params: { baseUrl: 'http://localhost:1234', apiKey: null } });
    expect(byTestId(container, 'lmstudio-success')?.textContent).toBe('LM Studio server started.');
  });
});
