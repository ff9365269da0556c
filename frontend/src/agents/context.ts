// What every part of the agent store shares: the reactive state, the page-lifetime registries
// beside it, the ports to the backend and the neighbouring areas, and small state helpers.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { EventCallback, UnlistenFn } from '../bridge/invoke';
import { createModelContextCache, type ModelContextCache } from '../conversations/modelContextCache';
import { createArchiveGenerationRegistry } from './archiveGenerations';
import type { AgentRuntimeEvent, RequestOptions, RuntimeStatusView, Timers } from './runtimeClient';
import {
  initialAgentStoreState,
  kDefaultThreadState,
  kPendingKinds,
  type AgentSessionState,
  type AgentStoreState,
  type AgentThreadState,
} from './types';

export interface AgentRuntimePort {
  callAgentRuntime: (method: string, params?: Record<string, unknown>, options?: RequestOptions) => Promise<unknown>;
  subscribeAgentEvents: (handler: (event: AgentRuntimeEvent) => void) => Promise<() => void>;
  subscribeRuntimeNotification: (method: string, handler: (params: unknown) => void) => () => void;
  // The client's view of the runtime (the real client has them; a test's fake may not).
  ensureRuntimeConnection?: () => Promise<void>;
  connected?: () => boolean;
  status?: () => RuntimeStatusView;
  watchStatus?: (watcher: (view: RuntimeStatusView) => void) => () => void;
  onConnected?: (watcher: () => void) => () => void;
}

export interface AgentBackend {
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, callback: EventCallback) => Promise<UnlistenFn>;
  desktop: () => boolean;
}

// The user's agent settings the store reads at spawn time.
export interface AgentSettings {
  sandboxMode: string | null;
  approvalPolicy: string | null;
  searchEnabled: boolean | null;
  networkEnabled: boolean | null;
  autoApproveReads: boolean | null;
  claudeReasoningEffort: string | null;
  lmStudioBaseUrl: string;
  mcpServers: unknown[] | null;
  memoryEnabled: boolean;
  // Claude's memory notes go to the cloud table, its memory index file is rendered from there.
  claudeMemoryInterceptEnabled: boolean;
  claudeSessionLimit: unknown;
  // Compaction: on at a share of the context window (percent), keeping this many messages; Claude
  // Code threads resume a synthetic transcript.
  autoCompactEnabled: boolean;
  autoCompactThreshold: number;
  compactPreserveCount: number;
  syntheticTranscriptEnabled: boolean;
}

// Where the profile's cloud memory lives, as the memory index render needs it.
export interface MemoryProvisioning {
  projectId: string;
  branchId: string;
  databaseName: string;
}

export interface CredentialLease {
  capability: string;
  mcpUrl: string;
  apiBaseUrl: string;
}

// Neighbouring areas. Each unbuilt one answers its empty value; a test fakes the ones it needs.
export interface AgentPorts {
  createLease: (profileId: string, sessionId: string) => Promise<CredentialLease | null>;
  revokeLease: (sessionId: string) => Promise<void>;
  memoryBootstrap: (profileId: string) => Promise<string | null>;
  // Null while the profile has no memory database.
  memoryProvisioning: (profileId: string) => Promise<MemoryProvisioning | null>;
  // A finished answer handed to the cloud memory for extraction; an inactive profile's waits there.
  extractAnswer: (answer: string, source: { conversationId: string; agentType: string; messageId: string; profileId: string | null; userQuery: string | null }) => Promise<void>;
  toolsetPublishers: (profileId: string) => Promise<string[] | null>;
  // The connected publisher accounts usable by a conversation, null when there is nothing to send.
  discoverAccountRouting: (conversationId: string, profileId: string) => Promise<Record<string, unknown> | null>;
  notify: (title: string, body: string) => void;
  report: (event: string, detail: Record<string, unknown>) => void;
  openUrl: (url: string) => Promise<void>;
  signedOut: () => boolean;
  // The vendor's model listing ({id, name}) and a non-streamed completion, for summaries.
  summarizerCatalog: (profileId: string | null) => Promise<{ id: string; name?: string }[]>;
  summarize: (model: string, prompt: string, profileId: string | null) => Promise<string>;
  refreshVendorSession: () => Promise<boolean>;
  requestSignIn: () => void;
  // The page's one cache of models' context windows (the chat's), with its "[1m]" rule.
  contextWindows: Pick<ModelContextCache, 'getCachedContextWindow' | 'recordContextWindow'>;
}

