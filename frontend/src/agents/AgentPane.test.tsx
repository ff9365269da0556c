// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ServicesContext } from '../frame/services';
import { pressKey, render, settle } from '../test/render';
import { AgentPane } from './AgentPane';
import { kHold } from './testRuntime';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';
import { registerWalletPorts } from '../conversations/walletPort';
import { kAgentNotStarted, kToolsNone, kToolsNotStarted } from './slashCommands';

// The provider switcher reads the whole chat area; it is not what these tests are about.
vi.mock('./AgentThreadSwitcher', () => ({ AgentThreadSwitcher: () => null }));

// The pane as the shell mounts it, over the real agent store on a scripted runtime: its slash
// commands go through the chat screens' registry, with the model commands on the session.
describe('AgentPane', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
    registerWalletPorts(null);
    vi.restoreAllMocks();
  });

  const kModels = [
    { modelId: 'anthropic/claude-sonnet-4', name: 'Sonnet' },
    { modelId: 'anthropic/claude-opus-4', name: 'Opus' },
  ];

  const mount = async (
    options: {
      models?: unknown[] | undefined;
      session?: boolean;
      folder?: string | null;
      hostedMcp?: Record<string, unknown>;
      skills?: { slug: string; commandName: string; displayName: string; enabled: boolean }[];
      mcpServers?: unknown[];
    } = {},
  ) => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, 'claude-code');
    harness.runtime.handle('provider_prompt', () => kHold);
    harness.runtime.handle('provider_set_session_model', () => ({}));
    for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    if (options.session ?? true) {
      await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 'thread-1' });
      const state = harness.store.getState();
      const session = state.sessions['thread-1']!;
      harness.store.store.setState({
        sessions: {
          ...state.sessions,
          'thread-1': {
            ...session,
            ...(options.models ? { availableModels: options.models, currentModelId: 'anthropic/claude-sonnet-4' } : {}),
            ...(options.mcpServers ? { mcpServers: options.mcpServers } : {}),
          },
        },
      });
    } else {
      harness.conversations.set('thread-1', { id: 'thread-1', title: 'T', created_at: 1, agent_type: 'claude-code', agent_cwd: options.folder === null ? '' : '/projects/a', project_root: null as unknown as string });
    }
    const chatModel = { setModel: vi.fn(), setActiveModel: vi.fn() };
    const setThreadDraft = vi.fn(async (_threadId: string, _draft: string) => undefined);
    const services = {
      agents: { agents: harness.store },
      panelUnavailable: (panel: string) => (panel === 'database' ? 'Database is not available yet in this build.' : null),
      auth: { requestSignIn: vi.fn() },
      chat: {
        commands: {
          getThreadDraft: async () => '',
          setThreadDraft,
          getInputHistory: async () => [],
          appendInputHistory: async () => undefined,
        },
        settings: { get: () => undefined },
        projectRoot: { getState: () => ({ rootPath: options.folder === undefined ? '/projects/a' : options.folder }) },
        chat: chatModel,
        providers: chatModel,
      },
      ...(options.skills
        ? {
            skills: {
              threads: {
                subscribe: () => () => undefined,
                entries: () => options.skills!,
                needsSync: () => false,
                sync: async () => ({ ok: true }),
                carries: () => false,
                drop: async () => false,
                resolve: async () => null,
              },
            },
          }
        : {}),
      ...(options.hostedMcp ? { account: { hostedMcp: options.hostedMcp }, profiles: { store: { get: () => ({ activeProfileId: 'p-active' }) } } } : {}),
    };
    const shown = await render(
      <ServicesContext.Provider value={services}>
        <AgentPane threadId="thread-1" />
      </ServicesContext.Provider>,
    );
    return { ...shown, services, chatModel, setThreadDraft };
  };
  const type = async (area: HTMLTextAreaElement, text: string) => {
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, text);
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const enter = async (container: HTMLElement, text: string) => {
    const area = container.querySelector<HTMLTextAreaElement>('[data-testid="agent-composer"] textarea')!;
    await type(area, text);
    await pressKey(area, { key: 'Enter' });
    await settle();
    await settle();
    return area;
  };
  const status = (container: HTMLElement) => container.querySelector('[data-testid="agent-composer-status"]')?.textContent ?? null;
  const frames = (method: string) => harness.runtime.frames.filter((f) => f.method === method);

  it("a skill chip in a user row puts its command and arguments in the composer, the caret at the end", async () => {
    const { container } = await mount({ skills: [{ slug: 'code-review', commandName: 'review', displayName: 'Review', enabled: true }] });
    await act(async () => {
      harness.store.appendMessage('thread-1', { id: 'user-1', type: 'user', content: 'Please /review the diff\nand /unknown too', timestamp: 1 });
    });
    await settle();
    const chips = await vi.waitFor(() => {
      const found = [...container.querySelectorAll<HTMLButtonElement>('[data-testid="agent-user-message"] .skill-chip')];
      expect(found).toHaveLength(1);
      return found;
    });
    expect(chips[0]!.textContent).toBe('/review');
    await act(async () => chips[0]!.click());
    await settle();
    await settle();
    const area = container.querySelector<HTMLTextAreaElement>('[data-testid="agent-composer"] textarea')!;
    expect(area.value).toBe('/code-review the diff');
    await vi.waitFor(() => expect(area.selectionStart).toBe(area.value.length));
  });

  it("a tool card that needs the vendor's MCP sign-in runs it for the active profile", async () => {
    const hostedMcp = { signInToHostedMcp: vi.fn(async () => undefined), cancelHostedMcpAuthorization: vi.fn(async () => undefined) };
    const { container } = await mount({ hostedMcp });
    await act(async () => {
      harness.store.appendMessage('thread-1', {
        id: 'tool-1',
        type: 'tool',
        content: 'publisher_call',
        timestamp: 1,
        toolCall: { toolCallId: 'c1', name: 'publisher_call', title: 'publisher_call', status: 'failed', error: 'this tool requires signing in to hosted MCP' },
      });
    });
    await settle();
    const prompt = await vi.waitFor(() => {
      const found = container.querySelector('[data-testid="agent-tool-signin"]');
      expect(found).not.toBeNull();
      return found!;
    });
    expect(prompt.textContent).toContain('Sign in to Tavro MCP to run account operations.');
    await act(async () => prompt.querySelector('button')!.click());
    await settle();
    expect(hostedMcp.signInToHostedMcp).toHaveBeenCalledWith('p-active');
    expect(container.textContent).toContain('Authorization opened in your browser. Retry the tool once signed in.');
  });

  it('sets a session model by name through the session, leaving the chat model alone', async () => {
    const { container, chatModel } = await mount({ models: kModels });
    const area = await enter(container, '/model opus');
    await vi.waitFor(() => expect(frames('provider_set_session_model')).toHaveLength(1));
    expect(frames('provider_set_session_model')[0]!.params).toMatchObject({ sessionId: 'thread-1', modelId: 'anthropic/claude-opus-4' });
    expect(harness.store.getState().sessions['thread-1']!.userSelectedModelId).toBe('anthropic/claude-opus-4');
    expect(status(container)).toBe('Switched to Opus');
    expect(area.value).toBe('');
    expect(chatModel.setModel).not.toHaveBeenCalled();
    expect(chatModel.setActiveModel).not.toHaveBeenCalled();
    expect(frames('provider_prompt')).toHaveLength(0);
  });

  it.each([
    ['a name no model has', kModels, '/model zzz', 'Model "zzz" not found.'],
    ['no name', kModels, '/model ', 'Usage: /model <name>. Available: Sonnet, Opus'],
    ['a session that reports no models', undefined, '/model opus', "This agent's session reports no models to choose from."],
  ])('answers /model with %s and keeps the model', async (_name, models, typed, answer) => {
    const { container } = await mount({ models });
    await enter(container, typed);
    expect(status(container)).toBe(answer);
    expect(frames('provider_set_session_model')).toHaveLength(0);
    expect(harness.store.getState().sessions['thread-1']!.userSelectedModelId).toBeUndefined();
    expect(frames('provider_prompt')).toHaveLength(0);
  });

  it('lists the agent panel commands for /help and copies the last reply for /copy', async () => {
    const { container } = await mount();
    await enter(container, '/help');
    const lines = status(container)!.split('\n');
    expect(lines).toHaveLength(13);
    expect(lines[0]).toBe('/model — Switch AI model');
    expect(lines.some((line) => line.startsWith('/clear'))).toBe(false);
    await enter(container, '/copy');
    expect(status(container)).toBe('No response to copy.');
    const state = harness.store.getState();
    const session = state.sessions['thread-1']!;
    harness.store.store.setState({
      sessions: { ...state.sessions, 'thread-1': { ...session, messages: [{ id: 'a1', type: 'assistant', content: '<think>hm</think>The answer.', timestamp: 1 }] } },
    });
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await enter(container, '/copy');
    expect(writeText).toHaveBeenCalledWith('The answer.');
    expect(status(container)).toBe('Response copied to clipboard.');
    writeText.mockRejectedValueOnce(new Error('denied'));
    await enter(container, '/copy');
    expect(status(container)).toBe("Couldn't copy the response.");
  });

  it('opens a panel by the window event, and sends a text that names no command as typed', async () => {
    const { container } = await mount();
    const opened: unknown[] = [];
    const onOpen = (event: Event) => opened.push((event as CustomEvent).detail);
    window.addEventListener('tavro:open-panel', onOpen);
    await enter(container, '/settings');
    window.removeEventListener('tavro:open-panel', onOpen);
    expect(opened).toEqual(['settings']);
    await enter(container, '/nosuch words');
    await vi.waitFor(() => expect(frames('provider_prompt')).toHaveLength(1));
    expect(frames('provider_prompt')[0]!.params.prompt).toBe('/nosuch words');
  });

  it('keeps the text and says why when the thread has no session and no folder is open', async () => {
    const { container } = await mount({ session: false, folder: null });
    const area = await enter(container, 'start working');
    expect(status(container)).toBe('Open a project folder to start this agent.');
    expect(area.value).toBe('start working');
    expect(frames('provider_spawn')).toHaveLength(0);
  });

  it('takes "tavro:set-chat-input" once while active, and sends it with autoSend', async () => {
    const { container } = await mount();
    const area = container.querySelector<HTMLTextAreaElement>('[data-testid="agent-composer"] textarea')!;
    await act(async () => {
      window.dispatchEvent(new CustomEvent('tavro:set-chat-input', { detail: 'draft from elsewhere' }));
      await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    expect(area.value).toBe('draft from elsewhere');
    await act(async () => {
      window.dispatchEvent(new CustomEvent('tavro:set-chat-input', { detail: { text: 'go on', autoSend: true } }));
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    await vi.waitFor(() => expect(frames('provider_prompt')).toHaveLength(1));
    expect(frames('provider_prompt')[0]!.params.prompt).toBe('go on');
  });

  describe('a thread with no session (reopened after a restart)', () => {
    const opened: unknown[] = [];
    const onOpen = (event: Event) => opened.push((event as CustomEvent).detail);
    afterEach(() => {
      window.removeEventListener('tavro:open-panel', onOpen);
      opened.splice(0);
    });

    // The trailing space closes the command popup, so Enter sends the text.
    it.each([
      ['/help ', (text: string | null) => expect(text?.split('\n')).toHaveLength(13)],
      ['/copy ', (text: string | null) => expect(text).toBe('No response to copy.')],
      ['/settings ', (text: string | null) => expect([text, opened]).toEqual(['', ['settings']])],
      ['/database ', (text: string | null) => expect([text, opened]).toEqual(['Database is not available yet in this build.', []])],
      ['/balance ', (text: string | null) => expect(text).toBe('Balance: $4.20')],
      ['/tools ', (text: string | null) => expect(text).toBe(kToolsNotStarted)],
      ['/model opus', (text: string | null) => expect(text).toBe(kAgentNotStarted)],
      ['/model ', (text: string | null) => expect(text).toBe(kAgentNotStarted)],
    ])('answers %s typed and sent without starting the agent', async (typed, check) => {
      registerWalletPorts({ openTopUp: () => undefined, balance: () => '$4.20' });
      const { container } = await mount({ session: false });
      window.addEventListener('tavro:open-panel', onOpen);
      const area = await enter(container, typed);
      check(status(container));
      expect(area.value).toBe('');
      expect(frames('provider_spawn')).toHaveLength(0);
      expect(harness.store.isTurnInFlight('thread-1')).toBe(false);
      expect(harness.store.getSessionForConversation('thread-1')).toBeFalsy();
    });

    it('still sends a text that names no command, starting the agent for it', async () => {
      const { container } = await mount({ session: false });
      await enter(container, '/nosuch words');
      await vi.waitFor(() => expect(frames('provider_prompt')).toHaveLength(1));
      expect(frames('provider_spawn')).toHaveLength(1);
      expect(frames('provider_prompt')[0]!.params.prompt).toBe('/nosuch words');
    });

    it('does nothing on Enter with an empty text', async () => {
      const { container } = await mount({ session: false });
      await enter(container, '   ');
      expect(frames('provider_spawn')).toHaveLength(0);
      expect(status(container)).toBe('');
    });
  });

  it.each([
    ['servers', [{ name: 'files', status: 'connected', toolCount: 3 }, { name: 'mail', displayName: 'Mail', status: 'needs-auth' }], 'MCP servers: files (Connected, 3 tools), Mail (Sign-in required).'],
    ['none', [], kToolsNone],
  ])('names the session MCP servers for /tools (%s) and still sends its window event', async (_name, mcpServers, answer) => {
    const { container } = await mount({ mcpServers });
    const heard: string[] = [];
    const onList = () => heard.push('list');
    window.addEventListener('tavro:list-tools', onList);
    await enter(container, '/tools');
    window.removeEventListener('tavro:list-tools', onList);
    expect(status(container)).toBe(answer);
    expect(heard).toEqual(['list']);
    expect(frames('provider_prompt')).toHaveLength(0);
  });

  it('keeps no command as the thread draft, so none comes back after a restart', async () => {
    const { container, setThreadDraft } = await mount({ session: false });
    await enter(container, '/settings ');
    expect(setThreadDraft).toHaveBeenLastCalledWith('thread-1', '');
  });

  it("keeps the typed text when the page's services are handed in again", async () => {
    const { container, root, services } = await mount();
    const area = container.querySelector<HTMLTextAreaElement>('[data-testid="agent-composer"] textarea')!;
    await type(area, 'half typed');
    await act(async () =>
      root.render(
        <ServicesContext.Provider value={{ ...services }}>
          <AgentPane threadId="thread-1" />
        </ServicesContext.Provider>,
      ),
    );
    await settle();
    expect(container.querySelector<HTMLTextAreaElement>('[data-testid="agent-composer"] textarea')!.value).toBe('half typed');
  });

  it('answers in a status region that is there before any answer', async () => {
    const { container } = await mount();
    const region = container.querySelector('[role="status"][data-testid="agent-composer-status"]');
    expect(region?.textContent).toBe('');
    await enter(container, '/copy');
    expect(container.querySelector('[data-testid="agent-composer-status"]')).toBe(region);
    expect(region?.getAttribute('role')).toBe('status');
    expect(region?.textContent).toBe('No response to copy.');
  });
});
