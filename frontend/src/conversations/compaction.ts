// The compaction toolkit: token estimates, where to cut a conversation, how to shrink what is
// kept, the summary prompt, the summarizer with its fallbacks and the summary's lineage. Pure
// functions (the cool-down aside), shared by the chat and the local coding-agent threads.

export const kImagePartTokens = 1_600;
export const kDefaultContextWindow = 100_000;
export const kCompactionCooldownMs = 60_000;

export type CompactionRole = 'user' | 'assistant' | 'system' | 'tool' | 'other';

export interface CompactionMessage {
  id: string;
  role: CompactionRole;
  content: string;
  toolName?: string | null;
  // JSON text of the call's arguments.
  toolArgs?: string | null;
  toolResult?: unknown;
  imageParts?: number;
  // Messages of one group stay together on one side of the cut.
  groupId?: string | null;
}

export function estimateTextTokens(text: string): number {
  return text === '' ? 0 : Math.ceil(text.length / 4);
}

export function estimateValueTokens(value: unknown): number {
  if (typeof value === 'string') return estimateTextTokens(value);
  if (value === undefined) return 0;
  try {
    const text = JSON.stringify(value);
    return typeof text === 'string' ? estimateTextTokens(text) : 0;
  } catch {
    return 0;
  }
}

export function estimateMessageTokens(message: CompactionMessage): number {
  return (
    estimateTextTokens(message.content) +
    (message.toolArgs ? estimateTextTokens(message.toolArgs) : 0) +
    (message.toolResult === null ? 0 : estimateValueTokens(message.toolResult)) +
    (message.imageParts ?? 0) * kImagePartTokens
  );
}

const kContextWindows: Record<string, number> = {
  'anthropic/claude-sonnet-4': 200_000,
  'anthropic/claude-opus-4': 200_000,
  'anthropic/claude-3-5-sonnet': 200_000,
  'anthropic/claude-3-opus': 200_000,
  'anthropic/claude-3-haiku': 200_000,
  'openai/gpt-4-turbo': 128_000,
  'openai/gpt-4o': 128_000,
  'openai/gpt-4': 8_192,
  'openai/gpt-3.5-turbo': 16_385,
  'google/gemini-pro': 32_760,
  'google/gemini-1.5-pro': 1_000_000,
};

export function contextWindowFor(modelId: string | null | undefined): number {
  return (modelId ? kContextWindows[modelId] : undefined) ?? kDefaultContextWindow;
}

// ---- cut plan

export interface CutPlanMessage {
  tokens: number;
  role: string;
  groupId?: string | null;
}

export interface CutPlanOptions {
  contextLimit: number;
  targetTailRatio?: number;
  reservedResponseTokens?: number;
  maxTailTokens?: number;
  minTailMessages?: number;
  anchorLatestUser?: boolean;
}

export interface CutPlan {
  cutIndex: number;
  preserveCount: number;
  tailTokens: number;
  tailBudget: number;
  overBudget: boolean;
}

function groupStart(messages: CutPlanMessage[], index: number): number {
  let cut = index;
  const group = messages[cut]?.groupId ?? null;
  if (group === null) return cut;
  while (cut > 0 && (messages[cut - 1]?.groupId ?? null) === group) cut -= 1;
  return cut;
}

export function planCut(messages: CutPlanMessage[], options: CutPlanOptions): CutPlan {
  const ratio = options.targetTailRatio ?? 0.35;
  const reserved = options.reservedResponseTokens ?? 0;
  const maxTail = options.maxTailTokens ?? Number.POSITIVE_INFINITY;
  const tailBudget = Math.min(maxTail, Math.max(0, options.contextLimit * ratio - reserved));
  const n = messages.length;
  if (n === 0) return { cutIndex: 0, preserveCount: 0, tailTokens: 0, tailBudget, overBudget: false };
  const minTail = Math.min(n, Math.max(1, options.minTailMessages ?? 2));

  let cut = n;
  let kept = 0;
  for (let i = n - 1; i >= 0; i -= 1) {
    const tokens = messages[i]!.tokens;
    if (n - i > minTail && kept + tokens > tailBudget) break;
    kept += tokens;
    cut = i;
  }
  cut = groupStart(messages, cut);

  if (options.anchorLatestUser ?? true) {
    let lastUser = -1;
    for (let i = n - 1; i >= 0; i -= 1) {
      if (messages[i]!.role === 'user') {
        lastUser = i;
        break;
      }
    }
    if (lastUser >= 0 && cut > lastUser) cut = groupStart(messages, lastUser);
  }

  let tailTokens = 0;
  for (let i = cut; i < n; i += 1) tailTokens += messages[i]!.tokens;
  return { cutIndex: cut, preserveCount: n - cut, tailTokens, tailBudget, overBudget: tailTokens > tailBudget };
}

