import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeDesktop, type FakeDesktop } from '../test/fakeDesktop';
import { memoryRegistry, profile } from '../profiles/testProfiles';
import { createProfileStore } from '../profiles/profileStore';
import { createThreadStore } from '../core/threadStore';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createChatArea, type ChatArea } from '../chat/area';
import { createApprovalsStore } from '../approvals/approvalsStore';
import type { ApprovalsArea } from '../approvals/area';
import type { AuthStore } from '../auth/authStore';
import type { ProfilesArea } from '../profiles/area';
import { remoteChatPorts } from './ports';
import {
  createRemoteChat,
  kAlreadyAnswering,
  kChatApprovalResponseEvent,
  kChatCancelEvent,
  kChatPromptEvent,
  kFileAccessRequestEvent,
  kFileAccessResponseEvent,
  kNotOpen,
  kSignInFirst,
  pendingApprovals,
  type FileAccessApproval,
  type RemoteChatPorts,
  type ToolApproval,
} from './remoteChat';

const desktop = vi.hoisted(() => ({ current: undefined as unknown as FakeDesktop }));
vi.mock('../bridge/native', async () => (await import('../test/fakeDesktop')).fakeDesktopModule(desktop));

const kOwner = 'owner-1';

function setup(options: { acknowledgeAnswer?: boolean } = {}) {
  const listeners = new Map<string, (event: { payload: unknown }) => void>();
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const emitted: Array<[string, unknown]> = [];
  const known = new Set<string>(['chat-1']);
  const busy = new Set<string>();
  const employees = new Set<string>();
  const loaded = new Map<string, boolean>();
  const tools: ToolApproval[] = [];
  const approvalListeners = new Set<() => void>();
  const state = { active: kOwner as string | null, signedIn: true, policy: null as string | null };
  const chats = {
    knows: (id: string) => known.has(id),
    load: vi.fn(async (id: string) => {
      const ok = loaded.get(id) ?? false;
      if (ok) known.add(id);
      return ok;
    }),
    isBusy: (id: string) => busy.has(id),
    isVirtualEmployee: (id: string) => employees.has(id),
    selectedModel: () => 'model-a',
    setLoading: vi.fn(),
    addMessage: vi.fn(),
    persistMessage: vi.fn(async () => undefined),
    startTurn: vi.fn(async () => undefined),
    cancel: vi.fn(async () => undefined),
    subscribe: () => () => undefined,
  };
  const respond = vi.fn(async () => true);
  const ports: RemoteChatPorts = {
    invoke: async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command === 'dadod_chat_acknowledge_prompt') return (options.acknowledgeAnswer ?? true) as T;
      if (command === 'dadod_bridge_owner') return kOwner as T;
      return null as T;
    },
    listen: async <T,>(event: string, callback: (event: { payload: T }) => void) => {
      listeners.set(event, callback as (event: { payload: unknown }) => void);
      return () => listeners.delete(event);
    },
    emit: async (event, payload) => {
      emitted.push([event, payload]);
    },
    chats,
    activeProfileId: () => state.active,
    isSignedIn: () => state.signedIn,
    policyRefusal: () => state.policy,
    approvals: {
      pending: () => tools,
      respond,
      subscribe: (listener) => {
        approvalListeners.add(listener);
        return () => approvalListeners.delete(listener);
      },
    },
    now: () => 1234,
  };
  const fire = (event: string, payload: unknown) => listeners.get(event)?.({ payload });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const acks = () => calls.filter(([command]) => command === 'dadod_chat_acknowledge_prompt').map(([, args]) => args);
  const reports = () => calls.filter(([command]) => command === 'dadod_chat_set_pending_approval').map(([, args]) => args);
  const changed = () => approvalListeners.forEach((listener) => listener());
  return { ports, fire, settle, acks, reports, changed, calls, emitted, known, busy, employees, loaded, tools, chats, respond, state };
}

const prompt = (conversationId = 'chat-1', ownerProfileId = kOwner) => ({ conversationId, ownerProfileId, messageId: 'm-1', prompt: 'hello' });