export interface AgentStoreDeps {
  runtime: AgentRuntimePort;
  backend: AgentBackend;
  agentsCapability: () => boolean;
  activeProfileId: () => string | null;
  // The active profile once start-up has read the registry, for a new thread (the read's error
  // if it failed); without it a new thread takes the active profile as it is.
  profileIdForNewThread?: () => Promise<string | null>;
  privacy: {
    isPrivileged: (id: string | null | undefined) => boolean;
    isMemoryExcluded: (id: string | null | undefined) => boolean;
    hydrateConversationPrivilege: (id: string, privileged: boolean) => void;
  };
  settings: () => AgentSettings;
  ports?: Partial<AgentPorts>;
  timers?: Timers;
  now?: () => number;
  random?: () => number;
  uuid?: () => string;
}

export const kDefaultAgentSettings: AgentSettings = {
  sandboxMode: null,
  approvalPolicy: null,
  searchEnabled: null,
  networkEnabled: null,
  autoApproveReads: null,
  claudeReasoningEffort: null,
  lmStudioBaseUrl: 'http://localhost:1234',
  mcpServers: null,
  memoryEnabled: true,
  claudeMemoryInterceptEnabled: true,
  claudeSessionLimit: 10,
  autoCompactEnabled: true,
  autoCompactThreshold: 85,
  compactPreserveCount: 10,
  syntheticTranscriptEnabled: true,
};

export interface SpawnRecord {
  agentType: string;
  conversationId: string;
  profileId: string | null;
  initiatedByUser: boolean;
}

function registries() {
  return {
    readyWaiters: new Map<string, { promise: Promise<void>; resolve: () => void; reject: (error: Error) => void }>(),
    spawning: new Set<string>(),
    reattaches: new Map<string, Promise<string | null>>(),
    resumes: new Map<string, Promise<string | null>>(),
    retired: new Set<string>(),
    archive: createArchiveGenerationRegistry(),
    remotelyArchived: new Set<string>(),
    selfRetiring: new Set<string>(),
    spawnRecords: new Map<string, SpawnRecord>(),
    restartTimers: new Map<string, unknown>(),
    bufferedEvents: new Map<string, AgentRuntimeEvent[]>(),
    persistChains: new Map<string, Promise<void>>(),
    allowedToolsCarry: new Map<string, string[]>(),
    spawnFailures: new Map<string, number[]>(),
    leaseRevokes: new Map<string, Promise<void>>(),
    routing: new Map<string, { available: boolean; success: boolean; conversationId: string; gone: boolean }>(),
    eventSubscription: null as Promise<() => void> | null,
    // The live transcript's dispatcher, set once the store is assembled.
    sessionEventHandler: null as ((sessionId: string, event: AgentRuntimeEvent) => void) | null,
    disposers: [] as (() => void)[],
    resetGeneration: 0,
    pageLoadedAt: 0,
  };
}
export type Registries = ReturnType<typeof registries>;

const kNoopPorts: AgentPorts = {
  createLease: async () => null,
  revokeLease: async () => undefined,
  memoryBootstrap: async () => null,
  memoryProvisioning: async () => null,
  extractAnswer: async () => undefined,
  toolsetPublishers: async () => null,
  discoverAccountRouting: async () => null,
  notify: () => undefined,
  report: () => undefined,
  openUrl: async () => undefined,
  signedOut: () => false,
  summarizerCatalog: async () => {
    throw new Error('Tavro model catalog is not connected');
  },
  summarize: async () => {
    throw new Error('Tavro chat is not connected');
  },
  refreshVendorSession: async () => false,
  requestSignIn: () => undefined,
  contextWindows: { getCachedContextWindow: async () => null, recordContextWindow: async () => undefined },
};

