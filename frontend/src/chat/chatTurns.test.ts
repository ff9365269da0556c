// The chat's turns over a real chat area and profile store: a chat owned by a profile that is not
// the active one is checked against its owner's organization policy, fetched fresh as the owner.
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from '../test/fakeNative';
import { memoryRegistry, profile } from '../profiles/testProfiles';
import { createProfileStore } from '../profiles/profileStore';
import { createThreadStore } from '../core/threadStore';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createChatArea, type ChatArea } from './area';
import { createChatTurns, ownerPolicyFetcher } from './chatTurns';
import { registerWalletPorts } from '../conversations/walletPort';

const native = vi.hoisted(() => ({ current: undefined as unknown as FakeNative }));
vi.mock('../bridge/native', async () => (await import('../test/fakeNative')).fakeNativeModule(native));

const areas: ChatArea[] = [];
afterEach(() => {
  for (const area of areas.splice(0))
    for (const store of [area.conversations, area.chat, area.sessions, area.threadList]) unregisterProfileScopedStore(store.scoped);
});

function storage(): Storage {
  const data = new Map<string, string>();
  return {
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    getItem: (key) => data.get(key) ?? null,
    key: (index) => [...data.keys()][index] ?? null,
    removeItem: (key) => void data.delete(key),
    setItem: (key, value) => void data.set(key, value),
  };
}

// Profile A owns the chat "a-chat" (a public Tavro chat); B is made active before it is sent.
async function setup(policyAnswer: (profileId: string) => { status: number; body: unknown }) {
  const { createFakeNative } = await import('../test/fakeNative');
  native.current = createFakeNative();
  native.current.desktop = true;
  native.current.useSettingsStore(new Map([['privacy.json/conversations', JSON.stringify({})]]));
  native.current.handlers.set('get_configured_providers', () => []);
  native.current.handlers.set('get_oauth_providers', () => []);
  native.current.handlers.set('list_conversations', (args) =>
    args.profileId === 'B' ? [] : [{ id: 'a-chat', title: 'A chat', created_at: 1, selected_provider: 'tavro', selected_model: 'auto' }],
  );
  native.current.handlers.set('get_messages', () => []);
  native.current.handlers.set('save_message', () => null);
  native.current.handlers.set('update_conversation', () => null);
  const registry = memoryRegistry([profile('A', { orgId: 'org-a' }), profile('B', { orgId: 'org-b' })], 'A');
  const profiles = createProfileStore({ service: registry.service, desktop: () => false, listen: async () => () => {} });
  const area = createChatArea({
    profiles,
    threads: createThreadStore(),
    privateChatPolicy: () => null,
    storage: storage(),
    refreshSession: async () => false,
    isSignedIn: () => true,
  });
  areas.push(area);
  await profiles.initialize();
  await area.start();
  expect(area.conversations.findConversation('a-chat')).not.toBeNull();
  await profiles.setActive('B');
  const requests: Array<{ method: string; path: string; profileId: string }> = [];
  const orchestrated: unknown[] = [];
  // What the backend sends while `orchestrate` runs, to the turn's listeners.
  const listeners = new Map<string, Set<(event: { payload: unknown }) => void>>();
  const events: { onOrchestrate: (fire: (payload: unknown) => void) => void } = { onOrchestrate: () => undefined };
  const turns = createChatTurns({
    area,
    bridge: {
      invoke: (async (command: string, args?: unknown) => {
        if (command === 'orchestrate') {
          orchestrated.push(args);
          events.onOrchestrate((payload) => listeners.get('orchestrator://event')?.forEach((listener) => listener({ payload })));
        }
        return native.current.handlers.get(command)?.((args ?? {}) as Record<string, unknown>) ?? null;
      }) as never,
      listen: (async (event: string, callback: (event: { payload: unknown }) => void) => {
        const set = listeners.get(event) ?? new Set();
        set.add(callback);
        listeners.set(event, set);
        return () => set.delete(callback);
      }) as never,
    },
    activeProfileId: () => profiles.get().activeProfileId,
    // B's organization lets every provider through.
    privateChatPolicy: () => ({ mode: 'open' }),
    ownerPolicy: ownerPolicyFetcher(
      async (method, path, _body, profileId) => {
        requests.push({ method, path, profileId });
        return policyAnswer(profileId);
      },
      (id) => profiles.get().profiles.find((p) => p.id === id)?.orgId ?? null,
    ),
  });
  return { area, turns, requests, orchestrated, events };
}