describe('phone prompts', () => {
  it('starts by refusing what an earlier page left waiting, then reads the owner', async () => {
    const f = setup();
    await createRemoteChat(f.ports).start();
    expect(f.calls.slice(0, 2).map(([command]) => command)).toEqual(['dadod_chat_window_ready', 'dadod_bridge_owner']);
  });

  it('refuses in order: unknown chat, sign-in, policy, a reply in progress', async () => {
    const cases: Array<{ label: string; change: (f: ReturnType<typeof setup>) => void; error: string }> = [
      { label: 'unknown and not loadable', change: (f) => f.known.clear(), error: kNotOpen },
      {
        label: 'unknown wins over signed out',
        change: (f) => {
          f.known.clear();
          f.state.signedIn = false;
        },
        error: kNotOpen,
      },
      {
        label: 'signed out wins over the policy',
        change: (f) => {
          f.state.signedIn = false;
          f.state.policy = 'Policy says no.';
        },
        error: kSignInFirst,
      },
      {
        label: 'the policy wins over busy',
        change: (f) => {
          f.state.policy = 'Policy says no.';
          f.busy.add('chat-1');
        },
        error: 'Policy says no.',
      },
      { label: 'busy', change: (f) => f.busy.add('chat-1'), error: kAlreadyAnswering },
    ];
    for (const c of cases) {
      const f = setup();
      c.change(f);
      await createRemoteChat(f.ports).start();
      f.fire(kChatPromptEvent, prompt());
      await f.settle();
      expect(f.acks(), c.label).toEqual([{ messageId: 'm-1', error: c.error }]);
      expect(f.chats.startTurn, c.label).not.toHaveBeenCalled();
      expect(f.chats.addMessage, c.label).not.toHaveBeenCalled();
    }
  });

  it('skips sign-in and policy for an owner that is not the active profile, and lets an employee chat run while busy', async () => {
    const f = setup();
    f.state.active = 'someone-else';
    f.state.signedIn = false;
    f.state.policy = 'Policy says no.';
    f.busy.add('chat-1');
    f.employees.add('chat-1');
    await createRemoteChat(f.ports).start();
    f.fire(kChatPromptEvent, prompt());
    await f.settle();
    expect(f.acks()).toEqual([{ messageId: 'm-1', error: null }]);
    expect(f.chats.startTurn).toHaveBeenCalledWith('chat-1', 'hello', 'm-1');
  });

  it('loads a chat the page does not hold for its owner, then accepts and runs the turn', async () => {
    const f = setup();
    f.known.clear();
    f.loaded.set('chat-2', true);
    await createRemoteChat(f.ports).start();
    f.fire(kChatPromptEvent, prompt('chat-2'));
    await f.settle();
    expect(f.chats.load).toHaveBeenCalledWith('chat-2', kOwner);
    expect(f.acks()).toEqual([{ messageId: 'm-1', error: null }]);
    const message = { id: 'm-1', type: 'user', role: 'user', content: 'hello', timestamp: 1234, modelId: 'model-a', status: 'complete' };
    expect(f.chats.setLoading).toHaveBeenCalledWith('chat-2', true);
    expect(f.chats.addMessage).toHaveBeenCalledWith('chat-2', message);
    expect(f.chats.persistMessage).toHaveBeenCalledWith('chat-2', message);
    expect(f.chats.startTurn).toHaveBeenCalledWith('chat-2', 'hello', 'm-1');
  });

  it('runs nothing when the acknowledgement came too late', async () => {
    const f = setup({ acknowledgeAnswer: false });
    await createRemoteChat(f.ports).start();
    f.fire(kChatPromptEvent, prompt());
    await f.settle();
    expect(f.acks()).toEqual([{ messageId: 'm-1', error: null }]);
    expect(f.chats.addMessage).not.toHaveBeenCalled();
    expect(f.chats.startTurn).not.toHaveBeenCalled();
  });

  it('clears the loading mark when the turn fails', async () => {
    const f = setup();
    f.chats.startTurn.mockRejectedValueOnce(new Error('no route'));
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await createRemoteChat(f.ports).start();
    f.fire(kChatPromptEvent, prompt());
    await f.settle();
    expect(error).toHaveBeenCalledWith('[DadodChatRemote] Phone-sent chat turn failed:', expect.any(Error));
    expect(f.chats.setLoading).toHaveBeenLastCalledWith('chat-1', false);
    error.mockRestore();
  });

  it('a cancel stops the chat with the page cancel', async () => {
    const f = setup();
    await createRemoteChat(f.ports).start();
    f.fire(kChatCancelEvent, { conversationId: 'chat-1' });
    await f.settle();
    expect(f.chats.cancel).toHaveBeenCalledWith('chat-1');
  });
});

