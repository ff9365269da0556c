// One chat turn through the backend orchestrator: routing, history, capabilities, the streamed
// events turned into chat messages, tool requests answered, and a watchdog for a silent model.
import { kEmployeeProvider } from './employeeProvider';
import type { PrivateChatPolicy } from '../providers/policy';
import { buildUserCapabilities, type CapabilityInputs } from './capabilities';
import type { ChatBridge } from '../conversations/commands';
import type { ConversationStore } from '../conversations/conversationStore';
import { buildOrchestratorHistory, limitHistory, type HistoryEntry } from './history';
import { recentPromptImages, type ChatMessage, type ImageAttachment, type MessageMemory } from '../conversations/messages';
import {
  kOrchestratorEvent,
  kTransitionEvent,
  readOrchestratorEvent,
  readTransitionEvent,
  type OrchestratorEvent,
  type WorkerEvent,
} from './orchestrationEvents';
import { collectMessageEvidence, finalizeReplyClaims } from './replyClaims';
import type { ToolRequestPayload, ToolRequestRunner } from './toolRequests';
import type { CaptureToolResult } from './toolResults';
import { createProgressWatchdog, systemIntervalClock, type IntervalClock, type ProgressWatchdog } from './watchdog';

export const kToolRequestEvent = 'orchestrator://tool-request';
export { kEmployeeProvider };
const kDsmlMarker = '｜DSML｜';

interface TurnRecord {
  messageId: string;
  startTime: number;
  provider: string;
  modelId: string;
  prompt?: string;
  memory?: MessageMemory;
}

interface LastRequest {
  prompt: string;
  images?: ImageAttachment[];
  userMessageId?: string;
}

export interface MemoryContext {
  bootstrapPrompt?: string;
  recallPrompt?: string;
  usage?: MessageMemory;
}

export interface MemoryCaptureOptions {
  conversationId: string;
  model: string;
  userQuery: string | undefined;
  sessionId: string;
  projectContext: string | null;
  sourceExternalId: string;
  sourceUri: string;
  // The conversation's owning profile, whose memory the answer goes to.
  profileId: string | null;
}

export interface OrchestrationClientDeps {
  bridge: Pick<ChatBridge, 'invoke' | 'listen'>;
  // The History Limit: how many of the conversation's newest history entries a request sends.
  maxHistoryMessages?: () => number;
  store: ConversationStore;
  toolRequests: ToolRequestRunner;
  capture: CaptureToolResult;
  activeProfileId: () => string | null;
  fileTreeRoot: () => string | null;
  providers: {
    activeProvider: () => string;
    activeModel: () => string;
    setActiveModel: (model: string) => void;
    setModelList: (provider: string, modelIds: string[]) => void;
  };
  chat: {
    compactedSummary: (conversationId: string) => string | null;
    activeConversationId: () => string | null;
    setModel: (model: string) => void;
  };
  noteThreadActivity: (conversationId: string) => void;
  // A turn the gateway refused for payment (HTTP 402) tells the wallet the balance it gave.
  updateBalance?: (availableBalanceAtomic: string) => void;
  privacy: { isPrivileged: (id: string) => boolean; isMemoryExcluded: (id: string) => boolean };
  // The refusal text when Privacy Mode does not allow the provider, else null.
  privacyRefusal: (conversationId: string, provider: string) => string | null;
  memory: {
    available: () => boolean;
    // Recall and bootstrap from the memory of `profileId`, the conversation's owning profile.
    context: (conversationId: string, prompt: string, profileId: string | null) => Promise<MemoryContext>;
    // The captured memories of a reply, or null when capture kept none.
    capture: (text: string, options: MemoryCaptureOptions) => Promise<Pick<MessageMemory, 'captured' | 'captureStatus'> | null>;
  };
  // The owner's private-chat policy; `ownerIsActive` picks the signed-in copy over a fresh fetch.
  loadPolicy: (owner: string | null, ownerIsActive: boolean) => Promise<PrivateChatPolicy | null>;
  // Why the owner's policy refuses this turn's provider, once that policy is in; null lets it run.
  policyRefusal?: (conversationId: string, provider: string, policy: PrivateChatPolicy | null) => string | null;
  publicTavroModelsAllowed: (policy: PrivateChatPolicy | null) => boolean;
  refreshTavroCatalog: () => Promise<string[]>;
  connectedAccountsBlock: (conversationId: string, owner: string | null) => Promise<string | null>;
  capabilityInputs: (args: {
    conversationId: string;
    provider: string;
    model: string;
    owner: string | null;
    projectRoot: string | null;
    policy: PrivateChatPolicy | null;
  }) => Promise<CapabilityInputs>;
  // The employee service's path (its own turn, uploads and follow-ups).
  employeeTurn: (conversationId: string, request: LastRequest) => Promise<void>;
  // Without a running turn record, the uploads and submissions in progress are aborted first.
  cancelEmployee: (conversationId: string, hasTurn: boolean) => Promise<void>;
  clock?: IntervalClock;
  newId?: () => string;
  log?: (message: string, ...details: unknown[]) => void;
  watchdog?: { stallThresholdMs?: number; noProgressTimeoutMs?: number; tickMs?: number };
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// Drops the tool-call markup lines some models leak into their text.
export function stripToolMarkup(text: string): string {
  const kept: string[] = [];
  for (const line of text.split('\n')) {
    if (line.includes(kDsmlMarker)) continue;
    const blank = line.trim() === '';
    if (blank && (kept.length === 0 || (kept[kept.length - 1] ?? '').trim() === '')) continue;
    kept.push(line);
  }
  return kept.join('\n').trim();
}

const kRunningStatus = /^(running|pending|in_progress)$/i;

export function createOrchestrationClient(deps: OrchestrationClientDeps) {
  const { store, bridge } = deps;
  const clock = deps.clock ?? systemIntervalClock;
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.warn(message, ...details));
  const turns = new Map<string, TurnRecord>();
  const lastRequests = new Map<string, LastRequest>();

