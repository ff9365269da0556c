// Compaction of a chat conversation. It works on the conversation store's list of the active
// conversation, the list the screen shows and the turn sends, and keeps the summary record per
// conversation in the chat-level store, stored with the conversation's messages. A compacted list
// is replaced in memory only: saving a pruned message would overwrite its stored text with the
// shortened one, and the stored summary names the messages a reload leaves out.
import {
  buildLineage,
  buildSummaryPrompt,
  contextWindowFor,
  createCompactionCooldown,
  estimateTextTokens,
  estimateValueTokens,
  kCompactionCooldownMs,
  kImagePartTokens,
  localFallbackSummary,
  planCut,
  pruneMessages,
  pruneTail,
  summarizeWithFallbacks,
  type CompactionCooldown,
  type CompactionMessage,
  type SummaryLineage,
} from './compaction';
import type { ChatMessage } from './messages';

export const kSummaryPreamble = 'Here is a summary of the earlier part of this conversation:';
export const kCompactionPausedText = 'Compaction paused — the summarizer is unavailable. Your conversation is intact.';
export const kCompactionFailedText = 'Failed to compact conversation';

// Stands in for the chat's system prompt when an estimate has none to count.
export const kDefaultSystemPromptEstimateText =
  'You are a helpful coding assistant running inside Tavro Desktop with access to tools for reading and writing files, running commands, fetching web pages and calling Tavro MCP publishers. Use tools proactively when they can help, chain tool calls when one result leads to the next, and never claim a tool is unavailable without checking the tool list. Tavro is the vendor platform behind this application: VezarEvezu are its billing credits, Publishers are outside data services, Skills are installable prompt-based capabilities, the Gateway API gives access to AI models and MCP servers integrate tools. You are the model the user selected in the model picker. Be concise and lead with the answer, avoid filler openings and emojis, and push back honestly on bad ideas. Code the user selects is the focus of the request.';

export interface PreCompactionMessage {
  id: string;
  type: 'user' | 'assistant';
  content: string;
  timestamp: number;
}

export interface CompactedSummary {
  content: string;
  originalMessageCount: number;
  compactedAt: number;
  preCompactionMessages: PreCompactionMessage[];
  lineage: SummaryLineage;
}

export interface SkillForEstimate {
  slug: string;
  name: string;
  description?: string | null;
  tags?: string[] | null;
  path?: string | null;
}

export interface ChatContextEstimateInput {
  messages: { content: string; imageCount?: number }[];
  systemPrompt?: string | null;
  toolSchemas: unknown[];
  skills: SkillForEstimate[];
  summary?: string | null;
  memoryEnabled: boolean;
  signedIn: boolean;
  projectRoot?: string | null;
}

export interface ChatContextEstimate {
  totalTokens: number;
  messageTokens: number;
  systemPromptTokens: number;
  toolSchemaTokens: number;
  skillTokens: number;
  compactedSummaryTokens: number;
  dynamicContextReserveTokens: number;
}

export function estimateChatContext(input: ChatContextEstimateInput): ChatContextEstimate {
  const messageTokens = input.messages.reduce(
    (total, m) => total + estimateTextTokens(m.content) + (m.imageCount ?? 0) * kImagePartTokens,
    0,
  );
  const systemPromptTokens = estimateTextTokens(input.systemPrompt || kDefaultSystemPromptEstimateText);
  const toolSchemaTokens = estimateValueTokens(input.toolSchemas);
  const skillTokens = estimateValueTokens(
    input.skills.map((s) => ({
      slug: s.slug,
      name: s.name,
      description: s.description ?? '',
      tags: s.tags ?? [],
      path: s.path ?? '',
    })),
  );
  const compactedSummaryTokens = input.summary ? estimateTextTokens(`${kSummaryPreamble}\n\n${input.summary}`) : 0;
  const dynamicContextReserveTokens = Math.max(
    0,
    (input.memoryEnabled && input.signedIn ? 2_048 : 0) + (input.projectRoot ? 2_048 : 0),
  );
  return {
    totalTokens:
      messageTokens + systemPromptTokens + toolSchemaTokens + skillTokens + compactedSummaryTokens + dynamicContextReserveTokens,
    messageTokens,
    systemPromptTokens,
    toolSchemaTokens,
    skillTokens,
    compactedSummaryTokens,
    dynamicContextReserveTokens,
  };
}

const kAuthErrorMarkers = [
  'authentication_error',
  'failed to authenticate',
  'oauth token has expired',
  'token expired',
  'token has expired',
  'token is expired',
  'session expired',
  'session has expired',
  'session is expired',
  'no refresh token',
  'no access token',
  'invalid api key',
  'please run /login',
  'token_invalidated',
  'token has been invalidated',
];