// ---- pruning

export interface PruneOptions {
  maxToolResultChars?: number;
  maxToolArgChars?: number;
  protectedFromIndex?: number;
}

export interface PruneStats {
  duplicateToolResults: number;
  summarizedToolResults: number;
  strippedMediaParts: number;
  truncatedToolArgs: number;
  tokensBefore: number;
  tokensAfter: number;
}

const resultText = (value: unknown): string => {
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? '';
  } catch {
    return String(value);
  }
};

const hasResult = (message: CompactionMessage) =>
  message.role === 'tool' && message.toolResult !== undefined && message.toolResult !== null;

function truncateStrings(value: unknown, limit: number): unknown {
  if (typeof value === 'string') return value.length > limit ? `${value.slice(0, limit)}…[truncated]` : value;
  if (Array.isArray(value)) return value.map((item) => truncateStrings(item, limit));
  if (typeof value === 'object' && value !== null) {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, truncateStrings(item, limit)]));
  }
  return value;
}

function truncateToolArgs(args: string, limit: number): string {
  try {
    return JSON.stringify(truncateStrings(JSON.parse(args) as unknown, limit));
  } catch {
    return JSON.stringify({ _truncated: args.slice(0, limit) });
  }
}

export function pruneMessages(
  messages: CompactionMessage[],
  options: PruneOptions = {},
): { messages: CompactionMessage[]; stats: PruneStats } {
  const maxResult = options.maxToolResultChars ?? 800;
  const maxArgs = options.maxToolArgChars ?? 1_000;
  const protectedFrom = Math.min(messages.length, options.protectedFromIndex ?? messages.length);
  const stats: PruneStats = {
    duplicateToolResults: 0,
    summarizedToolResults: 0,
    strippedMediaParts: 0,
    truncatedToolArgs: 0,
    tokensBefore: 0,
    tokensAfter: 0,
  };
  const out = messages.map((message) => ({ ...message }));
  const seen = new Set<string>();
  for (let i = 0; i < out.length; i += 1) {
    if (i < protectedFrom) stats.tokensBefore += estimateMessageTokens(out[i]!);
    else if (hasResult(out[i]!)) seen.add(resultText(out[i]!.toolResult));
  }
  let lastWithImages = -1;
  for (let i = out.length - 1; i >= 0; i -= 1) {
    if ((out[i]!.imageParts ?? 0) > 0) {
      lastWithImages = i;
      break;
    }
  }

  for (let i = protectedFrom - 1; i >= 0; i -= 1) {
    const message = out[i]!;
    const tool = message.toolName || 'tool';
    if (hasResult(message)) {
      const text = resultText(message.toolResult);
      if (seen.has(text)) {
        message.toolResult = `[duplicate of a more recent ${tool} result — omitted at compaction]`;
        stats.duplicateToolResults += 1;
      } else {
        seen.add(text);
        if (text.length > maxResult) {
          const firstLine = (text.split('\n')[0] ?? '').slice(0, 120);
          message.toolResult = `[${tool} result — ${text.length} chars; first line: "${firstLine}"; full output dropped at compaction]`;
          stats.summarizedToolResults += 1;
        }
      }
    }
    const images = message.imageParts ?? 0;
    if (images > 0 && i < lastWithImages) {
      message.imageParts = 0;
      message.content = `${message.content}\n[${images} image(s) removed at compaction]`;
      stats.strippedMediaParts += images;
    }
    if (message.toolArgs && message.toolArgs.length > maxArgs) {
      message.toolArgs = truncateToolArgs(message.toolArgs, maxArgs);
      stats.truncatedToolArgs += 1;
    }
  }
  for (let i = 0; i < protectedFrom; i += 1) stats.tokensAfter += estimateMessageTokens(out[i]!);
  return { messages: out, stats };
}

export function pruneTail(
  messages: CompactionMessage[],
  budget: number,
  options: PruneOptions = {},
): {
  messages: CompactionMessage[];
  tailTokensBefore: number;
  tailTokensAfter: number;
  stillOverBudget: boolean;
  stats: PruneStats;
} {
  const sum = (list: CompactionMessage[]) => list.reduce((total, m) => total + estimateMessageTokens(m), 0);
  const tailTokensBefore = sum(messages);
  const pruned = pruneMessages(messages, options);
  const tailTokensAfter = sum(pruned.messages);
  return {
    messages: pruned.messages,
    tailTokensBefore,
    tailTokensAfter,
    stillOverBudget: tailTokensAfter > budget,
    stats: pruned.stats,
  };
}

// ---- summary prompt