  const add = (conversationId: string, message: ChatMessage) => {
    store.addMessage(message, conversationId);
    void store.persistMessage(message, conversationId);
  };

  const showError = (conversationId: string, text: string, cost?: number, workerType = 'orchestrator') => {
    const turn = turns.get(conversationId);
    if (turn === undefined) {
      store.setError(text);
      return;
    }
    store.setRLMProcessing(false, conversationId);
    store.finalizeStreaming(conversationId);
    const existing = store.getMessagesFor(conversationId).find((m) => m.id === turn.messageId);
    const keptCost = cost ?? existing?.cost;
    const message: ChatMessage = {
      id: turn.messageId,
      type: 'assistant',
      role: 'assistant',
      content: '',
      timestamp: clock.now(),
      status: 'error',
      error: text,
      workerType,
      ...(keptCost !== undefined ? { cost: keptCost } : {}),
    };
    // Error rows live in memory only.
    if (existing) store.updateMessage(turn.messageId, { ...message }, conversationId);
    else store.addMessage(message, conversationId);
  };

  // The text streamed so far becomes a message of its own, and the turn goes on under a new id.
  const flush = (conversationId: string) => {
    const turn = turns.get(conversationId);
    if (turn === undefined) return;
    const content = store.getStreamingContentFor(conversationId);
    const thinking = store.getStreamingThinkingFor(conversationId);
    if (content === '' && thinking === '') return;
    add(conversationId, {
      id: turn.messageId,
      type: 'assistant',
      role: 'assistant',
      content,
      timestamp: clock.now(),
      status: 'complete',
      workerType: 'orchestrator',
      provider: turn.provider,
      modelId: turn.modelId,
      ...(thinking !== '' ? { thinking } : {}),
    });
    store.finalizeStreaming(conversationId);
    turns.set(conversationId, { messageId: newId(), startTime: clock.now(), provider: turn.provider, modelId: turn.modelId });
  };

