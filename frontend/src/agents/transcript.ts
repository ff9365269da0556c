// How an agent thread's transcript and metadata are written to the conversation database and
// read back, and the text rules the store applies to what an agent says.
import type { MessageRow } from '../conversations/commands';
import type { AgentMessage, Worktree } from './types';

export const kHistoryLoadLimit = 1_000;
export const kContinuityTurns = 200;
export const kContinuityContentLimit = 500;
export const kPendingBootstrapLimit = 1_000;

const kDisplayNames: Record<string, string> = {
  codex: 'Codex',
  'claude-code': 'Claude Code',
  gemini: 'Antigravity',
  grok: 'Grok',
  'claude-codex': 'Claude + Codex',
  'planner-runner': 'Planner + Runner',
  lmstudio: 'LM Studio',
};

export function agentDisplayName(agentType: string | null | undefined): string {
  if (!agentType) return 'Agent';
  return kDisplayNames[agentType] ?? agentType;
}

export function contextWindowFor(agentType: string, modelId?: string | null): number {
  switch (agentType) {
    case 'codex':
    case 'gemini':
    case 'grok':
    case 'claude-codex':
    case 'planner-runner':
      return 1_000_000;
    case 'lmstudio':
      return 128_000;
    case 'claude-code':
      return modelId && modelId.toLowerCase().endsWith('[1m]') ? 1_000_000 : 200_000;
    default:
      return 200_000;
  }
}

export interface AgentMetadata {
  pendingBootstrapPromptContext?: string | undefined;
  pendingBootstrapMessages?: AgentMessage[] | undefined;
  pairedConfig?: Record<string, unknown> | undefined;
  sessionAllowedTools?: string[] | undefined;
  worktree?: Worktree | undefined;
  agentAccounts?: Record<string, string> | undefined;
}

export function normalizeToolNames(names: readonly unknown[] | null | undefined): string[] {
  const seen = new Set<string>();
  for (const name of names ?? []) {
    if (typeof name !== 'string') continue;
    const trimmed = name.trim();
    if (trimmed !== '') seen.add(trimmed);
  }
  return [...seen];
}

function isEmptyValue(value: unknown): boolean {
  if (value === undefined || value === null || value === '') return true;
  if (Array.isArray(value)) return value.length === 0;
  if (typeof value === 'object') return Object.keys(value).length === 0;
  return false;
}

// Empty members are left out; nothing left → null, never "{}".
export function writeAgentMetadata(metadata: AgentMetadata): string | null {
  const out: Record<string, unknown> = {};
  for (const [key, raw] of Object.entries(metadata)) {
    const value = key === 'sessionAllowedTools' ? normalizeToolNames(raw as unknown[]) : raw;
    if (!isEmptyValue(value)) out[key] = value;
  }
  return Object.keys(out).length === 0 ? null : JSON.stringify(out);
}

export function readAgentMetadata(text: string | null | undefined): AgentMetadata {
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? (parsed as AgentMetadata) : {};
  } catch {
    return {};
  }
}

// The per-message metadata `save_message` stores; the first rule that applies wins.
export function messageMetadata(message: AgentMessage): string | null {
  const v1 = (fields: Record<string, unknown>) => JSON.stringify({ v: 1, ...fields });
  const { type } = message;
  if (type === 'user' && (message.checkpointId || message.steered || message.parentToolCallId)) {
    const fields: Record<string, unknown> = {};
    if (message.checkpointId) fields.claude_checkpoint_id = message.checkpointId;
    if (message.steered) fields.codex_steered = true;
    if (message.parentToolCallId) fields.parent_tool_call_id = message.parentToolCallId;
    return v1(fields);
  }
  if (type === 'assistant' && message.fileRewind !== undefined) return v1({ file_rewind: message.fileRewind });
  if (type === 'handoff') return v1({ paired_handoff: true });
  if (type === 'notice') return v1({ mode_notice: true });
  if (type === 'review' && message.codeReview) return v1({ block_type: 'review', code_review: message.codeReview });
  if (type === 'thought' && message.parentToolCallId) return v1({ block_type: 'thought', parent_tool_call_id: message.parentToolCallId });
  if (type === 'assistant' && message.parentToolCallId) return v1({ parent_tool_call_id: message.parentToolCallId });
  if (type === 'tool' && message.toolCall) return v1({ block_type: 'tool', tool_call: message.toolCall });
  if (type === 'diff' && message.diff) return v1({ block_type: 'diff', diff: message.diff });
  if (message.finalOutputValidation !== undefined) return v1({ final_output_validation: message.finalOutputValidation });
  return null;
}