export function isSummarizerAuthError(error: unknown): boolean {
  const text = (error instanceof Error ? error.message : String(error)).slice(0, 500).toLowerCase();
  return kAuthErrorMarkers.some((marker) => text.includes(marker));
}

export interface SummaryRequest {
  prompt: string;
  model: string;
  provider: string;
  providerSort: 'price' | undefined;
}

export interface ChatCompactionDeps {
  conversations: {
    activeConversationId: () => string | null;
    getMessagesFor: (id: string) => ChatMessage[];
    // Replaces the list in memory, without saving.
    setMessages: (id: string, list: ChatMessage[]) => void;
    // Stores the summary with the conversation, naming the messages it now stands for.
    saveCompactedSummary?: (id: string, summary: CompactedSummary | null, newlyCompacted: readonly string[]) => Promise<void>;
    getLoadingFor: (id: string | null) => boolean;
    findConversation: (
      id: string,
    ) => { selectedModel: string; selectedProvider: string | null; routingPreference: string | null; projectRoot: string | null } | null;
  };
  chat: {
    selectedModel: () => string;
    compactedSummaryRecord: (id: string) => CompactedSummary | null;
    setCompactedSummary: (id: string, record: CompactedSummary | null) => void;
    isCompacting: () => boolean;
    setCompacting: (flag: boolean) => void;
    setError: (error: string | null) => void;
  };
  // The provider a summary request goes to for this conversation.
  providerFor: (selectedProvider: string | null) => string;
  providerSort: (routingPreference: string | null) => 'price' | undefined;
  sendSummaryRequest: (request: SummaryRequest) => Promise<string>;
  refreshAuth: () => Promise<boolean>;
  estimateInputs: (conversationId: string) => Omit<ChatContextEstimateInput, 'messages' | 'summary'>;
  cooldown?: CompactionCooldown;
  // The toolkit's summarizer unless a test replaces it.
  summarize?: typeof summarizeWithFallbacks;
  now?: () => number;
  log?: (message: string, error?: unknown) => void;
}

function compactionRole(message: ChatMessage): CompactionMessage['role'] {
  return message.role === 'user' || message.role === 'assistant' || message.role === 'system' ? message.role : 'other';
}

const toCompactionMessage = (message: ChatMessage): CompactionMessage => ({
  id: message.id,
  role: compactionRole(message),
  content: message.content,
  imageParts: message.images?.length ?? 0,
  groupId: null,
});