  const complete = (conversationId: string, subtaskId: string | undefined, event: Extract<WorkerEvent, { type: 'complete' }>) => {
    const turn = turns.get(conversationId);
    if (turn === undefined) return;
    const duration = clock.now() - turn.startTime;
    console.debug(
      `[orchestrator] complete — duration=${duration}ms, cost=${event.cost === undefined ? 'none' : `$${event.cost}`}`,
    );
    const segment =
      subtaskId === undefined ? undefined : store.getStreamingSegmentsFor(conversationId).find((s) => s.key === subtaskId);
    const streamed = subtaskId === undefined ? store.getStreamingContentFor(conversationId) : (segment?.content ?? '');
    const streamedThinking =
      subtaskId === undefined ? store.getStreamingThinkingFor(conversationId) : (segment?.thinking ?? '');
    const text = stripToolMarkup(streamed !== '' ? streamed : event.final_content);
    const validation = finalizeReplyClaims({
      finalText: text,
      evidence: collectMessageEvidence(store.getMessagesFor(conversationId)),
    });
    const thinking = streamedThinking !== '' ? streamedThinking : (event.thinking ?? '');
    let rlmSteps: unknown[] | undefined;
    if (event.rlm_steps !== undefined && event.rlm_steps !== null) {
      try {
        rlmSteps = JSON.parse(event.rlm_steps) as unknown[];
      } catch {
        log('[orchestrator] Failed to parse rlm_steps JSON');
      }
    }
    store.setRLMProcessing(false, conversationId);
    if (subtaskId !== undefined) store.clearStreamingSegment(conversationId, subtaskId);
    else store.finalizeStreaming(conversationId);
    const id = subtaskId === undefined ? turn.messageId : `${turn.messageId}:${subtaskId}`;
    add(conversationId, {
      id,
      type: 'assistant',
      role: 'assistant',
      content: validation.safeDisplayText,
      timestamp: clock.now(),
      status: 'complete',
      workerType: 'orchestrator',
      provider: turn.provider,
      modelId: turn.modelId,
      duration,
      ...(event.cost !== undefined ? { cost: event.cost } : {}),
      ...(thinking !== '' ? { thinking } : {}),
      finalOutputValidation: validation,
      ...(turn.memory ? { memory: turn.memory } : {}),
      ...(rlmSteps ? { rlmSteps } : {}),
    });
    if (validation.canStoreMemory) void captureMemory(conversationId, id, text, turn);
  };

  const captureMemory = async (conversationId: string, messageId: string, text: string, turn: TurnRecord) => {
    try {
      const record = await deps.memory.capture(text, {
        conversationId,
        model: turn.modelId || deps.providers.activeModel() || 'unknown',
        userQuery: turn.prompt,
        sessionId: conversationId,
        projectContext: deps.fileTreeRoot(),
        sourceExternalId: `desktop:orchestrator:${messageId}`,
        sourceUri: `tavro://desktop/conversations/${conversationId}`,
        profileId: store.profileIdOwning(conversationId) ?? deps.activeProfileId(),
      });
      if (record === null) return;
      const message = store.getMessagesFor(conversationId).find((m) => m.id === messageId);
      if (message === undefined) return;
      // The record as the message holds it now: a change made in its memory panel while the capture
      // ran is kept.
      const memory: MessageMemory = { ...(message.memory ?? { used: turn.memory?.used ?? [] }), ...record };
      store.updateMessage(messageId, { memory }, conversationId);
      void store.persistMessage({ ...message, memory }, conversationId);
    } catch (error) {
      log('[orchestrator] Failed to process memory:', error);
    }
  };

  const reroute = (conversationId: string, event: Extract<WorkerEvent, { type: 'reroute' }>) => {
    flush(conversationId);
    const conversation = store.findConversation(conversationId);
    const provider = conversation?.selectedProvider || deps.providers.activeProvider();
    turns.set(conversationId, { messageId: newId(), startTime: clock.now(), provider, modelId: event.to_model });
    const model = conversation?.selectedModel || deps.providers.activeModel();
    if (model !== 'auto') {
      if (deps.chat.activeConversationId() === conversationId) {
        deps.providers.setActiveModel(event.to_model);
        deps.chat.setModel(event.to_model);
      }
      void store.updateConversationSelection(conversationId, event.to_model, provider);
    }
    add(conversationId, {
      id: newId(),
      type: 'reroute',
      role: 'system',
      content: event.reason,
      timestamp: clock.now(),
      status: 'complete',
      workerType: 'orchestrator',
      modelId: event.to_model,
      error: event.from_model,
    });
  };