export function createAgentContext(deps: AgentStoreDeps) {
  const store: StoreApi<AgentStoreState> = createStore<AgentStoreState>()(initialAgentStoreState);
  const reg = registries();
  const now = deps.now ?? Date.now;
  reg.pageLoadedAt = now();
  const ports: AgentPorts = {
    ...kNoopPorts,
    createLease: async (profileId, sessionId) => {
      const lease = await deps.backend.invoke<Record<string, unknown> | null>('credential_lease_create', { profileId, sessionId });
      if (!lease || typeof lease.capability !== 'string') return null;
      return { capability: lease.capability, mcpUrl: String(lease.mcpUrl ?? ''), apiBaseUrl: String(lease.apiBaseUrl ?? '') };
    },
    revokeLease: async (sessionId) => {
      await deps.backend.invoke('credential_lease_revoke', { sessionId });
    },
    contextWindows: createModelContextCache({
      invoke: deps.backend.invoke,
      report: (kind, message) => (deps.ports?.report ?? kNoopPorts.report)(kind, { message }),
    }),
    ...deps.ports,
  };
  const timers: Timers = deps.timers ?? {
    set: (callback, ms) => setTimeout(callback, ms),
    clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
  const get = () => store.getState();
  const set = (patch: Partial<AgentStoreState>) => store.setState(patch);

  const ctx = {
    store,
    deps,
    reg,
    ports,
    timers,
    now,
    random: deps.random ?? Math.random,
    uuid: deps.uuid ?? (() => crypto.randomUUID()),
    get,
    set,
    sleep: (ms: number) => new Promise<void>((resolve) => timers.set(resolve, ms)),
    call: (method: string, params?: Record<string, unknown>, options?: RequestOptions) =>
      deps.runtime.callAgentRuntime(method, params, options),
    invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => deps.backend.invoke<T>(command, args),
    session: (id: string | null | undefined): AgentSessionState | undefined => (id ? get().sessions[id] : undefined),
    updateSession: (id: string, patch: Partial<AgentSessionState> | ((session: AgentSessionState) => Partial<AgentSessionState>)) => {
      const session = get().sessions[id];
      if (!session) return;
      const fields = typeof patch === 'function' ? patch(session) : patch;
      set({ sessions: { ...get().sessions, [id]: { ...session, ...fields } } });
    },
    putSession: (session: AgentSessionState) => set({ sessions: { ...get().sessions, [session.info.id]: session } }),
    deleteSession: (id: string) => {
      const sessions = { ...get().sessions };
      delete sessions[id];
      set({ sessions });
    },
    threadState: (conversationId: string): AgentThreadState => get().threadStates[conversationId] ?? kDefaultThreadState(),
    updateThread: (conversationId: string, patch: Partial<AgentThreadState>) => {
      const current = get().threadStates[conversationId] ?? kDefaultThreadState();
      set({ threadStates: { ...get().threadStates, [conversationId]: { ...current, ...patch } } });
    },
    removePendingFor: (sessionId: string) => {
      const patch: Partial<AgentStoreState> = {};
      for (const kind of kPendingKinds) patch[kind] = get()[kind].filter((request) => request.sessionId !== sessionId);
      set(patch);
    },
    sessionsOf: (conversationId: string) =>
      Object.values(get().sessions).filter(
        (session) => session.conversationId === conversationId || session.archiveOwnerConversationId === conversationId,
      ),
    revokeLease: async (sessionId: string): Promise<void> => {
      const running = ports.revokeLease(sessionId).catch((error: unknown) => {
        console.warn('[AgentStore] Failed to revoke credential lease:', error);
      });
      reg.leaseRevokes.set(sessionId, running);
      try {
        await running;
      } finally {
        if (reg.leaseRevokes.get(sessionId) === running) reg.leaseRevokes.delete(sessionId);
      }
    },
    // Terminates a runtime session; "not found" means it is gone already.
    terminateInRuntime: async (sessionId: string, timeoutMs?: number) => {
      try {
        await deps.runtime.callAgentRuntime('provider_terminate', { sessionId }, timeoutMs === undefined ? undefined : { timeoutMs });
      } catch (error) {
        if (!/not found/i.test(messageOf(error))) console.warn('[AgentStore] Failed to terminate session:', error);
      }
    },
  };
  return ctx;
}

export type AgentContext = ReturnType<typeof createAgentContext>;

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}
