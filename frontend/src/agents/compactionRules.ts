// What an agent thread's compaction decides without touching a session: the agent transcript in
// the shared compaction toolkit's terms (turn groups, tool payloads), the tail that stays, the
// pruned copies, the summary prompt and text, the block a fresh session reads before its next
// prompt, the summarizer's models and the page-wide compaction lease.
import {
  buildSummaryPrompt,
  chooseSummarizerModels,
  estimateMessageTokens,
  planCut,
  pruneMessages,
  type CompactionMessage,
  type CutPlan,
  type PruneStats,
  type SummarizerModelCandidate,
} from '../conversations/compaction';
import type { AgentMessage } from './types';

export const kTailRatio = 0.35;
export const kTightTailRatio = 0.15;
export const kMinTailMessages = 2;
export const kTightPreserveCount = 2;
export const kSummaryTokens = 200;
export const kPriorTextCap = 2_000;
export const kPriorToolCap = 500;
export const kCodexPromptCap = 1_048_576;
export const kProactiveThreshold = 0.7;
export const kMessageCountTrigger = 200;
export const kPrependHeader = '[Auto-compaction restored prior context]';
export const kPrependSeparator = '\n\n---\n\n';
export const kVerifyParagraph =
  'VERIFY-BEFORE-ACTING: Files, projects, and databases mentioned above may not exist on disk. Re-read the workspace, list .worktrees/, and resolve TavroDB projects/tables before acting on any claim.';
export const kNoModelReason = 'Tavro model catalog did not advertise a suitable summarizer';
const kTruncated = '... [truncated]';


// Where a tool call keeps its arguments; the first key present is the one written back.
const kArgKeys = ['rawInput', 'parameters', 'input', 'arguments'] as const;

function argsKey(call: Record<string, unknown> | undefined): (typeof kArgKeys)[number] | null {
  if (!call) return null;
  return kArgKeys.find((key) => call[key] !== undefined && call[key] !== null) ?? null;
}

export function toolTitle(message: AgentMessage): string {
  const title = message.toolCall?.title;
  return typeof title === 'string' && title !== '' ? title : 'tool';
}

const argsText = (value: unknown): string | null => {
  if (value === undefined || value === null) return null;
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? null;
  } catch {
    return null;
  }
};

// Each user message opens a turn group "t{n}" that the messages after it share.
export function toCompactionMessages(messages: readonly AgentMessage[]): CompactionMessage[] {
  let turn = 0;
  let group: string | null = null;
  return messages.map((message) => {
    if (message.type === 'user') {
      turn += 1;
      group = `t${turn}`;
    }
    const role = message.type === 'user' || message.type === 'assistant' || message.type === 'tool' ? message.type : 'other';
    const key = argsKey(message.toolCall);
    const result = message.type === 'tool' ? message.toolCall?.result : undefined;
    return {
      id: message.id,
      role,
      content: message.content,
      groupId: group,
      ...(message.type === 'tool' ? { toolName: toolTitle(message) } : {}),
      ...(key ? { toolArgs: argsText(message.toolCall![key]) } : {}),
      ...(result !== undefined && result !== null ? { toolResult: result } : {}),
    };
  });
}

export const messageTokens = (message: AgentMessage) => estimateMessageTokens(toCompactionMessages([message])[0]!);

export function selectTail(messages: readonly AgentMessage[], contextLimit: number, ratio = kTailRatio): CutPlan {
  const list = toCompactionMessages(messages);
  return planCut(
    list.map((m) => ({ tokens: estimateMessageTokens(m), role: m.role, groupId: m.groupId ?? null })),
    { contextLimit, targetTailRatio: ratio, reservedResponseTokens: 0, minTailMessages: kMinTailMessages },
  );
}

// Pruned copies of the messages before `protectedFrom` (default: all); the rest are returned as
// they were. A pruned tool result or argument goes back where the call keeps it.
export function pruneAgentMessages(
  messages: readonly AgentMessage[],
  protectedFrom = messages.length,
): { messages: AgentMessage[]; stats: PruneStats } {
  const pruned = pruneMessages(toCompactionMessages(messages), { protectedFromIndex: protectedFrom });
  const out = messages.map((message, i) => {
    const after = pruned.messages[i]!;
    if (message.type !== 'tool' || !message.toolCall) return after.content === message.content ? message : { ...message, content: after.content };
    const call: Record<string, unknown> = { ...message.toolCall };
    if (after.toolResult !== undefined && after.toolResult !== call.result) call.result = after.toolResult;
    const key = argsKey(message.toolCall);
    const before = key ? argsText(message.toolCall[key]) : null;
    if (key && after.toolArgs && after.toolArgs !== before) {
      try {
        call[key] = JSON.parse(after.toolArgs) as unknown;
      } catch {
        call[key] = after.toolArgs;
      }
    }
    return { ...message, content: after.content, toolCall: call };
  });
  return { messages: out, stats: pruned.stats };
}

