// The run store and the runner bound to the real bridge and to the chat, agent and runtime-session
// stores, made once per page by the shell's services.
import type { AgentStore } from '../agents/agentStore';
import { emit as bridgeEmit } from '../bridge/invoke';
import type { ChatArea } from '../chat/area';
import type { ContinueState, LoopEvent, ToolLoopDeps } from '../chat/toolLoop';
import { buildModelToolCatalog, type ToolCatalogSources } from '../chat/toolCatalog';
import { providerSort } from '../providers/catalog';
import type { PrivateModelsService } from '../providers/models';
import { policyOf } from '../providers/policy';
import { createRunClient, type RunInvoke, type RunListen } from './client';
import type { DispatcherDeps, RunDispatcher } from './dispatcher';
import type { HostedItem, HostedPassEnd, LocalAgentPort, PrivateChatPort } from './ports';
import { createRunStore, type RunStore } from './runStore';
import { costText, type SpendReport } from './spend';

export interface RunsArea {
  store: RunStore;
  dispatcher: RunDispatcher;
}

export interface RunsAreaDeps {
  invoke: RunInvoke;
  listen: RunListen;
  activeProfileId: () => string | null;
  onActiveProfileChange: (listener: () => void) => () => void;
  chat: ChatArea;
  agents: AgentStore;
  isSignedIn: () => boolean;
  // The organization's private-chat policy of the signed-in profile.
  privateChatPolicy: () => unknown;
  report: (kind: string, message: string) => void;
  // The window events the approval prompts are asked and answered with; the bridge's by default.
  emit?: (event: string, payload: unknown) => Promise<void>;
  // What a hosted turn's system prompt is built from; a source left out gives no section.
  sources?: HostedPromptSources;
}

// The gateway's, the skills', the code index's and the cloud memory's parts of a hosted turn's
// system prompt, each for the turn's owning profile.
export interface HostedPromptSources {
  gateway?: {
    isReady: (profileId: string | null) => boolean;
    isLoading: (profileId: string | null) => boolean;
    waitUntilReady: (timeoutMs: number, profileId: string | null) => Promise<unknown>;
    publisherSlugs: (profileId: string | null) => string[];
    cachedToolPublishers: (profileId: string | null) => string[];
  };
  // The thread's skills text for the folder the turn reads its skills from.
  skillsContent?: (projectRoot: string | null, conversationId: string | null) => Promise<string | null>;
  // The code index's block for the prompt, keyed by the folder the index was built for.
  codeContext?: (projectRoot: string | null, prompt: string) => Promise<string | null>;
  memory?: {
    excluded: (conversationId: string) => boolean;
    bootstrapPrompt: (profileId: string | null) => Promise<string | null>;
    recallPrompt: (query: string, options: { limit: number; deadlineMs: number; profileId: string | null }) => Promise<string | null>;
    learnFromError: (error: string, fix: string, profileId: string | null) => Promise<void>;
  };
}

// The approval prompts a hosted turn's tool calls can raise, with the event that answers each.
const kApprovalEvents: [request: string, response: string][] = [
  ['shell-command-approval-request', 'shell-command-approval-response'],
  ['gateway-tool-approval-request', 'gateway-tool-approval-response'],
  ['file-access-approval-request', 'file-access-approval-response'],
];