const kSummaryTemplate = [
  "ACTIVE_TASK: <the single concrete task currently being worked on; 'none' if idle>",
  "COMPLETED: <only actions with an explicit verifiable artifact; format 'item — at <path or db.table>'; 'none' if no artifact has been produced>",
  "IN_PROGRESS: <work started but not yet finished; 'none' if nothing is mid-flight>",
  "BLOCKERS: <what is blocking progress; 'none' if unblocked>",
  "DECISIONS: <key decisions or preferences established; 'none' if none>",
  "RESOURCES: <relevant files, paths, projects, table names, IDs, or URLs referenced; 'none' if none>",
  "REMAINING: <what the agent should do next to finish the active task; 'none' if nothing remains>",
  'LATEST_USER_REQUEST: <the most recent concrete thing the user asked for, in their own terms>',
].join('\n');

// Restored summaries carry markers and a verification footer that must not pile up.
export function cleanPreviousSummary(summary: string): string {
  let text = summary;
  const footer = text.indexOf('\n\nVERIFY-BEFORE-ACTING:');
  if (footer >= 0) text = text.slice(0, footer);
  for (;;) {
    const stripped = text.replace(/^\s+/, '');
    let next = stripped;
    for (const marker of ['[Auto-compaction restored prior context]', 'Prior work summary:']) {
      if (next.startsWith(marker)) next = next.slice(marker.length);
    }
    if (next === text) break;
    text = next;
  }
  return text.trim();
}

export interface SummaryPromptInput {
  previousSummary?: string | null;
  newTurns: string;
  mode?: string;
  maxTokens?: number;
}

export function buildSummaryPrompt(input: SummaryPromptInput): string {
  const kind = input.mode === 'agent' ? 'AI agent conversation' : 'conversation';
  const previous = input.previousSummary ? cleanPreviousSummary(input.previousSummary) : '';
  const maxTokens = input.maxTokens ?? 200;
  const intro =
    previous !== ''
      ? `You are maintaining a running summary of an ${kind}. Update the PREVIOUS SUMMARY using the NEW TURNS TO INCORPORATE below. Carry forward every still-relevant fact from the previous summary, drop facts the new turns supersede, and when the previous summary and the new turns conflict, the latest user request and the newest turns win.`
      : `Summarize this ${kind} into EXACTLY the structured format below.`;
  let prompt =
    `${intro} Each field must be 1-2 short sentences max. Total output must be under ${maxTokens} tokens. ` +
    "If a field has nothing to report, write 'none' — DO NOT invent content to fill the shape. Only list COMPLETED items that have explicit verifiable artifacts (a file path, a db.table, a command that ran)." +
    `\n\n${kSummaryTemplate}`;
  if (previous !== '') prompt += `\n\nPREVIOUS SUMMARY (carry forward still-relevant facts):\n${previous}`;
  prompt += `\n\n${previous !== '' ? 'NEW TURNS TO INCORPORATE' : 'Conversation'}:\n${input.newTurns}\n\nStructured summary:`;
  return prompt;
}

// ---- summarizer

export type SummarizerOutcome =
  | { status: 'ok'; summary: string; model: string; usedFallbackModel: boolean }
  | { status: 'fallback'; summary: string; reason: string }
  | { status: 'aborted'; reason: string };