const fileAccess = (canTrustDirectory: boolean): FileAccessApproval => ({
  approvalId: 'fa-1',
  conversationId: 'chat-1',
  operation: 'write',
  path: '/p/a.txt',
  canTrustDirectory,
});
const tool = (requestId: string, threadId: string, extra: Partial<ToolApproval> = {}): ToolApproval => ({
  requestId,
  kind: 'gateway',
  publisherSlug: 'acme',
  toolName: 'send',
  command: '',
  threadId,
  description: 'Send a thing',
  ...extra,
});

describe('phone answers', () => {
  it('answers the file-access approval with the decisions it offers only', async () => {
    const cases: Array<{ trust: boolean; option: string; decision: string | null }> = [
      { trust: false, option: 'approve_once', decision: 'approve_once' },
      { trust: false, option: 'deny', decision: 'deny' },
      { trust: false, option: 'trust_directory', decision: null },
      { trust: true, option: 'trust_directory', decision: 'trust_directory' },
      { trust: true, option: 'approve', decision: null },
    ];
    for (const c of cases) {
      const f = setup();
      await createRemoteChat(f.ports).start();
      f.fire(kFileAccessRequestEvent, fileAccess(c.trust));
      f.fire(kChatApprovalResponseEvent, { conversationId: 'chat-1', requestId: 'fa-1', optionId: c.option });
      await f.settle();
      expect(f.emitted, `${c.option} ${c.trust}`).toEqual(c.decision === null ? [] : [[kFileAccessResponseEvent, { id: 'fa-1', decision: c.decision }]]);
      expect(f.respond).not.toHaveBeenCalled();
    }
  });

  it('maps approve, deny, skip and stop_task onto the tool approval of that chat', async () => {
    const cases: Array<{ option: string; answer: unknown; cancels: boolean }> = [
      { option: 'approve', answer: { approved: true }, cancels: false },
      { option: 'deny', answer: { approved: false }, cancels: false },
      { option: 'skip', answer: { approved: false, skipped: true }, cancels: false },
      { option: 'stop_task', answer: { approved: false }, cancels: true },
    ];
    for (const c of cases) {
      const f = setup();
      f.tools.push(tool('t-1', 'chat-1'));
      await createRemoteChat(f.ports).start();
      f.fire(kChatApprovalResponseEvent, { conversationId: 'chat-1', requestId: 't-1', optionId: c.option });
      await f.settle();
      expect(f.respond, c.option).toHaveBeenCalledWith('t-1', c.answer);
      expect(f.chats.cancel.mock.calls.length, c.option).toBe(c.cancels ? 1 : 0);
    }
    const f = setup();
    f.tools.push(tool('t-1', 'chat-1'));
    await createRemoteChat(f.ports).start();
    f.fire(kChatApprovalResponseEvent, { conversationId: 'chat-1', requestId: 't-1', optionId: 'maybe' });
    f.fire(kChatApprovalResponseEvent, { conversationId: 'chat-9', requestId: 't-1', optionId: 'approve' });
    await f.settle();
    expect(f.respond).not.toHaveBeenCalled();
  });
});

