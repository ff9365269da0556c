// Tests only: an agent store over the real runtime client and a scripted runtime on loopback,
// the chat tests' scripted bridge as the backend (with an in-memory conversation table), and
// fake ports that record leases.
import { createTestBridge } from '../test/testBridge';
import { createAgentStore } from './agentStore';
import { kDefaultAgentSettings, type AgentPorts, type AgentSettings, type CredentialLease } from './context';
import { createRuntimeClient } from './runtimeClient';
import { manualTimers, startScriptedRuntime, wsSocketFactory, type ScriptedRuntime } from './testRuntime';
import type { AgentConversationRow } from './types';

export interface HarnessOptions {
  ports?: Partial<AgentPorts>;
  settings?: Partial<AgentSettings>;
  privileged?: string[];
  manualTime?: boolean;
  profileIdForNewThread?: () => Promise<string | null>;
  // Leaves the store's session code to its first use, as the page does; by default it is in before
  // the test starts, so a test may put sessions in by hand.
  lazySessionCode?: boolean;
}

export async function startAgentHarness(options: HarnessOptions = {}) {
  const runtime: ScriptedRuntime = await startScriptedRuntime();
  const bridge = createTestBridge();
  const clock = manualTimers();
  const client = createRuntimeClient({
    runtime: () => ({
      mode: 'desktop-native',
      capabilities: { agents: true, localFiles: true, localMcp: true, terminal: true, updater: true },
      apiBaseUrl: null,
      wsBaseUrl: null,
      localProjectRoot: null,
    }),
    invoke: bridge.bridge.invoke,
    listen: bridge.bridge.listen,
    openSocket: wsSocketFactory,
  });
  const conversations = new Map<string, AgentConversationRow>();
  const messages = new Map<string, Record<string, unknown>[]>();
  const leases = { created: [] as string[], revoked: [] as string[] };
  bridge.handlers.set('provider_runtime_get_config', () => ({
    host: '127.0.0.1',
    port: runtime.port,
    token: runtime.token,
    apiBaseUrl: runtime.apiBaseUrl,
    wsBaseUrl: runtime.url,
  }));
  bridge.handlers.set('get_agent_conversation', (args) => conversations.get(String(args.id)) ?? null);
  bridge.handlers.set('create_agent_conversation', (args) => {
    const row: AgentConversationRow = {
      id: String(args.id),
      title: String(args.title),
      created_at: Date.now(),
      agent_type: String(args.agentType),
      agent_cwd: String(args.agentCwd),
      project_root: String(args.projectRoot),
      agent_session_id: (args.agentSessionId as string | null) ?? null,
      agent_metadata: (args.agentMetadata as string | null) ?? null,
      is_archived: false,
    };
    conversations.set(row.id, row);
    return row;
  });
  bridge.handlers.set('set_agent_conversation_metadata', (args) => {
    const row = conversations.get(String(args.id));
    if (row) row.agent_metadata = (args.agentMetadata as string | null) ?? null;
    return null;
  });
  bridge.handlers.set('save_message', (args) => {
    const list = messages.get(String(args.conversationId)) ?? [];
    const at = list.findIndex((m) => m.id === args.id);
    const row = { ...args, conversation_id: args.conversationId };
    if (at >= 0) list[at] = row;
    else list.push(row);
    messages.set(String(args.conversationId), list);
    return null;
  });
  bridge.handlers.set('get_messages', (args) => messages.get(String(args.conversationId)) ?? []);
  bridge.handlers.set('get_provider_key', () => null);
  bridge.handlers.set('folder_access_preflight_prompt', () => ({ platform: 'linux', checks: [] }));
  bridge.handlers.set('set_agent_conversation_title', () => null);
  bridge.handlers.set('list_conversations', () => [...conversations.values()]);
  bridge.handlers.set('get_setting', () => null);
  bridge.handlers.set('set_setting', () => null);
  const privileged = new Set(options.privileged ?? []);
  let leaseCount = 0;
  const store = createAgentStore({
    runtime: client,
    backend: bridge.bridge,
    agentsCapability: () => true,
    activeProfileId: () => bridge.profile.activeProfileId,
    ...(options.profileIdForNewThread !== undefined ? { profileIdForNewThread: options.profileIdForNewThread } : {}),
    privacy: {
      isPrivileged: (id) => (id ? privileged.has(id) : false),
      isMemoryExcluded: () => false,
      hydrateConversationPrivilege: () => undefined,
    },
    settings: () => ({ ...kDefaultAgentSettings, ...options.settings }),
    ports: {
      createLease: async (_profileId: string, sessionId: string): Promise<CredentialLease> => {
        leases.created.push(sessionId);
        leaseCount += 1;
        return { capability: `cap-${leaseCount}`, mcpUrl: 'http://127.0.0.1:9/mcp', apiBaseUrl: 'http://127.0.0.1:9' };
      },
      revokeLease: async (sessionId: string) => {
        leases.revoked.push(sessionId);
      },
      ...options.ports,
    },
    ...(options.manualTime ? { timers: clock.timers, now: clock.now } : {}),
    random: () => 0,
  });
  if (options.lazySessionCode !== true) await store.loadSessionCode();
  return {
    runtime,
    bridge,
    client,
    store,
    clock,
    conversations,
    messages,
    leases,
    privileged,
    close: async () => {
      client.disconnectRuntime();
      await runtime.close();
    },
  };
}

export type AgentHarness = Awaited<ReturnType<typeof startAgentHarness>>;

// The runtime's answers for a plain session that comes up ready right after its spawn reply.
export function scriptReadySpawns(harness: AgentHarness, agentType = 'lmstudio') {
  const { runtime } = harness;
  runtime.handle('provider_check_agent_available', () => true);
  runtime.handle('provider_ensure_agent_cli', () => ({}));
  runtime.handle('provider_terminate', () => ({}));
  runtime.handle('provider_claude_capacity', () => ({ active: [], pending: [], limit: 10 }));
  runtime.handle('provider_spawn', (params) => {
    // Ready goes out ahead of the reply, as a fast agent's does.
    runtime.notify('provider://session-status', { sessionId: params.localSessionId, status: 'ready' });
    return { id: params.localSessionId, agentType, cwd: params.cwd, status: 'initializing', createdAt: new Date().toISOString() };
  });
}