export interface SummarizeOptions {
  primaryModel?: string | null;
  fallbackModels?: string[];
  noModelReason?: string;
  attempt: (model: string) => Promise<string>;
  isAuthError?: (error: unknown) => boolean;
  refreshAuth?: () => Promise<boolean>;
  isValidSummary?: (text: string) => boolean;
  deterministicFallback?: () => string;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export async function summarizeWithFallbacks(options: SummarizeOptions): Promise<SummarizerOutcome> {
  const valid = options.isValidSummary ?? ((text: string) => text.trim() !== '');
  let reason = options.noModelReason || 'unknown summarizer failure';
  const tryModel = async (model: string): Promise<string | null> => {
    try {
      const text = await options.attempt(model);
      if (valid(text)) return text;
      reason = 'summarizer returned an invalid summary';
      return null;
    } catch (error) {
      reason = errorText(error);
      if (options.isAuthError?.(error)) throw error;
      return null;
    }
  };
  // An auth failure gets one refresh and one more try of the same model.
  const tryWithRefresh = async (model: string): Promise<string | null> => {
    try {
      return await tryModel(model);
    } catch {
      if (options.refreshAuth === undefined) return null;
      let refreshed = false;
      try {
        refreshed = await options.refreshAuth();
      } catch {
        refreshed = false;
      }
      if (!refreshed) return null;
      try {
        return await tryModel(model);
      } catch {
        return null;
      }
    }
  };

  if (options.primaryModel) {
    const summary = await tryWithRefresh(options.primaryModel);
    if (summary !== null) return { status: 'ok', summary, model: options.primaryModel, usedFallbackModel: false };
  }
  for (const model of options.fallbackModels ?? []) {
    let summary: string | null;
    try {
      summary = await tryModel(model);
    } catch {
      summary = null;
    }
    if (summary !== null) return { status: 'ok', summary, model, usedFallbackModel: true };
  }
  if (options.deterministicFallback) {
    const summary = options.deterministicFallback();
    if (summary.trim() !== '') return { status: 'fallback', summary, reason };
  }
  return { status: 'aborted', reason };
}

// Matches start only where a path cannot continue to the left, so long runs stay linear.
const kResourcePattern = /https?:\/\/[^\s"'<>]{1,200}|(?<![A-Za-z0-9_.@~\/-])\/?[A-Za-z0-9_.@~-]{1,200}(?:\/[A-Za-z0-9_.@~-]{1,200})+\/?/g;

export function localFallbackSummary(messages: CompactionMessage[]): string {
  const resources: string[] = [];
  const tools: string[] = [];
  let latestUser = '';
  const scan = (text: string) => {
    for (const match of text.matchAll(kResourcePattern)) {
      const found = match[0];
      if (resources.length >= 12) return;
      if (found.length < 3 || found.length > 200 || resources.includes(found)) continue;
      resources.push(found);
    }
  };
  for (const message of messages) {
    scan(message.content);
    if (message.toolResult !== undefined && message.toolResult !== null) scan(resultText(message.toolResult));
    if (message.role === 'tool') {
      const name = message.toolName || 'tool';
      if (!tools.includes(name)) tools.push(name);
    }
    if (message.role === 'user' && message.content.trim() !== '') latestUser = message.content;
  }
  const collapsed = latestUser.replace(/\s+/g, ' ').trim();
  const request = collapsed === '' ? 'none recorded' : collapsed.length > 280 ? `${collapsed.slice(0, 279)}…` : collapsed;
  return [
    '[FALLBACK SUMMARY — generated locally without the summarizer model; incomplete. Re-read the workspace and verify before acting on any claim.]',
    'ACTIVE_TASK: none recorded (fallback)',
    'COMPLETED: none verified (fallback)',
    'IN_PROGRESS: none recorded (fallback)',
    'BLOCKERS: summarizer model was unavailable at compaction',
    'DECISIONS: none recorded (fallback)',
    `RESOURCES: ${resources.length > 0 ? resources.join(', ') : 'none'}`,
    tools.length > 0 ? `REMAINING: continue work involving tools: ${tools.join(', ')}` : 'REMAINING: none recorded',
    `LATEST_USER_REQUEST: ${request}`,
  ].join('\n');
}

// ---- lineage

export interface SummaryLineage {
  previousSummaryHash?: string;
  compactedMessageCount: number;
  compactedAt: number;
  iterative: boolean;
  generation: number;
}

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1aHex(text: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return (hash >>> 0).toString(16).padStart(8, '0');
}

export function buildLineage(input: {
  previousLineage?: SummaryLineage | null;
  previousSummary?: string | null;
  compactedMessageCount: number;
  now: number;
}): SummaryLineage {
  const previous = input.previousSummary ? cleanPreviousSummary(input.previousSummary) : '';
  const iterative = previous !== '';
  return {
    ...(iterative ? { previousSummaryHash: fnv1aHex(previous) } : {}),
    compactedMessageCount: input.compactedMessageCount,
    compactedAt: input.now,
    iterative,
    generation: (input.previousLineage?.generation ?? 0) + 1,
  };
}

// ---- summarizer model choice

export interface SummarizerModelCandidate {
  id: string;
  name?: string;
}

export function chooseSummarizerModels(
  models: SummarizerModelCandidate[],
): { primaryModel: string; fallbackModels: string[] } | null {
  const unique: SummarizerModelCandidate[] = [];
  for (const model of models) {
    if (model.id && !unique.some((m) => m.id === model.id)) unique.push(model);
  }
  const fast = (m: SummarizerModelCandidate) => /flash|haiku/i.test(m.id) || /flash|haiku/i.test(m.name ?? '');
  const primary = unique.find((m) => m.id.startsWith('anthropic/claude-sonnet-')) ?? unique.find(fast);
  if (primary === undefined) return null;
  const fallback = unique.find((m) => m !== primary && fast(m));
  return { primaryModel: primary.id, fallbackModels: fallback ? [fallback.id] : [] };
}

// ---- cool-down

export function createCompactionCooldown() {
  const until = new Map<string, number>();
  return {
    isCoolingDown(id: string, now: number): boolean {
      const end = until.get(id);
      if (end === undefined) return false;
      if (now >= end) {
        until.delete(id);
        return false;
      }
      return true;
    },
    enter(id: string, now: number, ms = kCompactionCooldownMs) {
      until.set(id, now + ms);
    },
    clear(id: string) {
      until.delete(id);
    },
  };
}

export type CompactionCooldown = ReturnType<typeof createCompactionCooldown>;