describe("another profile's chat", () => {
  it("is refused by its owner's organization policy, fetched fresh as the owner", async () => {
    const { area, turns, requests, orchestrated } = await setup((id) =>
      id === 'A' ? { status: 200, body: { data: { mode: 'private_org_agent' } } } : { status: 403, body: null },
    );
    expect(area.conversations.profileIdOwning('a-chat')).toBe('A');
    await turns.sendOrchestratedTurn('a-chat', 'hello');
    expect(requests).toEqual([{ method: 'GET', path: '/organizations/org-a/private-models-policy', profileId: 'A' }]);
    expect(area.conversations.error()).toBe('Your organization requires private model routing for Tavro chat.');
    expect(orchestrated).toEqual([]);
  });

  it('runs no turn when the owner policy cannot be fetched, and says why', async () => {
    const { area, turns, orchestrated } = await setup(() => ({ status: 500, body: null }));
    await turns.sendOrchestratedTurn('a-chat', 'hello');
    expect(area.conversations.error()).toBe("Could not verify the owning organization's model policy: HTTP 500");
    expect(orchestrated).toEqual([]);
    expect(area.conversations.getLoadingFor('a-chat')).toBe(false);
  });
});

describe('a sent message', () => {
  afterEach(() => registerWalletPorts(null));

  it("tells the wallet its thread, so the daily-credit offer is looked at again", async () => {
    const engaged: string[] = [];
    registerWalletPorts({ openTopUp: () => undefined, balance: () => null, threadEngaged: (id) => engaged.push(id) });
    const { turns } = await setup(() => ({ status: 200, body: { data: { mode: 'open' } } }));
    await turns.sendOrchestratedTurn('a-chat', 'hello');
    expect(engaged).toEqual(['a-chat']);
  });
});

// The owner's memory: A's chat sent while B is active recalls, bootstraps and captures as A, and
// a turn A's policy refuses asks nothing of memory. The memory port records whose memory each
// call reads or writes; the turn's reply arrives as the backend's events.
describe("another profile's chat and memory", () => {
  async function memorySetup(policyAnswer: (profileId: string) => { status: number; body: unknown }) {
    const made = await setup(policyAnswer);
    const calls: Array<{ call: string; profileId: string | null | undefined }> = [];
    made.area.bindSources({
      mcpServers: () => [],
      gateway: { vendorTools: () => [], publishers: () => [] },
      toolsets: { active: () => null, forProfile: async () => null },
      skills: { forThread: async () => [], loaded: () => [] },
      agents: () => ({ availableAgents: [], selectedAgentType: null, agentModeEnabled: false, activeSessionId: null }),
      agentSettings: () => ({ agentSandboxMode: 'workspace-write', agentApprovalPolicy: 'on-request', agentAutoApproveReads: true, agentNetworkEnabled: false }),
      memory: {
        available: () => true,
        context: async (_id: string, _prompt: string, profileId?: string | null) => {
          calls.push({ call: 'context', profileId });
          return { recallPrompt: 'recalled' };
        },
        capture: async (_text: string, options: { profileId?: string | null }) => {
          calls.push({ call: 'capture', profileId: options.profileId });
          return null;
        },
      },
    } as never);
    return { ...made, calls };
  }

  it('recalls and captures as the owning profile, not the active one', async () => {
    const { area, turns, calls, orchestrated, events } = await memorySetup(() => ({ status: 200, body: { data: { mode: 'open' } } }));
    // A chosen model: the turn needs no catalog for "auto".
    area.conversations.applyRuntimeBindingSync('a-chat', 'tavro', 'tavro/fast');
    events.onOrchestrate = (fire) => fire({ conversation_id: 'a-chat', worker_event: { type: 'complete', final_content: 'It says hello.', thinking: null } });
    await turns.sendOrchestratedTurn('a-chat', 'hello');
    await vi.waitFor(() => expect(calls.map((c) => c.call), String(area.conversations.error())).toEqual(['context', 'capture']));
    expect(calls).toEqual([
      { call: 'context', profileId: 'A' },
      { call: 'capture', profileId: 'A' },
    ]);
    expect(orchestrated).toHaveLength(1);
  });

  it("asks nothing of memory for a turn the owner's policy refuses", async () => {
    const { area, turns, calls, orchestrated } = await memorySetup(() => ({ status: 200, body: { data: { mode: 'private_org_agent' } } }));
    await turns.sendOrchestratedTurn('a-chat', 'hello');
    expect(area.conversations.error()).toBe('Your organization requires private model routing for Tavro chat.');
    expect(calls).toEqual([]);
    expect(orchestrated).toEqual([]);
  });
});