  const toolResult = (conversationId: string, event: Extract<WorkerEvent, { type: 'tool_result' }>) => {
    const calls = store
      .getMessagesFor(conversationId)
      .filter((m) => m.type === 'tool_call' && (m.toolCallId ?? m.toolCall?.toolCallId) === event.tool_call_id);
    const running = [...calls].reverse().find((m) => kRunningStatus.test(m.toolCall?.status ?? ''));
    const target = running ?? calls[0];
    if (target?.toolCall) {
      const { partialResult: _partial, ...call } = target.toolCall;
      const updated: ChatMessage = {
        ...target,
        status: 'complete',
        toolCall: { ...call, status: event.is_error ? 'error' : 'completed', result: event.content, isError: event.is_error },
      };
      store.updateMessage(target.id, updated, conversationId);
      void store.persistMessage(updated, conversationId);
    }
    add(conversationId, {
      id: newId(),
      type: 'tool_result',
      role: 'assistant',
      content: event.content,
      timestamp: clock.now(),
      status: 'complete',
      workerType: 'orchestrator',
      toolCallId: event.tool_call_id,
      toolCall: {
        toolCallId: event.tool_call_id,
        title: '',
        kind: '',
        status: event.is_error ? 'error' : 'completed',
        isError: event.is_error,
        result: event.content,
      },
    });
  };

  const handleEvent = (conversationId: string, payload: OrchestratorEvent) => {
    const event = payload.worker_event;
    const subtask = payload.subtask_id;
    switch (event.type) {
      case 'content':
        store.appendStreamingContent(event.text, conversationId, subtask);
        return;
      case 'thinking':
        store.appendStreamingThinking(event.text, conversationId, subtask);
        return;
      case 'tool_call': {
        flush(conversationId);
        let parameters: Record<string, unknown> | undefined;
        try {
          parameters = JSON.parse(event.arguments) as Record<string, unknown>;
        } catch (error) {
          log(`[orchestrator] Failed to parse tool arguments for ${event.name}:`, error);
        }
        add(conversationId, {
          id: newId(),
          type: 'tool_call',
          role: 'assistant',
          content: event.title || event.name,
          timestamp: clock.now(),
          status: 'streaming',
          workerType: 'orchestrator',
          toolCallId: event.tool_call_id,
          toolCall: {
            toolCallId: event.tool_call_id,
            title: event.title,
            kind: '',
            status: 'running',
            name: event.name,
            arguments: event.arguments,
            ...(parameters !== undefined ? { parameters } : {}),
          },
        });
        return;
      }
      case 'tool_result':
        toolResult(conversationId, event);
        return;
      case 'diff':
        add(conversationId, {
          id: newId(),
          type: 'diff',
          role: 'assistant',
          content: `File changed: ${event.path}`,
          timestamp: clock.now(),
          status: 'complete',
          workerType: 'orchestrator',
          ...(event.tool_call_id !== null ? { toolCallId: event.tool_call_id } : {}),
          diff: { path: event.path, oldText: event.old_text, newText: event.new_text },
        });
        return;
      case 'complete':
        complete(conversationId, subtask, event);
        return;
      case 'error':
        showError(conversationId, event.message);
        return;
      case 'failure':
        if (event.available_balance_atomic !== undefined) deps.updateBalance?.(event.available_balance_atomic);
        showError(conversationId, event.message, event.cost);
        return;
      case 'reroute':
        reroute(conversationId, event);
        return;
      case 'rlm_start':
        store.setRLMProcessing(true, conversationId);
        return;
      default:
        return;
    }
  };

  const pruneLastRequests = () => {
    for (const id of [...lastRequests.keys()]) {
      const conversation = store.findConversation(id);
      if (conversation === null || conversation.isArchived) lastRequests.delete(id);
    }
  };

