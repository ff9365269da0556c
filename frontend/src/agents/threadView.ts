// The agent thread screen's pure rules: how the transcript is grouped into tool groups, the
// one-line summaries of tool calls and groups, and which notices stay hidden.
import { subagentRunning } from './transcript';
import type { AgentMessage } from './types';

export type TranscriptItem = { kind: 'message'; message: AgentMessage } | { kind: 'group'; id: string; messages: AgentMessage[] };

const kStandaloneTools = new Set(['agent', 'task']);
export const kMinGroupSize = 3;

const toolNameOf = (message: AgentMessage) => {
  const call = message.toolCall ?? {};
  const name = typeof call.name === 'string' && call.name !== '' ? call.name : typeof call.title === 'string' ? call.title : '';
  return name.toLowerCase();
};

// Subagent messages (with a parent call) are left out; runs of three or more top-level tool calls
// become one group; an "agent"/"task" call stands alone and ends the run. `previous` lets an
// unchanged group keep its object, so its view state and rendering survive.
export function groupTranscript(messages: readonly AgentMessage[], previous: readonly TranscriptItem[] = []): TranscriptItem[] {
  const reusable = new Map<string, TranscriptItem & { kind: 'group' }>();
  for (const item of previous) if (item.kind === 'group') reusable.set(item.id, item);
  const items: TranscriptItem[] = [];
  let run: AgentMessage[] = [];
  const endRun = () => {
    if (run.length >= kMinGroupSize) {
      const id = String(run[0]!.toolCallId ?? run[0]!.id);
      const old = reusable.get(id);
      const same = old !== undefined && old.messages.length === run.length && old.messages.every((m, i) => m === run[i]);
      items.push(same ? old : { kind: 'group', id, messages: run });
    } else {
      for (const message of run) items.push({ kind: 'message', message });
    }
    run = [];
  };
  for (const message of messages) {
    if (message.parentToolCallId) continue;
    if (message.type === 'tool' && message.toolCall) {
      if (kStandaloneTools.has(toolNameOf(message))) {
        endRun();
        items.push({ kind: 'message', message });
      } else {
        run.push(message);
      }
      continue;
    }
    endRun();
    items.push({ kind: 'message', message });
  }
  endRun();
  return items;
}

export function cut(text: string, length: number): string {
  return text.length > length ? `${text.slice(0, length - 3)}...` : text;
}

const str = (value: unknown) => (typeof value === 'string' ? value : '');

