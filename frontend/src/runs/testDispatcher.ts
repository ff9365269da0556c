// Test kit for the runner: a run store holder, a scripted hosted chat, a fake agent store and an
// activity recorder.
import { createRunDispatcher, type DispatcherDeps } from './dispatcher';
import type { ActivityEvent, HostedPassEnd, HostedStreamRequest, LocalSessionView, LocalStartOptions } from './ports';
import type { SpendReport } from './spend';
import { fakeRunClient, type FakeRunClient } from './testRuns';
import type { RunSnapshot } from './types';

export function findingsReply(block: unknown, prose = 'Done.'): string {
  return `${prose}\n\n\`\`\`tavro-findings\n${JSON.stringify(block)}\n\`\`\``;
}

export const kGoodBlock = {
  findings: [{ claim: 'The cache leaks', evidence: [{ kind: 'file_range', locator: 'src/cache.ts:10-20', excerpt: 'map.set' }] }],
};

export interface LocalFake {
  starts: { folder: string; agentType: string; options: LocalStartOptions }[];
  sessions: Map<string, LocalSessionView & { inFlight: boolean }>;
  owned: Map<string, string>;
  terminated: string[];
  startResult: (agentType: string) => string | null;
  // What a prompt does to the session: by default the agent answers at once.
  onPrompt: (id: string, prompt: string) => void;
  spend: SpendReport | null;
}

export function harness(options: { client?: FakeRunClient; deps?: Partial<DispatcherDeps> } = {}) {
  const client = options.client ?? fakeRunClient();
  let attempts = 0;
  const startAttempt = client.startAttempt;
  // As the backend would: the task runs once its attempt starts, and the next reload shows it.
  client.startAttempt = async (...args) => {
    await startAttempt(...args);
    const live = holder.snapshot;
    if (live !== null) holder.snapshot = { ...live, tasks: live.tasks.map((t) => (t.id === args[1] ? { ...t, state: 'running' } : t)) };
    attempts += 1;
    return `att-${attempts}`;
  };
  const holder = { snapshot: null as RunSnapshot | null, activeRunId: null as string | null, launchPending: false };
  const listeners = new Set<() => void>();
  const set = (patch: Partial<typeof holder>) => {
    Object.assign(holder, patch);
    for (const listener of [...listeners]) listener();
  };
  const streams: HostedStreamRequest[] = [];
  const hostedScript = { reply: async (_request: HostedStreamRequest): Promise<HostedPassEnd> => ({ kind: 'complete', content: findingsReply(kGoodBlock) }) };
  const events: { id: string; event: ActivityEvent }[] = [];
  const created: unknown[] = [];
  const reports: [string, string][] = [];
  const policy = { hostedAllowed: true };
  const localFake: LocalFake = {
    starts: [],
    sessions: new Map(),
    owned: new Map(),
    terminated: [],
    startResult: () => 'local',
    onPrompt: (id) => {
      const s = localFake.sessions.get(id)!;
      s.messages.push({ role: 'assistant', content: findingsReply(kGoodBlock) });
      s.completedTurns += 1;
    },
    spend: null,
  };
  let ids = 0;
  const deps: DispatcherDeps = {
    store: {
      liveSnapshot: () => holder.snapshot,
      activeRunId: () => holder.activeRunId,
      launchPending: () => holder.launchPending,
      subscribe: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    },
    client,
    hosted: {
      defaultModel: () => 'vendor/default',
      catalog: async () => ['google/gemini-2.5-flash', 'openai/gpt-5.3'],
      stream: async (request) => {
        streams.push(request);
        return hostedScript.reply(request);
      },
      continuePass: async () => ({ kind: 'none' }),
      hostedAllowed: () => policy.hostedAllowed,
    },
    privateChat: {
      deploymentSelected: async () => false,
      enabledModels: async () => [],
      tools: async () => [],
      skillsText: async () => null,
      complete: async () => ({ content: '', toolCalls: [], billing: null }),
      executeTool: async () => ({ content: '', isError: false }),
      toolsetPublishers: () => null,
    },
    local: {
      start: async (folder, agentType, startOptions) => {
        localFake.starts.push({ folder, agentType, options: startOptions });
        const id = localFake.startResult(agentType);
        if (id === null) return null;
        const sessionId = startOptions.localSessionId;
        localFake.sessions.set(sessionId, { status: 'ready', error: null, messages: [], currentModel: null, prompting: false, completedTurns: 0, inFlight: false });
        return sessionId;
      },
      markRunOwned: (id, runId) => void localFake.owned.set(id, runId),
      releaseRunOwnership: (id) => void localFake.owned.delete(id),
      session: (id) => localFake.sessions.get(id) ?? null,
      turn: (id) => ({ inFlight: localFake.sessions.get(id)?.inFlight ?? false, error: null, folderAccess: null }),
      cliRepair: () => null,
      sendPrompt: async (id, prompt) => localFake.onPrompt(id, prompt),
      spendReport: () => localFake.spend,
      terminate: async (id) => {
        localFake.terminated.push(id);
        localFake.sessions.delete(id);
      },
    },
    activity: {
      create: async (session) => void created.push(session),
      update: async () => undefined,
      addEvent: async (id, event) => void events.push({ id, event }),
    },
    report: (kind, message) => void reports.push([kind, message]),
    projectRoot: () => null,
    uuid: () => `uuid-${++ids}`,
    now: () => 1_000,
    pollMs: 1,
    sleep: () => new Promise((resolve) => setTimeout(resolve, 0)),
    ...options.deps,
  };
  const dispatcher = createRunDispatcher(deps);
  return { client, holder, set, deps, dispatcher, streams, hostedScript, events, created, reports, policy, local: localFake };
}
