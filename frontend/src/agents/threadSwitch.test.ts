// A thread moving between the chat stores and the agent store: the real agent store over the
// scripted runtime, the real chat stores, the scripted bridge standing in for the backend's
// rebinding. The switch never waits for the new session.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { switchThreadProvider, type ProviderSwitchDeps } from '../conversations/providerSwitch';
import { chooseThreadProvider } from '../conversations/views/providerSwitcher';
import { createTestChatStores } from '../conversations/testStores';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';
import { createAgentSwitchPort } from './threadSwitch';
import type { AgentConversationRow } from './types';

const cleanups: Array<() => void> = [];
let harness: AgentHarness;
let logged: string[];

beforeEach(async () => {
  harness = await startAgentHarness();
  logged = [];
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
});
afterEach(async () => {
  for (const cleanup of cleanups.splice(0)) cleanup();
  await harness.close();
  vi.restoreAllMocks();
});

const kAgents = ['claude-code', 'codex', 'gemini', 'grok', 'claude-codex', 'planner-runner', 'lmstudio'];

function setup(options: { openFolder?: string | null } = {}) {
  const { bridge, conversations: agentRows, store } = harness;
  const { commands, conversations, chat } = createTestChatStores(bridge.bridge, cleanups);
  const chatRows = new Map<string, Record<string, unknown>>();
  let stamp = 100;
  const bindings = new Map<string, number>();
  bridge.handlers.set('get_provider_session_runtime', (args) => {
    const at = bindings.get(String(args.threadId));
    return at === undefined ? null : { updated_at: at };
  });
  // The backend's rebinding: the row moves between the two kinds.
  bridge.handlers.set('switch_thread_provider', (args) => {
    const id = String(args.threadId);
    const expected = args.expectedUpdatedAt ?? null;
    if (expected !== (bindings.get(id) ?? null)) throw `stale runtime binding for thread ${id}: another window changed the provider; refresh and retry`;
    const target = String(args.targetProvider);
    const title = String(agentRows.get(id)?.title ?? chatRows.get(id)?.title ?? 'Thread');
    if (kAgents.includes(target)) {
      chatRows.delete(id);
      const before = agentRows.get(id);
      agentRows.set(id, { ...(before ?? { created_at: 1 }), id, title, agent_type: target, agent_cwd: (args.targetCwd as string | null) ?? before?.agent_cwd ?? null } as AgentConversationRow);
    } else {
      agentRows.delete(id);
      chatRows.set(id, { id, title, created_at: 1, selected_provider: target, selected_model: args.targetModel });
    }
    stamp += 1;
    bindings.set(id, stamp);
    return { thread_id: id, provider: target, model: args.targetModel, bootstrap_context: args.bootstrapContext, updated_at: stamp };
  });
  bridge.handlers.set('get_conversation', (args) => chatRows.get(String(args.id)) ?? null);
  const port = createAgentSwitchPort({
    agents: store,
    conversations,
    invoke: bridge.bridge.invoke,
    activeProfileId: () => 'p1',
    openProjectFolder: () => options.openFolder ?? null,
    log: (message) => logged.push(message),
  });
  const deps: ProviderSwitchDeps = {
    conversations,
    chat,
    commands: { switchThreadProvider: commands.switchThreadProvider, providerSessionRuntime: (threadId) => bridge.bridge.invoke('get_provider_session_runtime', { threadId }) },
    providers: { setActiveProvider: vi.fn(async () => undefined), setActiveModel: vi.fn(async () => undefined) },
    fileTreeRoot: () => options.openFolder ?? null,
    agents: port,
  };
  const addChat = (id: string, messages: { role: string; content: string }[]) => {
    chatRows.set(id, { id, title: 'Chat thread', created_at: 1, selected_provider: 'anthropic', selected_model: 'claude' });
    harness.messages.set(
      id,
      messages.map((m, index) => ({ id: `${id}-m${index}`, conversation_id: id, role: m.role, content: m.content, timestamp: 10 + index })),
    );
    conversations.upsertFromDb(chatRows.get(id) as never);
  };
  return { deps, port, conversations, chat, chatRows, agentRows, bindings, addChat };
}