function parseRowMetadata(text: string | null | undefined): Record<string, unknown> {
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    return typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const str = (value: unknown): string | undefined => (typeof value === 'string' && value !== '' ? value : undefined);

export function messageFromRow(row: MessageRow): AgentMessage {
  const meta = parseRowMetadata(row.metadata);
  const base: AgentMessage = { id: row.id, type: 'assistant', content: row.content, timestamp: row.timestamp };
  const provider = str(row.provider);
  if (provider) base.provider = provider;
  const assign = (fields: { [K in keyof AgentMessage]?: AgentMessage[K] | undefined }): AgentMessage => {
    const message = { ...base, ...fields } as AgentMessage;
    for (const key of Object.keys(message) as (keyof AgentMessage)[]) if (message[key] === undefined) delete message[key];
    return message;
  };
  if (row.role === 'user') {
    return assign({
      type: 'user',
      checkpointId: str(meta.claude_checkpoint_id),
      parentToolCallId: str(meta.parent_tool_call_id),
      steered: meta.codex_steered === true ? true : undefined,
    });
  }
  if (meta.file_rewind !== undefined) return assign({ type: 'assistant', fileRewind: meta.file_rewind });
  if (meta.block_type === 'tool' && typeof meta.tool_call === 'object' && meta.tool_call !== null) {
    const toolCall = meta.tool_call as Record<string, unknown>;
    return assign({ type: 'tool', toolCall, toolCallId: str(toolCall.toolCallId) });
  }
  if (meta.block_type === 'diff') {
    const diff = (meta.diff ?? {}) as Record<string, unknown>;
    return assign({ type: 'diff', diff, toolCallId: str(diff.toolCallId) });
  }
  if (meta.block_type === 'thought' && str(meta.parent_tool_call_id)) {
    return assign({ type: 'thought', parentToolCallId: str(meta.parent_tool_call_id) });
  }
  if (meta.block_type === 'review' && typeof meta.code_review === 'object' && meta.code_review !== null) {
    const codeReview = meta.code_review as Record<string, unknown>;
    return assign({ type: 'review', codeReview, provider: provider ?? str(codeReview.provider) });
  }
  if (meta.mode_notice === true) return assign({ type: 'notice' });
  if (meta.paired_handoff === true) return assign({ type: 'handoff' });
  return assign({ type: 'assistant', parentToolCallId: str(meta.parent_tool_call_id) });
}

// The transcript in the agent's own words for a fresh session: plain turns only.
export function continuityContext(rows: readonly MessageRow[]): string {
  const plain = rows.filter((row) => {
    const meta = parseRowMetadata(row.metadata);
    return meta.block_type === undefined && meta.file_rewind === undefined;
  });
  if (plain.length === 0) return '';
  const lines = plain.slice(-kContinuityTurns).map((row) => {
    const content =
      row.content.length > kContinuityContentLimit ? `${row.content.slice(0, kContinuityContentLimit)}…` : row.content;
    return `[${row.role}]: ${content}`;
  });
  return `Here is the conversation history from your previous session. Continue from where you left off.\n\n${lines.join('\n\n')}`;
}

const kAcknowledgement = /I(?:'ll| will)[^\n]*?acknowledge the system reminders\.[^\n]*?standing by[.!]?/gi;

export function stripAgentMarkup(text: string): string {
  return text
    .replace(/<(system-reminder|thinking)>[\s\S]*?<\/(?:system-reminder|thinking)>/g, '')
    .replace(/<(command-message|command-name|command-args)>[\s\S]*?<\/\1>/g, '')
    .replace(/<\/?(?:system-reminder|thinking)>/g, '')
    .replace(kAcknowledgement, '')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

export function isSkillContextEcho(text: string): boolean {
  if (text.includes('# Tavro connected-account confirmation')) return true;
  const start = text.trimStart();
  if (start.includes('# Active Skills') && start.includes('list_agent_publishers') && start.includes('call_publisher')) return true;
  return ['Skill runtime directory', 'Before using this skill, open', '/SKILL.md'].some((marker) => start.includes(marker));
}

const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// Live messages replace stored ones of the same id. Codex names a reply by its own id live and
// the store saved it under a UUID: one UUID copy goes per non-UUID copy of the same text.
export function mergeTranscript(persisted: readonly AgentMessage[], live: readonly AgentMessage[]): AgentMessage[] {
  const byId = new Map<string, AgentMessage>();
  for (const message of persisted) byId.set(message.id, message);
  for (const message of live) byId.set(message.id, message);
  const merged = [...byId.values()].sort((a, b) => a.timestamp - b.timestamp);
  const runtimeCopies = new Map<string, number>();
  for (const message of merged) {
    if (message.type === 'assistant' && !kUuid.test(message.id)) {
      runtimeCopies.set(message.content, (runtimeCopies.get(message.content) ?? 0) + 1);
    }
  }
  return merged.filter((message) => {
    if (message.type !== 'assistant' || !kUuid.test(message.id)) return true;
    const left = runtimeCopies.get(message.content) ?? 0;
    if (left === 0) return true;
    runtimeCopies.set(message.content, left - 1);
    return false;
  });
}

const kWorktreePath = /^(.*?)[\\/]\.worktrees[\\/]agent-[0-9a-f]{8}(?:-\d+)?[\\/]?$/;

export function worktreeProjectRoot(path: string): string | null {
  const match = kWorktreePath.exec(path);
  return match && match[1] ? match[1] : null;
}

export function lastPathPart(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

export interface Subagent {
  threadId: string;
  parentThreadId?: string | undefined;
  status: string;
  nickname?: string;
  role?: string;
  viewOnly?: boolean;
  provider?: string;
  path?: string;
  [field: string]: unknown;
}

export function subagentRunning(status: unknown): boolean {
  return !['completed', 'errored', 'shutdown', 'notfound'].includes(String(status ?? '').toLowerCase());
}

// Claude's subagents are tool calls named "agent" or "task"; they nest by their parent call.
export function deriveSubagents(messages: readonly AgentMessage[]): Subagent[] {
  const derived: Subagent[] = [];
  const paths = new Map<string, string>();
  for (const message of messages) {
    const call = message.toolCall;
    if (message.type !== 'tool' || !call) continue;
    const name = String(call.name ?? call.title ?? '').toLowerCase();
    if (name !== 'agent' && name !== 'task') continue;
    const id = String(call.toolCallId ?? message.toolCallId ?? message.id);
    const parent = (call.parentToolCallId as string | undefined) ?? message.parentToolCallId;
    const status = String(call.status ?? '').toLowerCase();
    const parameters = (call.parameters ?? {}) as Record<string, unknown>;
    const order = String(derived.length + 1).padStart(3, '0');
    const own = `${order}-${id}`;
    const path = parent && paths.has(parent) ? `${paths.get(parent)}/${own}` : `claude/${own}`;
    paths.set(id, path);
    derived.push({
      threadId: id,
      parentThreadId: parent,
      status: status.includes('fail') || status.includes('error') ? 'errored' : status.includes('complete') || status.includes('success') ? 'completed' : 'running',
      nickname: typeof parameters.description === 'string' && parameters.description ? parameters.description : 'Claude subagent',
      role: String(parameters.subagent_type ?? parameters.type ?? 'Agent'),
      viewOnly: true,
      provider: 'claude-code',
      path,
    });
  }
  return derived;
}

export function mergeSubagents(live: Record<string, unknown>, messages: readonly AgentMessage[]): Subagent[] {
  const byId = new Map<string, Subagent>();
  for (const subagent of deriveSubagents(messages)) byId.set(subagent.threadId, subagent);
  for (const [id, record] of Object.entries(live)) byId.set(id, { threadId: id, status: 'running', ...(record as object) } as Subagent);
  return [...byId.values()].sort((a, b) => (a.path ?? a.threadId).localeCompare(b.path ?? b.threadId));
}