// The prompts open per conversation, so a stopped turn's can be answered as refused: at once, and
// for one raised by a tool call that was already under way when the turn stopped.
export function createTurnPrompts(listen: RunListen, emit: (event: string, payload: unknown) => Promise<void>) {
  const open = new Map<string, Map<string, string>>();
  const stopped = new Map<string, number>();
  let listening: Promise<unknown> | null = null;
  const refuse = (id: string, response: string) =>
    emit(response, { id, approved: false }).catch((error: unknown) => console.warn('[runs] Refusing an approval prompt failed:', error));
  const ensure = () => {
    listening ??= Promise.all(
      kApprovalEvents.flatMap(([request, response]) => [
        listen(request, ({ payload }) => {
          const p = payload as { approvalId?: unknown; threadId?: unknown } | null;
          if (typeof p?.approvalId !== 'string' || typeof p.threadId !== 'string') return;
          if (stopped.has(p.threadId)) void refuse(p.approvalId, response);
          else open.set(p.threadId, (open.get(p.threadId) ?? new Map<string, string>()).set(p.approvalId, response));
        }),
        listen(response, ({ payload }) => {
          const id = (payload as { id?: unknown } | null)?.id;
          for (const prompts of open.values()) if (typeof id === 'string') prompts.delete(id);
        }),
      ]),
    ).catch((error: unknown) => console.warn('[runs] Listening for approval prompts failed:', error));
    return listening;
  };
  return {
    // Follows one turn's conversation until the turn ends; its signal refuses the open prompts.
    async follow(conversationId: string, signal: AbortSignal): Promise<() => void> {
      await ensure();
      const onAbort = () => {
        stopped.set(conversationId, (stopped.get(conversationId) ?? 0) + 1);
        for (const [id, response] of open.get(conversationId) ?? []) void refuse(id, response);
        open.delete(conversationId);
      };
      if (signal.aborted) onAbort();
      else signal.addEventListener('abort', onAbort, { once: true });
      return () => {
        signal.removeEventListener('abort', onAbort);
        // A prompt raised late is still refused for a moment after the turn ended.
        if (signal.aborted)
          setTimeout(() => {
            const left = (stopped.get(conversationId) ?? 1) - 1;
            if (left > 0) stopped.set(conversationId, left);
            else stopped.delete(conversationId);
          }, 5_000);
        open.delete(conversationId);
      };
    },
  };
}

// The launch form's rule for the "tavro" type, which the hosted fallback follows too.
export function policyAllowsTavro(policy: unknown): boolean {
  if (typeof policy !== 'object' || policy === null) return true;
  const p = policy as Record<string, unknown>;
  return p.mode !== 'private_org_agent' && p.allow_tavro_agent !== false && p.disable_tavro_models !== true;
}

const kPairedRoles: Record<string, { planner: string; executor: string }> = {
  'claude-codex': { planner: 'claude-code', executor: 'codex' },
  'planner-runner': { planner: 'claude-code', executor: 'codex' },
};

// A "prompt-complete" meta as the runner's spend report: its usage, its cost and, for a paired
// agent, its spend per role.
export function spendReportOf(meta: Record<string, unknown> | null): SpendReport | null {
  if (meta === null) return null;
  const usage = spendRecordOf(meta.usage) ?? {};
  // The meta comes from a CLI's output through the runtime: a role is taken only as a record.
  const roleSpend = spendRecordOf(meta.role_spend);
  const planner = spendRecordOf(roleSpend?.planner);
  const executor = spendRecordOf(roleSpend?.executor);
  const roles = roleSpend === null ? null : { ...(planner !== null ? { planner } : {}), ...(executor !== null ? { executor } : {}) };
  return { input_tokens: usage.input_tokens, output_tokens: usage.output_tokens, cost_usd: meta.cost_usd, roles };
}