export function createChatCompaction(deps: ChatCompactionDeps) {
  const cooldown = deps.cooldown ?? createCompactionCooldown();
  const now = deps.now ?? Date.now;
  const summarize = deps.summarize ?? summarizeWithFallbacks;
  const log = deps.log ?? ((message: string, error?: unknown) => (error === undefined ? console.info(message) : console.warn(message, error)));
  const active = () => deps.conversations.activeConversationId();
  // A failed save leaves the summary in memory: the reload then shows the whole history again.
  const store = async (id: string, summary: CompactedSummary | null, compacted: readonly string[]) => {
    try {
      await deps.conversations.saveCompactedSummary?.(id, summary, compacted);
    } catch (error) {
      log('[chatStore] Failed to store the compaction summary:', error);
    }
  };

  const estimate = (): ChatContextEstimate | null => {
    const id = active();
    if (id === null) return null;
    return estimateChatContext({
      ...deps.estimateInputs(id),
      messages: deps.conversations.getMessagesFor(id).map((m) => ({ content: m.content, imageCount: m.images?.length ?? 0 })),
      summary: deps.chat.compactedSummaryRecord(id)?.content ?? null,
    });
  };
  const estimatedTokens = () => estimate()?.totalTokens ?? 0;
  const contextLimit = () => contextWindowFor(deps.chat.selectedModel());
  const contextUsagePercent = () => {
    const limit = contextLimit();
    return limit <= 0 ? 0 : Math.min(100, Math.round((estimatedTokens() / limit) * 100));
  };
  const shouldCompact = (thresholdPercent: number) => {
    const limit = contextLimit();
    return limit > 0 && (estimatedTokens() / limit) * 100 >= thresholdPercent;
  };

  const compact = async (id: string, preserveCount: number) => {
    const messages = deps.conversations.getMessagesFor(id);
    const conversation = deps.conversations.findConversation(id);
    const model = conversation?.selectedModel || deps.chat.selectedModel();
    const plan = planCut(
      messages.map((m) => ({ tokens: estimateTextTokens(m.content) + (m.images?.length ?? 0) * kImagePartTokens, role: compactionRole(m) })),
      { contextLimit: contextWindowFor(model), minTailMessages: 2 },
    );
    const prefix = messages.slice(0, plan.cutIndex);
    let tail = messages.slice(plan.cutIndex);
    if (plan.overBudget) {
      const pruned = pruneTail(tail.map(toCompactionMessage), plan.tailBudget);
      tail = tail.map((message, i) => {
        const after = pruned.messages[i]!;
        return (message.images?.length ?? 0) > 0 && (after.imageParts ?? 0) === 0
          ? { ...message, images: [], content: after.content }
          : message;
      });
      log(`[chatStore] over-budget tail pruned ${pruned.tailTokensBefore}->${pruned.tailTokensAfter} tokens`);
      if (pruned.stillOverBudget) {
        log('[chatStore] preserved tail still exceeds budget after pruning (irreducible content) — gauge may stay elevated');
      }
    }
    if (prefix.length === 0) {
      if (plan.overBudget) {
        deps.conversations.setMessages(id, tail);
        log('[chatStore] no compactable prefix; persisted pruned over-budget tail');
      } else log('[chatStore] Token budget preserves the whole tail — nothing to compact');
      return;
    }

    const prunedPrefix = pruneMessages(prefix.map(toCompactionMessage)).messages;
    const newTurns = prunedPrefix.map((m) => `${m.role.toUpperCase()}: ${m.content}`).join('\n');
    const previous = deps.chat.compactedSummaryRecord(id);
    const prompt = buildSummaryPrompt({ previousSummary: previous?.content ?? null, newTurns });
    const provider = deps.providerFor(conversation?.selectedProvider ?? null);
    const providerSort = deps.providerSort(conversation?.routingPreference ?? null);
    const outcome = await summarize({
      primaryModel: model,
      attempt: (attemptModel) => deps.sendSummaryRequest({ prompt, model: attemptModel, provider, providerSort }),
      isAuthError: isSummarizerAuthError,
      refreshAuth: deps.refreshAuth,
      deterministicFallback: () => localFallbackSummary(prunedPrefix),
    });
    if (outcome.status === 'aborted') {
      cooldown.enter(id, now(), kCompactionCooldownMs);
      deps.chat.setError(kCompactionPausedText);
      log(`[chatStore] compaction aborted (no-drop): ${outcome.reason}`);
      return;
    }
    if (outcome.status === 'fallback') {
      cooldown.enter(id, now(), kCompactionCooldownMs);
      log(`[chatStore] using deterministic local summary: ${outcome.reason}`);
    }
    const at = now();
    deps.chat.setCompactedSummary(id, {
      content: outcome.summary,
      originalMessageCount: prefix.length,
      compactedAt: at,
      preCompactionMessages: prefix.flatMap((m): PreCompactionMessage[] =>
        m.role === 'user' || m.role === 'assistant' ? [{ id: m.id, type: m.role, content: m.content, timestamp: m.timestamp }] : [],
      ),
      lineage: buildLineage({
        previousLineage: previous?.lineage ?? null,
        previousSummary: previous?.content ?? null,
        compactedMessageCount: prefix.length,
        now: at,
      }),
    });
    deps.conversations.setMessages(id, tail);
    await store(
      id,
      deps.chat.compactedSummaryRecord(id),
      prefix.map((m) => m.id),
    );
    log(`[chatStore] Compacted ${prefix.length} messages, preserved ${tail.length}`);
  };

  const compactConversation = async (preserveCount: number): Promise<void> => {
    const id = active();
    if (id === null || deps.conversations.getMessagesFor(id).length <= preserveCount) return;
    deps.chat.setCompacting(true);
    try {
      await compact(id, preserveCount);
    } catch (error) {
      log('[chatStore] Failed to compact conversation:', error);
      deps.chat.setError(kCompactionFailedText);
    } finally {
      deps.chat.setCompacting(false);
    }
  };

  return {
    estimate,
    estimatedTokens,
    contextLimit,
    contextUsagePercent,
    shouldCompact,
    compactConversation,
    isCompacting: () => deps.chat.isCompacting(),
    compactedSummary: () => {
      const id = active();
      return id === null ? null : deps.chat.compactedSummaryRecord(id);
    },
    clearCompactedSummary: async () => {
      const id = active();
      if (id === null) return;
      deps.chat.setCompactedSummary(id, null);
      await store(id, null, []);
    },
    async checkAutoCompact(enabled: boolean, thresholdPercent: number, preserveCount: number) {
      const id = active();
      if (!enabled || id === null || deps.chat.isCompacting() || deps.conversations.getLoadingFor(id)) return;
      if (cooldown.isCoolingDown(id, now())) return;
      if (shouldCompact(thresholdPercent)) await compactConversation(preserveCount);
    },
  };
}

export type ChatCompaction = ReturnType<typeof createChatCompaction>;