const spawnFrames = () => harness.runtime.frames.filter((frame) => frame.method === 'provider_spawn');

describe('switching a thread between chat and agents', () => {
  it('binds a chat to codex with no folder open and starts no session', async () => {
    const s = setup({ openFolder: null });
    s.addChat('t1', [{ role: 'user', content: 'hello' }, { role: 'assistant', content: 'hi there' }]);
    const runtime = (await switchThreadProvider(s.deps, 't1', 'codex', null)) as Record<string, unknown>;

    const [args] = harness.bridge.callsOf('switch_thread_provider');
    expect(args).toMatchObject({ threadId: 't1', targetProvider: 'codex', targetModel: null, targetCwd: null, expectedUpdatedAt: null });
    expect(String(args!.bootstrapContext)).toContain('[USER]: hello\n[ASSISTANT]: hi there\n</transcript>');
    expect(runtime.provider).toBe('codex');
    expect(s.bindings.get('t1')).toBe(runtime.updated_at);
    // The thread left the chat list for the agent list; no session was started.
    expect(s.conversations.findConversation('t1')).toBeNull();
    expect(harness.store.getState().recentAgentConversations.map((row) => row.agent_type)).toEqual(['codex']);
    expect(logged).toContain('[provider-bindings] Cross-category switch into agent without a cwd; spawn deferred until project root is set');
    expect(spawnFrames()).toHaveLength(0);
    expect(Object.keys(harness.store.getState().sessions)).toHaveLength(0);
  });

  it('returns before the new session is up, then the session starts with the transcript and the bootstrap', async () => {
    scriptReadySpawns(harness, 'lmstudio');
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    harness.runtime.handle('provider_spawn', async (params) => {
      await held;
      harness.runtime.notify('provider://session-status', { sessionId: params.localSessionId, status: 'ready' });
      return { id: params.localSessionId, agentType: 'lmstudio', cwd: params.cwd, status: 'initializing', createdAt: new Date().toISOString() };
    });
    const s = setup({ openFolder: '/work/project' });
    s.addChat('t2', [{ role: 'user', content: 'keep this' }]);
    await switchThreadProvider(s.deps, 't2', 'lmstudio', null);
    const frame = await harness.runtime.nextFrame('provider_spawn');
    // The spawn is still held by the runtime: the switch did not wait for it.
    expect(harness.store.getSessionForConversation('t2')?.info.status ?? 'none').not.toBe('ready');
    expect(frame.params).toMatchObject({ localSessionId: 't2', cwd: '/work/project', agentType: 'lmstudio' });
    release();
    await vi.waitFor(() => expect(harness.store.getSessionForConversation('t2')).toBeDefined());
    expect(harness.store.getMessagesForConversation('t2').map((m) => m.content)).toContain('keep this');
  });

  it('moves an agent thread to a chat and back, keeping its transcript', async () => {
    scriptReadySpawns(harness, 'lmstudio');
    const s = setup({ openFolder: '/work/project' });
    s.addChat('t3', [{ role: 'user', content: 'first question' }, { role: 'assistant', content: 'first answer' }]);
    await switchThreadProvider(s.deps, 't3', 'lmstudio', null);
    await vi.waitFor(() => expect(harness.store.getSessionForConversation('t3')).toBeDefined());
    const sessionId = harness.store.getSessionForConversation('t3')!.info.id;

    harness.runtime.handle('provider_terminate', () => ({}));
    await switchThreadProvider(s.deps, 't3', 'anthropic', 'claude-sonnet');
    expect(harness.runtime.frames.some((f) => f.method === 'provider_terminate' && (f.params as { sessionId?: string }).sessionId === sessionId)).toBe(true);
    expect(harness.store.getSessionsForConversation('t3')).toHaveLength(0);
    expect(harness.store.getState().recentAgentConversations.some((row) => row.id === 't3')).toBe(false);
    expect(s.conversations.findConversation('t3')?.selectedProvider).toBe('anthropic');
    await vi.waitFor(() => expect(s.conversations.getMessagesFor('t3').map((m) => m.content)).toEqual(['first question', 'first answer']));

    await switchThreadProvider(s.deps, 't3', 'lmstudio', null);
    await vi.waitFor(() => expect(harness.store.getSessionForConversation('t3')).toBeDefined());
    expect(harness.store.getMessagesForConversation('t3').map((m) => m.content)).toEqual(expect.arrayContaining(['first question', 'first answer']));
    expect(spawnFrames()).toHaveLength(2);
  });

  it('moves an agent thread to another agent: the old session ends and the new one gets the transcript', async () => {
    scriptReadySpawns(harness, 'lmstudio');
    const s = setup({ openFolder: '/work/project' });
    s.addChat('t4', [{ role: 'user', content: 'earlier work' }]);
    await switchThreadProvider(s.deps, 't4', 'lmstudio', null);
    await vi.waitFor(() => expect(harness.store.getSessionForConversation('t4')).toBeDefined());
    const first = harness.store.getSessionForConversation('t4')!.info.id;
    harness.runtime.handle('provider_terminate', () => ({}));

    await switchThreadProvider(s.deps, 't4', 'codex', null);
    expect(harness.runtime.frames.some((f) => f.method === 'provider_terminate' && (f.params as { sessionId?: string }).sessionId === first)).toBe(true);
    await vi.waitFor(() => expect(spawnFrames()).toHaveLength(2));
    const second = spawnFrames()[1]!.params as Record<string, unknown>;
    expect(second).toMatchObject({ agentType: 'codex', localSessionId: 't4' });
    expect(harness.bridge.callsOf('switch_thread_provider')[1]).toMatchObject({ targetProvider: 'codex', expectedUpdatedAt: 101 });
    expect(String(harness.bridge.callsOf('switch_thread_provider')[1]!.bootstrapContext)).toContain('[USER]: earlier work');
  });

  it('refuses while the agent waits for an approval, and tells a stale window to refresh', async () => {
    scriptReadySpawns(harness, 'lmstudio');
    const s = setup({ openFolder: '/work/project' });
    s.addChat('t5', [{ role: 'user', content: 'x' }]);
    await switchThreadProvider(s.deps, 't5', 'lmstudio', null);
    await vi.waitFor(() => expect(harness.store.getSessionForConversation('t5')).toBeDefined());
    const sessionId = harness.store.getSessionForConversation('t5')!.info.id;
    const context = {
      switching: s.deps,
      policy: () => null,
      providerModels: () => [{ id: 'claude-sonnet', name: 'Sonnet', contextWindow: 200_000 }],
      setProviderModels: () => undefined,
      loadTavroModels: async () => [],
      loadPrivateModels: async () => [],
      log: () => undefined,
    };
    harness.store.store.setState({ pendingPermissions: [{ sessionId, requestId: 'r1' }] });
    expect(await chooseThreadProvider(context, 't5', 'lmstudio', 'anthropic')).toBe('Cannot switch provider while an agent approval is pending.');
    expect(harness.bridge.callsOf('switch_thread_provider')).toHaveLength(1);
    harness.store.store.setState({ pendingPermissions: [] });

    // Another window switched meanwhile: this one's stamp is old.
    s.bindings.set('t5', 999);
    const stale = (s.deps.commands.providerSessionRuntime = async () => ({ updated_at: 101 }));
    void stale;
    expect(await chooseThreadProvider(context, 't5', 'lmstudio', 'anthropic')).toBe(
      "This thread's provider was changed in another window. Refresh and try again.",
    );
    // The refused switch left the agent session alone.
    expect(harness.store.getSessionForConversation('t5')?.info.id).toBe(sessionId);
  });

  it('choosing the agent the thread already uses does nothing', async () => {
    const s = setup({ openFolder: '/work/project' });
    s.agentRows.set('t6', { id: 't6', title: 'A', created_at: 1, agent_type: 'codex' });
    harness.store.upsertAgentConversationFromDb(s.agentRows.get('t6')!);
    const context = { switching: s.deps, policy: () => null, providerModels: () => [], setProviderModels: () => undefined, loadTavroModels: async () => [], loadPrivateModels: async () => [] };
    expect(await chooseThreadProvider(context, 't6', 'codex', 'codex')).toBeNull();
    expect(harness.bridge.callsOf('switch_thread_provider')).toHaveLength(0);
  });
});