function spendRecordOf(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function localPort(agents: AgentStore): LocalAgentPort {
  // Each session's completed turns when this port last prompted it.
  const sentAt = new Map<string, number>();
  return {
    start: (folder, agentType, options) => {
      const roles = kPairedRoles[agentType];
      return agents.spawnSession(folder, agentType, {
        localSessionId: options.localSessionId,
        conversationTitle: options.conversationTitle,
        ownerProfileId: options.ownerProfileId,
        ...(options.initialPermissionMode ? { initialPermissionMode: options.initialPermissionMode } : {}),
        ...(options.initialModelId ? { initialModelId: options.initialModelId } : {}),
        ...(roles !== undefined
          ? {
              paired: {
                planner: { agentType: roles.planner, ...(options.paired?.plannerModel ? { model: options.paired.plannerModel } : {}) },
                executor: { agentType: roles.executor, ...(options.paired?.executorModel ? { model: options.paired.executorModel } : {}) },
              },
            }
          : {}),
      });
    },
    markRunOwned: (id, runId) => agents.markSessionRunOwned(id, runId),
    releaseRunOwnership: (id) => agents.releaseSessionRunOwnership(id),
    session: (id) => {
      const session = agents.getState().sessions[id];
      if (session === undefined) return null;
      const status = session.info.status ?? 'ready';
      return {
        status,
        error: session.error,
        messages: session.messages.map((m) => ({ role: m.type, content: m.content })),
        currentModel: session.currentModelId ?? null,
        prompting: status === 'prompting',
        completedTurns: session.completedTurns ?? 0,
      };
    },
    turn: (id) => {
      const session = agents.getState().sessions[id];
      const thread = agents.getThreadState(session?.conversationId ?? id);
      const recovery = thread.folderAccessRecovery ?? null;
      return {
        inFlight: thread.turnInFlight,
        error: thread.turnError === null ? null : { kind: thread.turnError.kind, message: thread.turnError.message },
        folderAccess:
          recovery === null
            ? null
            : { verificationFailed: recovery.kind === 'verification_failed', deniedLabels: recovery.kind === 'denied' ? recovery.folderLabels : null },
      };
    },
    cliRepair: () => {
      const action = agents.getState().cliUpdateActionRequired;
      return action === null ? null : { bareCommand: action.bareCommand, reason: action.reason };
    },
    sendPrompt: (id, prompt) => {
      sentAt.set(id, agents.getState().sessions[id]?.completedTurns ?? 0);
      return agents.sendPrompt(prompt, undefined, {}, id);
    },
    // Only a turn completed since this port's prompt counts: a resumed session's old meta, or
    // one a replay left, is no spend of this prompt.
    spendReport: (id) => {
      const session = agents.getState().sessions[id];
      const sent = sentAt.get(id);
      if (session === undefined || sent === undefined || (session.completedTurns ?? 0) <= sent) return null;
      sentAt.delete(id);
      return spendReportOf(session.lastPromptSpendMeta ?? null);
    },
    terminate: (id) => agents.terminateSession(id, { nextActiveSessionId: null }),
  };
}

// What a private turn reads of the chat area: the private-model client (the chat's own, so the
// picker and the missions share one catalog cache), the catalog's sources and the tool executor.
export interface PrivatePortParts {
  privateModels: Pick<PrivateModelsService, 'listAvailable' | 'sendPrivateChat'>;
  policy: () => unknown;
  toolSources: ToolCatalogSources;
  toolsetPublishers: () => string[] | null;
  executeTool: ChatArea['tools']['executor']['executeTool'];
  skillsContent?: (projectRoot: string | null, conversationId: string | null) => Promise<string | null>;
}

const aborted = (signal: AbortSignal) => {
  if (signal.aborted) throw signal.reason instanceof Error ? signal.reason : new Error('the turn was stopped');
};

export function privateChatPort(parts: PrivatePortParts): PrivateChatPort {
  return {
    deploymentSelected: async () => (policyOf(parts.policy())?.deployment_id ?? '').trim() !== '',
    enabledModels: async (profileId) => (await parts.privateModels.listAvailable(false, profileId)).map((m) => m.id.trim()).filter((id) => id !== ''),
    tools: async (model, profileId) => {
      const publishers = parts.toolsetPublishers();
      return buildModelToolCatalog(parts.toolSources, model, {
        includeProtectedFileTools: false,
        owningProfileId: profileId,
        ...(publishers !== null ? { toolsetPublishers: publishers } : {}),
      });
    },
    skillsText: async (root) => (parts.skillsContent ? parts.skillsContent(root, null) : null),
    complete: async (messages, model, tools, profileId, signal) => {
      aborted(signal);
      const answer = await parts.privateModels.sendPrivateChat({
        model,
        messages: messages.map((m) =>
          m.tool_calls
            ? { ...m, tool_calls: m.tool_calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } })) }
            : m,
        ),
        tools,
        owningProfileId: profileId,
      });
      // What was billed counts even when the turn stopped meanwhile; the dispatcher keeps it.
      return {
        content: answer.content,
        toolCalls: answer.toolCalls.map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })),
        billing: { cost: costText(answer.billing.cost), asset_symbol: answer.billing.asset_symbol, payment_source: answer.billing.payment_source },
      };
    },
    executeTool: async (call, options) => {
      aborted(options.signal);
      const result = await parts.executeTool(
        { id: call.id, type: 'function', function: { name: call.name, arguments: call.arguments } },
        options.sessionId,
        options.profileId,
        options.context,
      );
      return { content: result.content, isError: result.is_error === true };
    },
    toolsetPublishers: () => parts.toolsetPublishers(),
  };
}