export const tokensOf = (messages: readonly AgentMessage[]) => messages.reduce((sum, m) => sum + messageTokens(m), 0);

const resultString = (value: unknown): string => (typeof value === 'string' ? value : (argsText(value) ?? ''));

// One line per message of the summarised prefix.
export function summaryTurns(messages: readonly CompactionMessage[]): string {
  return messages
    .map((m) => {
      if (m.role === 'tool' && m.toolResult !== undefined && m.toolResult !== null) return `TOOL(${m.toolName || 'tool'}): ${resultString(m.toolResult)}`;
      const role = m.role === 'user' || m.role === 'assistant' || m.role === 'tool' ? m.role.toUpperCase() : 'OTHER';
      return `${role}: ${m.content}`;
    })
    .join('\n\n');
}

export function agentSummaryPrompt(previousSummary: string | null | undefined, prefix: readonly CompactionMessage[]): string {
  return buildSummaryPrompt({ previousSummary: previousSummary ?? null, newTurns: summaryTurns(prefix), mode: 'agent', maxTokens: kSummaryTokens });
}

export const withVerifyParagraph = (summary: string) => `${summary.trim()}\n\n${kVerifyParagraph}`;

const cap = (text: string, limit: number) => (text.length > limit ? `${text.slice(0, limit)}${kTruncated}` : text);

function priorItem(message: AgentMessage): string | null {
  if (message.type === 'user') return `<prior_user>${cap(message.content, kPriorTextCap)}</prior_user>`;
  if (message.type === 'assistant') return `<prior_assistant>${cap(message.content, kPriorTextCap)}</prior_assistant>`;
  if (message.type === 'tool') {
    const result = message.toolCall?.result;
    if (result === undefined || result === null) return null;
    return `<prior_tool name="${toolTitle(message).replace(/"/g, "'")}">${cap(resultString(result), kPriorToolCap)}</prior_tool>`;
  }
  return null;
}

const kOpenTag = '\n\n<prior_messages>\n';
const kCloseTag = '\n</prior_messages>';

// What a fresh session reads ahead of its next prompt: the summary and the kept tail.
export function priorWorkBlock(
  summary: string,
  tail: readonly AgentMessage[],
  options: { dropTrailingUser?: boolean; charCap?: number } = {},
): string {
  let kept = [...tail];
  if (options.dropTrailingUser && kept.at(-1)?.type === 'user') kept = kept.slice(0, -1);
  const items = kept.map(priorItem).filter((item): item is string => item !== null);
  const head = `Prior work summary:\n${summary}`;
  if (options.charCap === undefined) return items.length > 0 ? `${head}${kOpenTag}${items.join('\n\n')}${kCloseTag}` : head;
  const limit = options.charCap;
  if (limit <= 0) return '';
  if (head.length >= limit) return limit > kTruncated.length ? `${head.slice(0, limit - kTruncated.length)}${kTruncated}` : head.slice(0, limit);
  const chosen: string[] = [];
  let total = head.length + kOpenTag.length + kCloseTag.length;
  for (let i = items.length - 1; i >= 0; i -= 1) {
    const extra = items[i]!.length + (chosen.length > 0 ? 2 : 0);
    if (total + extra > limit) break;
    total += extra;
    chosen.unshift(items[i]!);
  }
  return chosen.length > 0 ? `${head}${kOpenTag}${chosen.join('\n\n')}${kCloseTag}` : head;
}

export const prependPriorWork = (block: string, prompt: string) => `${kPrependHeader}\n${block}${kPrependSeparator}${prompt}`;

// Room left for the block inside Codex's prompt limit once the wrapper and the prompt are counted.
export const codexBlockCap = (prompt: string) => kCodexPromptCap - (kPrependHeader.length + 1 + kPrependSeparator.length + prompt.length);

export interface SummarizerChoice {
  primaryModel: string | null;
  fallbackModels: string[];
  reason: string | null;
}

export function pickSummarizer(models: readonly SummarizerModelCandidate[]): SummarizerChoice {
  const usable = models.filter((m) => typeof m.id === 'string' && m.id.trim() !== '' && !m.id.toLowerCase().endsWith(':batch'));
  const choice = chooseSummarizerModels(usable);
  if (choice === null) return { primaryModel: null, fallbackModels: [], reason: kNoModelReason };
  return { ...choice, reason: null };
}

// Errors of a predictive compaction worth a support report.
export function isReportableCompactionError(text: string): boolean {
  const lower = text.toLowerCase();
  if (['issue with the selected model', 'enoent', 'schema_drift', 'parent jsonl transcript not found'].some((m) => lower.includes(m))) return true;
  const at = lower.indexOf('model');
  return at >= 0 && lower.indexOf('not exist', at + 5) >= 0;
}

export { createCompactionLease, type CompactionLease } from './compactionLease';