export function toolCallSummary(parameters: Record<string, unknown> | null | undefined): string {
  const p = parameters ?? {};
  const keys = Object.keys(p);
  if (keys.length === 0) return 'No parameters';
  if (p.command !== undefined) return cut(str(p.description) || str(p.command), 100);
  if (Array.isArray(p.todos)) {
    const statuses = p.todos.map((todo) => str((todo as { status?: unknown } | null)?.status));
    const done = statuses.filter((s) => s === 'completed').length;
    const active = statuses.filter((s) => s === 'in_progress').length;
    const pending = statuses.filter((s) => s === 'pending').length;
    return active > 0 ? `${statuses.length} todos (${done} done, ${active} in progress)` : `${statuses.length} todos (${done} done, ${pending} pending)`;
  }
  if (p.old_string !== undefined && p.new_string !== undefined) return `Replace "${cut(str(p.old_string), 40)}" → "${cut(str(p.new_string), 40)}"`;
  if (p.content !== undefined && p.file_path !== undefined) return `Writing to ${cut(str(p.file_path), 80)}`;
  if (str(p.description)) return cut(str(p.description), 100);
  const path = str(p.file_path) || str(p.path) || str(p.notebook_path);
  if (path) return cut(path, 100);
  if (str(p.pattern)) return `${cut(str(p.pattern), 60)}${str(p.glob) ? ` in ${str(p.glob)}` : ''}`;
  if (str(p.url)) return `${cut(str(p.url), 80)}${str(p.prompt) ? `: ${cut(str(p.prompt), 40)}` : ''}`;
  if (str(p.query)) return cut(str(p.query), 100);
  if (str(p.skill)) return cut(`/${str(p.skill)}${str(p.args) ? ` ${str(p.args)}` : ''}`, 100);
  const first = keys[0]!;
  if (str(p[first])) return cut(`${first}: ${str(p[first])}`, 100);
  return 'No description available';
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// Paths inside the project folder are shown from it; others, and the folder itself, as given.
export function relativeToFolder(text: string, folder: string | null | undefined): string {
  const root = (folder ?? '').replace(/\/+$/, '');
  if (root === '') return text;
  const escaped = root.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return text.replace(new RegExp(`(?<=^|[\\s"'(])${escaped}/(?=\\S)`, 'g'), '');
}

export function toolGroupSummary(calls: readonly Record<string, unknown>[]): string {
  const counts = { searched: 0, edited: 0, created: 0, commands: 0, tasks: 0, other: 0 };
  for (const call of calls) {
    const kind = str(call.kind).toLowerCase();
    const title = str(call.title).toLowerCase();
    if (kind === 'read' || kind === 'glob' || kind === 'grep' || kind.includes('file')) counts.searched += 1;
    else if (kind === 'edit') counts.edited += 1;
    else if (kind === 'write' || kind === 'notebookedit') counts.created += 1;
    else if (kind.includes('bash') || kind.includes('command') || kind === 'execute') counts.commands += 1;
    else if (title.includes('todo') || kind === 'todowrite') counts.tasks += 1;
    else counts.other += 1;
  }
  const phrases: string[] = [];
  if (counts.searched) phrases.push(`searched ${plural(counts.searched, 'file', 'files')}`);
  if (counts.edited) phrases.push(`edited ${plural(counts.edited, 'file', 'files')}`);
  if (counts.created) phrases.push(`created ${plural(counts.created, 'file', 'files')}`);
  if (counts.commands) phrases.push(`ran ${plural(counts.commands, 'command', 'commands')}`);
  if (counts.tasks) phrases.push('updated task list');
  if (phrases.length === 0 && counts.other) phrases.push(plural(counts.other, 'operation', 'operations'));
  if (phrases.length === 0) return 'No operations';
  if (phrases.length === 1) return phrases[0]!;
  if (phrases.length === 2) return `${phrases[0]} and ${phrases[1]}`;
  return `${phrases.slice(0, -1).join(', ')}, and ${phrases.at(-1)}`;
}

const kHighRisk = /\b(high|critical)\s+risk\b|\brisk(\s+level)?\s*[:=]?\s*(high|critical)\b/i;

// Routine approval notices are noise; one that names a high or critical risk is not.
export function noticeHidden(text: string): boolean {
  return /approval review approved/i.test(text) && !kHighRisk.test(text);
}

export type ToolStatusChip = 'Running' | 'Completed' | 'Failed' | 'Pending';

export function toolStatusChip(status: unknown): ToolStatusChip {
  const s = str(status).toLowerCase();
  if (s.includes('running') || s.includes('progress')) return 'Running';
  if (s.includes('complete') || s.includes('success')) return 'Completed';
  if (s.includes('error') || s.includes('fail')) return 'Failed';
  return 'Pending';
}

export function toolIcon(kind: unknown): 'file' | 'edit' | 'terminal' | 'search' | 'think' | 'tool' {
  const k = str(kind).toLowerCase();
  if (k === 'read' || k.includes('file')) return 'file';
  if (k === 'edit' || k === 'delete' || k.includes('write')) return 'edit';
  if (k === 'execute' || k.includes('bash') || k.includes('terminal') || k.includes('command')) return 'terminal';
  if (k === 'search' || k === 'fetch' || k.includes('grep') || k.includes('glob')) return 'search';
  if (k === 'think') return 'think';
  return 'tool';
}

export function outputSize(text: string): string {
  const bytes = new TextEncoder().encode(text).length;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function outputLines(text: string): number {
  const newlines = text.split('\n').length - 1;
  return text.endsWith('\n') ? newlines : newlines + 1;
}

export interface SubagentRow {
  threadId: string;
  status?: string;
  nickname?: string;
  role?: string;
  path?: string;
}

const kSubagentStatusWords: Record<string, string> = {
  pendinginit: 'Starting',
  running: 'Running',
  interrupted: 'Interrupted',
  completed: 'Done',
  errored: 'Error',
  shutdown: 'Stopped',
  notfound: 'Gone',
};

export function subagentStatusWord(status: unknown): string {
  const s = str(status);
  if (s === '') return 'Unknown';
  return kSubagentStatusWords[s.toLowerCase()] ?? s;
}

export function subagentName(row: SubagentRow): string {
  return row.nickname || row.role || (row.path ?? '').split('/').filter(Boolean).at(-1) || `${row.threadId.slice(0, 8)}…`;
}

// Running ones first; each side keeps its order.
export function orderSubagents<T extends SubagentRow>(rows: readonly T[]): T[] {
  return [...rows.filter((r) => subagentRunning(r.status)), ...rows.filter((r) => !subagentRunning(r.status))];
}

export type DiffLine = { sign: '+' | '-' | ' '; text: string };

// Lines are paired by position, not aligned: a changed line is one removal and one addition.
export function lineDiff(oldText: string, newText: string): DiffLine[] {
  const a = oldText === '' ? [] : oldText.split('\n');
  const b = newText === '' ? [] : newText.split('\n');
  const lines: DiffLine[] = [];
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    if (a[i] !== undefined && a[i] === b[i]) {
      lines.push({ sign: ' ', text: a[i]! });
      continue;
    }
    if (a[i] !== undefined) lines.push({ sign: '-', text: a[i]! });
    if (b[i] !== undefined) lines.push({ sign: '+', text: b[i]! });
  }
  return lines;
}

const kBroadAuthFailures = [
  'login required', 'claude login', 'not logged in', 'authentication required', 'authentication_error', 'failed to authenticate',
  'auth required', 'oauth token has expired', 'token has expired', 'token expired', 'session expired', 'not authenticated',
  'please obtain a new token', 'refresh your existing token', 'no refresh token', 'no access token', 'please sign in',
  'does not have access', 'please login again', 're-authenticate', 'reauthenticate', 'sign-in required', 'signin required',
  'sign-in expired', 'signin expired', 'invalid api key', 'please run /login', 'token_invalidated', 'token has been invalidated',
];

export function isBroadAuthFailure(text: string): boolean {
  const lower = text.toLowerCase();
  return kBroadAuthFailures.some((needle) => lower.includes(needle));
}

const kStrictAuthFailures = [
  'authentication_error', 'failed to authenticate', 'oauth token has expired', 'token expired', 'token has expired', 'token is expired',
  'session expired', 'session has expired', 'session is expired', 'no refresh token', 'no access token', 'invalid api key',
  'please run /login', 'token_invalidated', 'token has been invalidated',
];

// Only a short text counts: a long reply that merely mentions an expired token is an answer.
export function isStrictAuthFailure(text: string): boolean {
  const lower = text.toLowerCase();
  return text.length <= 500 && kStrictAuthFailures.some((needle) => lower.includes(needle));
}