// The reply a hosted turn's findings are read from: what the model wrote. The loop's final content
// is the chat's display form, which rewrites an unverified claim sentence in place, and a claim
// quoted inside the findings block would break its JSON.
export function hostedReplyText(event: Extract<LoopEvent, { type: 'complete' }>): string {
  return event.finalOutputValidation.displayText;
}

// What a hosted turn's loop reads of the chat area.
export interface HostedLoopParts {
  chat: Pick<ChatArea, 'vendor' | 'settings' | 'sources' | 'toolSources'> & { tools: { executor: Pick<ChatArea['tools']['executor'], 'executeTools'> } };
  activeProfileId: () => string | null;
  isSignedIn: () => boolean;
  sources: HostedPromptSources;
}

// One tool loop per turn, bound to the turn's signal: once it fires no request is sent and no
// tool call starts, and the request under way is cut off. Its system prompt reads the owning
// profile's gateway and memory, and the code index of the run's repository folder.
export function hostedLoopDeps(parts: HostedLoopParts, signal: AbortSignal, profileId: string | null, codeRoot: string | null): ToolLoopDeps {
  const { chat, sources } = parts;
  const { gateway, memory } = sources;
  return {
    ...chat.vendor,
    fetch: (url, init) => (signal.aborted ? Promise.reject(signal.reason) : chat.vendor.fetch(url, { ...init, signal })),
    activeProfileId: parts.activeProfileId,
    activeConversationId: () => null,
    signedIn: parts.isSignedIn,
    settings: {
      maxToolIterations: () => Number(chat.settings.get('chatMaxToolIterations')) || 0,
      memoryEnabled: () => memory !== undefined && chat.settings.get('memoryEnabled') === true,
    },
    activeToolsetPublishers: () => chat.sources()?.toolsets.active() ?? null,
    gateway: {
      isReady: () => gateway?.isReady(profileId) ?? true,
      isLoading: () => gateway?.isLoading(profileId) ?? false,
      waitUntilReady: async (timeoutMs) => {
        await gateway?.waitUntilReady(timeoutMs, profileId);
      },
      publisherSlugs: () => gateway?.publisherSlugs(profileId) ?? [],
      cachedToolPublishers: () => gateway?.cachedToolPublishers(profileId) ?? [],
    },
    toolSources: chat.toolSources,
    executeTools: (calls, conversationId, owner, context) =>
      signal.aborted ? Promise.reject(signal.reason) : chat.tools.executor.executeTools(calls, conversationId, owner, context),
    codeContext: async (prompt) => (sources.codeContext ? sources.codeContext(codeRoot, prompt) : null),
    skillsContent: async (conversationId) => (sources.skillsContent ? sources.skillsContent(codeRoot, conversationId) : null),
    // No store of the publishers' account links exists yet, so no account is named.
    connectedAccountsBlock: async () => null,
    memory: {
      excluded: (conversationId) => memory === undefined || (conversationId !== null && memory.excluded(conversationId)),
      bootstrapPrompt: async (owner) => (memory ? memory.bootstrapPrompt(owner ?? profileId) : null),
      recallPrompt: async (query, options) => (memory ? memory.recallPrompt(query, { ...options, profileId }) : null),
      captureErrorFix: async (error, reply) => memory?.learnFromError(error, reply, profileId),
      // A mission turn hands no memory source, so its replies are never captured.
      capture: async () => undefined,
    },
  };
}