  // Leading system messages, outermost first: accounts, recalled memories, memory bootstrap, summary.
  // The turn's own user message stays out: the worker sends the prompt after the history, so it
  // would reach the model twice (and a skill turn would send "/slug" beside its block).
  const prepareHistory = async (conversationId: string, prompt: string, privacyMode: boolean, userMessageId: string | undefined, owner: string | null) => {
    const earlier = store.getMessagesFor(conversationId).filter((message) => userMessageId === undefined || message.id !== userMessageId);
    const history: HistoryEntry[] = limitHistory(
      await buildOrchestratorHistory(deps.capture, earlier, conversationId),
      deps.maxHistoryMessages?.() ?? 0,
    );
    const summary = deps.chat.compactedSummary(conversationId);
    if (summary) {
      history.unshift({ role: 'system', content: `Here is a summary of the earlier part of this conversation:\n\n${summary}` });
    }
    let memory: MessageMemory | undefined;
    if (!privacyMode && !deps.privacy.isMemoryExcluded(conversationId) && deps.memory.available()) {
      try {
        const context = await deps.memory.context(conversationId, prompt, owner);
        if (context.bootstrapPrompt) history.unshift({ role: 'system', content: context.bootstrapPrompt });
        if (context.recallPrompt) history.unshift({ role: 'system', content: context.recallPrompt });
        memory = context.usage;
      } catch (error) {
        log('[orchestrator] Failed to retrieve memory context:', error);
      }
    }
    return { history, memory };
  };

  const runTurn = async (conversationId: string, prompt: string, images?: ImageAttachment[], userMessageId?: string) => {
    const conversation = store.findConversation(conversationId);
    const activeProfile = deps.activeProfileId();
    const owner = store.profileIdOwning(conversationId) ?? activeProfile;
    const ownerIsActive = owner === activeProfile;
    const projectRoot = conversation?.projectRoot ?? (ownerIsActive ? deps.fileTreeRoot() : null);
    const privacyMode = conversation?.privileged === true || deps.privacy.isPrivileged(conversationId);
    const employee = conversation?.employeeId != null;
    const provider = employee ? kEmployeeProvider : conversation?.selectedProvider || deps.providers.activeProvider();

    const refusal = deps.privacyRefusal(conversationId, provider);
    if (refusal !== null) {
      store.setError(refusal);
      return;
    }

    store.setLoading(true, conversationId);
    try {
      deps.noteThreadActivity(conversationId);
      pruneLastRequests();
      const request: LastRequest = { prompt, ...(images ? { images } : {}), ...(userMessageId ? { userMessageId } : {}) };
      lastRequests.set(conversationId, request);
      await store.ensureMessagesLoaded(conversationId);

      if (employee) {
        await deps.employeeTurn(conversationId, request);
        return;
      }

      // The owner's policy first: a turn it refuses asks nothing of the owner's memory.
      const model = conversation?.selectedModel || deps.providers.activeModel();
      let policy: PrivateChatPolicy | null;
      try {
        policy = await deps.loadPolicy(owner, ownerIsActive);
      } catch (error) {
        store.setError(`Could not verify the owning organization's model policy: ${errorText(error)}`);
        return;
      }
      const refused = deps.policyRefusal?.(conversationId, provider, policy) ?? null;
      if (refused !== null) {
        store.setError(refused);
        return;
      }
      const { history, memory } = await prepareHistory(conversationId, prompt, privacyMode, userMessageId, owner);
      if (provider === 'tavro' && model === 'auto' && deps.publicTavroModelsAllowed(policy)) {
        try {
          deps.providers.setModelList(provider, await deps.refreshTavroCatalog());
        } catch {
          store.setError('Tavro Models could not load its current model catalog. Please retry.');
          return;
        }
      }
      const accounts = await deps.connectedAccountsBlock(conversationId, owner);
      if (accounts) history.unshift({ role: 'system', content: accounts });
      const capabilities = buildUserCapabilities(
        await deps.capabilityInputs({ conversationId, provider, model, owner, projectRoot, policy }),
      );

      await runOrchestration(conversationId, {
        prompt,
        history,
        capabilities,
        images: images?.length ? images : recentPromptImages(store.getMessagesFor(conversationId)),
        record: { messageId: newId(), startTime: clock.now(), provider, modelId: model, prompt, ...(memory ? { memory } : {}) },
      });
    } finally {
      store.setLoading(false, conversationId);
    }
  };