describe('approval reporter', () => {
  it('puts the file access first and the first tool approval of a chat before the others', () => {
    const knows = (id: string) => id !== 'unknown';
    const map = pendingApprovals(
      fileAccess(false),
      [
        tool('t-1', 'chat-1'),
        tool('t-2', 'chat-2', { kind: 'shell', command: 'ls -la', publisherSlug: '', toolName: '' }),
        tool('t-3', 'chat-2'),
        tool('t-4', 'unknown'),
        tool('t-5', 'chat-3', { publisherSlug: '', toolName: '' }),
      ],
      knows,
    );
    expect([...map.keys()]).toEqual(['chat-1', 'chat-2', 'chat-3']);
    expect(map.get('chat-1')).toEqual({
      requestId: 'fa-1',
      toolName: 'Write a file',
      description: '/p/a.txt',
      options: [
        { optionId: 'approve_once', name: 'Approve once', kind: 'allow_once' },
        { optionId: 'deny', name: 'Deny', kind: 'reject_once' },
      ],
    });
    expect(map.get('chat-2')).toMatchObject({ requestId: 't-2', toolName: 'Run shell command', description: 'ls -la' });
    expect(map.get('chat-2')?.options.map((option) => option.optionId)).toEqual(['approve', 'deny', 'skip', 'stop_task']);
    expect(map.get('chat-3')?.toolName).toBe('Tool approval');
    expect(pendingApprovals(null, [tool('t-1', 'chat-1')], knows).get('chat-1')?.toolName).toBe('acme: send');
  });

  it('reports a new approval once and clears it when it is resolved', async () => {
    const f = setup();
    await createRemoteChat(f.ports).start();
    expect(f.reports()).toEqual([]);
    f.tools.push(tool('t-1', 'chat-1'));
    f.changed();
    f.changed();
    expect(f.reports().map((args) => [args?.conversationId, (args?.approval as { requestId: string } | null)?.requestId])).toEqual([['chat-1', 't-1']]);
    f.fire(kFileAccessRequestEvent, fileAccess(true));
    expect(f.reports().at(-1)).toMatchObject({ conversationId: 'chat-1', approval: { requestId: 'fa-1' } });
    f.fire(kFileAccessResponseEvent, { id: 'fa-1' });
    expect(f.reports().at(-1)).toMatchObject({ conversationId: 'chat-1', approval: { requestId: 't-1' } });
    f.tools.splice(0);
    f.changed();
    expect(f.reports().at(-1)).toEqual({ conversationId: 'chat-1', approval: null });
    expect(f.reports()).toHaveLength(4);
  });
});