export function createRunsArea(deps: RunsAreaDeps): RunsArea {
  const { chat } = deps;
  const client = createRunClient(deps.invoke, deps.listen, deps.activeProfileId);
  const store = createRunStore({ client, activeProfileId: deps.activeProfileId, onActiveProfileChange: deps.onActiveProfileChange });
  // The tool loop loads with the first hosted pass; its events start once it is in.
  const loopFor = async (signal: AbortSignal, profileId: string | null, codeRoot: string | null) => {
    const { createToolLoop } = await import('../chat/toolLoop');
    return createToolLoop(hostedLoopDeps({ chat, activeProfileId: deps.activeProfileId, isSignedIn: deps.isSignedIn, sources: deps.sources ?? {} }, signal, profileId, codeRoot));
  };
  async function* loopEvents(events: () => Promise<AsyncGenerator<LoopEvent, void>>): AsyncGenerator<LoopEvent, void> {
    yield* await events();
  }

  const prompts = createTurnPrompts(deps.listen, deps.emit ?? bridgeEmit);

  // One pass of the stream as the runner's items: streamed text is gathered into one response
  // event per step rather than one per chunk.
  const runPass = async (
    events: AsyncGenerator<LoopEvent, void>,
    onItem: (item: HostedItem) => void,
    signal: AbortSignal,
    conversationId: string | undefined,
  ): Promise<HostedPassEnd> => {
    const unfollow = conversationId === undefined ? () => undefined : await prompts.follow(conversationId, signal);
    try {
      return await passItems(events, onItem, signal);
    } finally {
      unfollow();
    }
  };
  const passItems = async (events: AsyncGenerator<LoopEvent, void>, onItem: (item: HostedItem) => void, signal: AbortSignal): Promise<HostedPassEnd> => {
    let text = '';
    const names = new Map<string, string>();
    const flushText = () => {
      if (text !== '') onItem({ type: 'content', text });
      text = '';
    };
    for await (const event of events) {
      // Leaving the loop here ends the generator before it asks for its next step.
      if (signal.aborted) return { kind: 'none' };
      if (event.type === 'content') text += event.content;
      else if (event.type === 'tool_calls') {
        flushText();
        for (const call of event.toolCalls) names.set(call.id, call.function.name);
        onItem({ type: 'tool_calls', calls: event.toolCalls.map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })) });
      } else if (event.type === 'tool_results') {
        onItem({
          type: 'tool_results',
          results: event.results.map((r) => ({ toolCallId: r.tool_call_id, name: names.get(r.tool_call_id) ?? '', content: r.content, isError: r.is_error === true })),
        });
      } else if (event.type === 'iteration_limit') {
        flushText();
        onItem({ type: 'iteration_limit', iterations: event.currentIteration });
        return { kind: 'iteration_limit', state: event.continueState };
      } else if (event.type === 'complete') {
        flushText();
        onItem({ type: 'complete' });
        return { kind: 'complete', content: hostedReplyText(event) };
      }
    }
    return { kind: 'none' };
  };

  const dispatcherDeps: DispatcherDeps = {
    store: {
      liveSnapshot: store.liveSnapshot,
      activeRunId: store.activeRunId,
      launchPending: store.launchPending,
      subscribe: (listener) => store.view.subscribe(listener),
    },
    client,
    hosted: {
      defaultModel: () => chat.chat.selectedModel() || null,
      catalog: async () => (await chat.tavroModels.load()).map((m) => m.id),
      stream: (request) =>
        runPass(
          loopEvents(async () =>
            (await loopFor(request.signal, request.profileId, request.codeRoot)).streamMessageWithTools(
            request.prompt,
            request.model,
            undefined,
            true,
            [],
            undefined,
            undefined,
            providerSort(chat.settings.get('chatRoutingPreference')),
            request.profileId,
            request.conversationId,
            { catalog: { includeProtectedFileTools: false }, ...(request.executionContext ? { executionContext: request.executionContext } : {}) },
            (billing) =>
              request.onBilling({
                cost: costText(billing.cost),
                asset_symbol: billing.asset_symbol,
                payment_source: billing.payment_source,
              }),
            ),
          ),
          request.onItem,
          request.signal,
          request.conversationId,
        ),
      continuePass: (state, maxIterations, onItem, signal) =>
        runPass(
          loopEvents(async () => (await loopFor(signal, (state as ContinueState).owningProfileId ?? null, null)).continueToolIteration(state as ContinueState, maxIterations)),
          onItem,
          signal,
          (state as ContinueState).toolConversationId,
        ),
      hostedAllowed: () => policyAllowsTavro(deps.privateChatPolicy()),
    },
    privateChat: privateChatPort({
      privateModels: chat.privateModels,
      policy: deps.privateChatPolicy,
      toolSources: chat.toolSources,
      toolsetPublishers: () => chat.sources()?.toolsets.active() ?? null,
      executeTool: chat.tools.executor.executeTool,
      ...(deps.sources?.skillsContent ? { skillsContent: deps.sources.skillsContent } : {}),
    }),
    local: localPort(deps.agents),
    activity: {
      create: async (session) => {
        await chat.sessions.createSession(session.title, session.environment, {
          id: session.id,
          profileId: session.profileId,
          threadId: session.threadId,
          projectRoot: session.projectRoot,
        });
      },
      update: async (id, patch) => {
        const ok = await chat.sessions.updateSession(id, {
          ...(patch.status !== undefined ? { status: patch.status as 'running' } : {}),
          ...(patch.context !== undefined ? { context: patch.context } : {}),
        });
        if (!ok) throw new Error('the activity session could not be updated');
      },
      addEvent: async (id, event) => {
        const stored = await chat.sessions.addEvent(id, event.type, event.title, {
          ...(event.content !== null ? { content: event.content } : {}),
          metadata: event.metadata,
          ...(event.status !== undefined ? { status: event.status } : {}),
        });
        if (stored === null) throw new Error(event.title);
      },
    },
    report: deps.report,
    projectRoot: () => chat.projectRoot.getState().rootPath,
  };
  return { store, dispatcher: lazyDispatcher(dispatcherDeps) };
}