  const runOrchestration = async (
    conversationId: string,
    turn: { prompt: string; history: HistoryEntry[]; capabilities: unknown; images: ImageAttachment[]; record: TurnRecord },
  ) => {
    const firstMessageId = turn.record.messageId;
    turns.set(conversationId, turn.record);
    const watchdog: ProgressWatchdog = createProgressWatchdog({
      conversationId,
      ...deps.watchdog,
      clock,
      onStallChange: (stalled) => store.setStreamingStalled(stalled, conversationId),
      onTimeout: async () => {
        try {
          await bridge.invoke('cancel_orchestration', { conversationId });
        } catch (error) {
          log('[orchestrator] Watchdog cancel failed:', error);
        }
      },
    });
    const unlisten: (() => void)[] = [];
    try {
      const forThis = (read: (value: unknown) => { conversation_id: string }, handle: (payload: never) => void) =>
        bridge.listen(read === readTransitionEvent ? kTransitionEvent : kOrchestratorEvent, ({ payload }) => {
          let event;
          try {
            event = read(payload);
          } catch (error) {
            log('[orchestrator] Unreadable event:', error);
            return;
          }
          if (event.conversation_id !== conversationId) return;
          watchdog.markProgress();
          handle(event as never);
        });
      unlisten.push(
        await forThis(readTransitionEvent, (event: ReturnType<typeof readTransitionEvent>) =>
          add(conversationId, {
            id: newId(),
            type: 'transition',
            role: 'system',
            content: event.task_description,
            timestamp: clock.now(),
            status: 'complete',
            workerType: 'orchestrator',
            modelId: event.model_name,
          }),
        ),
      );
      unlisten.push(await forThis(readOrchestratorEvent, (event: OrchestratorEvent) => handleEvent(conversationId, event)));
      unlisten.push(
        await bridge.listen(kToolRequestEvent, ({ payload }) => {
          void deps.toolRequests.handle(payload as ToolRequestPayload, watchdog);
        }),
      );
      const images = turn.images.map((image) => ({ name: image.name, mime_type: image.mimeType, base64: image.base64 }));
      const answer = bridge.invoke('orchestrate', {
        conversationId,
        assistantMessageId: firstMessageId,
        prompt: turn.prompt,
        history: turn.history,
        capabilities: turn.capabilities,
        images,
      });
      try {
        await Promise.race([answer, watchdog.waitForTimeout()]);
      } catch (error) {
        const first = store.getMessagesFor(conversationId).find((m) => m.id === firstMessageId);
        const answered = first?.status === 'complete' && (first.content !== '' || (first.thinking ?? '') !== '');
        if (!(watchdog.timedOut() && answered)) showError(conversationId, errorText(error));
      }
    } finally {
      watchdog.stop();
      for (const stop of unlisten) stop();
      store.setRLMProcessing(false, conversationId);
      store.finalizeStreaming(conversationId);
      turns.delete(conversationId);
    }
  };

  const api = {
    sendOrchestratedTurn: async (conversationId: string, prompt: string, images?: ImageAttachment[], userMessageId?: string) => {
      try {
        await runTurn(conversationId, prompt, images, userMessageId);
      } catch (error) {
        showError(conversationId, errorText(error));
      }
    },
    stopConversationTurn: async (conversationId: string) => {
      const conversation = store.findConversation(conversationId);
      if (conversation?.employeeId != null) {
        try {
          await deps.cancelEmployee(conversationId, turns.has(conversationId));
        } catch (error) {
          log('[orchestrator] Employee cancel failed:', error);
        }
        return;
      }
      try {
        await bridge.invoke('cancel_orchestration', { conversationId });
      } catch (error) {
        log('[orchestrator] Cancel failed:', error);
      }
    },
    retryLastTurn: async (conversationId: string) => {
      const last = lastRequests.get(conversationId);
      if (last === undefined) {
        console.info('[orchestrator] No previous orchestration to retry');
        return;
      }
      await api.sendOrchestratedTurn(conversationId, last.prompt, last.images, last.userMessageId);
    },
    hasTurn: (conversationId: string) => turns.has(conversationId),
  };
  return api;
}

export type OrchestrationClient = ReturnType<typeof createOrchestrationClient>;