// The page's own chat behind the ports, as the shell binds them: profile A owns "a-chat" and B is
// the active profile, so the page holds only B's chats when the phone's prompt comes.
describe("a phone prompt over the page's chat", () => {
  const areas: ChatArea[] = [];
  afterEach(() => {
    for (const area of areas.splice(0))
      for (const store of [area.conversations, area.chat, area.sessions, area.threadList]) unregisterProfileScopedStore(store.scoped);
  });

  async function page() {
    const fake = createFakeDesktop();
    desktop.current = fake;
    const rows: Record<string, Array<Record<string, unknown>>> = {
      A: [{ id: 'a-chat', title: 'A chat', created_at: 1, selected_provider: 'tavro', selected_model: 'auto' }],
      B: [{ id: 'b-chat', title: 'B chat', created_at: 2, selected_provider: 'tavro', selected_model: 'auto' }],
    };
    const saved: Array<Record<string, unknown>> = [];
    const orchestrated: Array<Record<string, unknown>> = [];
    fake.settings.set('privacy.json/conversations', JSON.stringify({}));
    fake.handlers.set('get_configured_providers', () => []);
    fake.handlers.set('get_oauth_providers', () => []);
    fake.handlers.set('list_conversations', (args) => rows[String(args.profileId)] ?? []);
    fake.handlers.set('get_conversation', (args) => rows[String(args.profileId)]?.find((row) => row.id === args.id) ?? null);
    fake.handlers.set('get_messages', () => []);
    fake.handlers.set('update_conversation', () => null);
    fake.handlers.set('save_message', (args) => void saved.push(args));
    fake.handlers.set('orchestrate', (args) => void orchestrated.push(args));
    fake.handlers.set('dadod_chat_window_ready', () => null);
    fake.handlers.set('dadod_bridge_owner', () => 'A');
    fake.handlers.set('dadod_chat_set_pending_approval', () => null);
    fake.handlers.set('dadod_chat_acknowledge_prompt', () => true);
    fake.vendor = (request) =>
      request.path.endsWith('/publishers/tavro-models/models') ? { status: 200, body: { data: [{ id: 'auto' }] } } : { status: 404, body: null };
    // No organization for A: its policy needs no vendor call.
    const registry = memoryRegistry([profile('A', { orgId: '' }), profile('B')], 'B');
    const profiles = createProfileStore({ service: registry.service, desktop: () => false, listen: async () => () => {} });
    const area = createChatArea({
      profiles,
      threads: createThreadStore(),
      privateChatPolicy: () => null,
      refreshSession: async () => false,
      isSignedIn: () => true,
    });
    areas.push(area);
    await profiles.initialize();
    await area.start();
    // The other areas a turn reads, empty: no tools, no toolset, no skills, no agents.
    area.bindSources({
      mcpServers: () => [],
      gateway: { vendorTools: () => [], publishers: () => [] },
      toolsets: { active: () => null, forProfile: async () => null },
      skills: { forThread: async () => [], loaded: () => [] },
      agents: () => ({ availableAgents: [], selectedAgentType: null, agentModeEnabled: false, activeSessionId: null }),
      agentSettings: () => ({ agentSandboxMode: 'workspace-write', agentApprovalPolicy: 'on-request', agentAutoApproveReads: true, agentNetworkEnabled: false }),
    } as never);
    const approvals = createApprovalsStore({
      invoke: fake.invoke as never,
      listen: fake.listen as never,
      emit: async () => undefined,
      ownerProfileOf: (id) => area.conversations.profileIdOwning(id),
      activeProfileId: () => profiles.get().activeProfileId,
      pageInBackground: () => false,
      notify: async () => undefined,
      onVisible: () => () => undefined,
    });
    // The ports read the signed-in state and the approvals store only.
    const auth = { get: () => ({ isAuthenticated: true, privateChatPolicy: null }) } as unknown as AuthStore;
    const ports = remoteChatPorts({
      chat: area,
      auth,
      profiles: { store: profiles } as unknown as ProfilesArea,
      approvals: { approvals } as unknown as ApprovalsArea,
    });
    await createRemoteChat(ports).start();
    const acks = () => fake.calls('dadod_chat_acknowledge_prompt').map(([, args]) => args);
    return { fake, area, saved, orchestrated, acks };
  }

  it("is accepted for a chat of the owner while another profile is active, and runs in the owner's chats", async () => {
    const p = await page();
    expect(p.area.conversations.findConversation('a-chat')).toBeNull();
    p.fake.emit(kChatPromptEvent, { conversationId: 'a-chat', ownerProfileId: 'A', messageId: 'm-1', prompt: 'hello' });
    await vi.waitFor(() => expect(p.orchestrated.length, String(p.area.conversations.error())).toBeGreaterThan(0));
    expect(p.acks()).toEqual([{ messageId: 'm-1', error: null }]);
    expect(p.area.conversations.profileIdOwning('a-chat')).toBe('A');
    expect(p.area.conversations.conversations().map((conversation) => conversation.id)).toEqual(['b-chat']);
    expect(p.area.conversations.getMessagesFor('a-chat').map((message) => message.content)).toContain('hello');
    expect(p.saved.filter((row) => row.conversationId === 'a-chat').map((row) => row.content)).toContain('hello');
    expect(p.orchestrated[0]).toMatchObject({ conversationId: 'a-chat' });
  });

  it('is refused for a chat its owner does not have', async () => {
    const p = await page();
    p.fake.emit(kChatPromptEvent, { conversationId: 'gone', ownerProfileId: 'A', messageId: 'm-2', prompt: 'hello' });
    await vi.waitFor(() => expect(p.acks()).toEqual([{ messageId: 'm-2', error: kNotOpen }]));
    expect(p.area.conversations.findConversation('gone')).toBeNull();
  });
});