// The runner loads the first time a profile's mission is worked: a start before it is in starts it
// once it is, unless a stop came meanwhile.
export function lazyDispatcher(deps: DispatcherDeps): RunDispatcher {
  let running: RunDispatcher | null = null;
  let loading: Promise<RunDispatcher> | null = null;
  let wanted = false;
  const load = () => {
    loading ??= import('./dispatcher').then(
      ({ createRunDispatcher }) => (running ??= createRunDispatcher(deps)),
      (error: unknown) => {
        loading = null;
        throw error;
      },
    );
    return loading;
  };
  return {
    start() {
      wanted = true;
      if (running !== null) {
        running.start();
        return;
      }
      load()
        .then((loaded) => {
          if (wanted) loaded.start();
        })
        .catch((error: unknown) => console.warn('[runs] The mission runner did not load:', error));
    },
    stop() {
      wanted = false;
      running?.stop();
    },
    inFlight: () => running?.inFlight() ?? [],
    runOwnedSessions: () => running?.runOwnedSessions() ?? new Map(),
    tick: () => running?.tick() ?? 0,
    idle: async () => {
      await loading?.catch(() => undefined);
      await running?.idle();
    },
  };
}

// The shell's part, while the main view is mounted: run events are heard, and every profile that
// becomes active has its latest mission loaded and worked; without a profile the runner stops.
export function mountRuns(
  area: RunsArea,
  profiles: { activeProfileId: () => string | null; onActiveProfileChange: (listener: () => void) => () => void },
): () => void {
  void area.store.ensureEventSubscription().catch((error: unknown) => console.warn('[runs] Subscribing to run events failed:', error));
  let generation = 0;
  const follow = () => {
    generation += 1;
    const mine = generation;
    if (profiles.activeProfileId() === null) {
      area.dispatcher.stop();
      return;
    }
    void area.store.hydrateLatest().then(() => {
      if (mine === generation && profiles.activeProfileId() !== null) area.dispatcher.start();
    });
  };
  const unsubscribe = profiles.onActiveProfileChange(follow);
  follow();
  return () => {
    generation += 1;
    unsubscribe();
    area.dispatcher.stop();
  };
}
