// What the message list shows for a conversation's messages, apart from how it is drawn: which
// messages become rows, where the provider changed, how a failed reply reads and what a tool-call
// card says.
import type { ChatMessage, ToolCall } from '../messages';

export interface ProviderBoundary {
  fromProvider: string;
  fromModel: string;
  toProvider: string;
  toModel: string;
}

export type DisplayEntry =
  | { kind: 'tool-group'; id: string; calls: ChatMessage[] }
  | { kind: 'message'; message: ChatMessage; boundary: ProviderBoundary | null };

export const kToolGroupMinimum = 3;

// An employee's own tool audit is kept in its conversation but is not shown there.
function isEmployeeToolAudit(message: ChatMessage): boolean {
  return (
    message.type === 'tool_call' ||
    message.type === 'tool_result' ||
    message.id.includes(':tool_audit:') ||
    message.content.startsWith('> **Tool audit:**')
  );
}

// The ids of the messages the entries draw: each message row, and each call inside a group (shown
// by its group).
export function drawnMessageIds(entries: readonly DisplayEntry[]): Set<string> {
  const ids = new Set<string>();
  for (const entry of entries) {
    if (entry.kind === 'message') ids.add(entry.message.id);
    else for (const call of entry.calls) ids.add(call.id);
  }
  return ids;
}

export function displayEntries(messages: readonly ChatMessage[], employeeConversation = false): DisplayEntry[] {
  const shown = employeeConversation ? messages.filter((message) => !isEmployeeToolAudit(message)) : messages;
  const entries: DisplayEntry[] = [];
  let run: ChatMessage[] = [];
  let previousAssistant: ChatMessage | null = null;
  const endRun = () => {
    if (run.length >= kToolGroupMinimum) entries.push({ kind: 'tool-group', id: run[0]!.id, calls: run });
    else for (const call of run) entries.push({ kind: 'message', message: call, boundary: null });
    run = [];
  };
  for (const message of shown) {
    if (message.type === 'tool_call') {
      run.push(message);
      continue;
    }
    if (message.type === 'tool_result') continue;
    endRun();
    let boundary: ProviderBoundary | null = null;
    if (message.type === 'assistant') {
      const provider = message.provider ?? '';
      const model = message.modelId ?? '';
      if (previousAssistant !== null) {
        const fromProvider = previousAssistant.provider ?? '';
        const fromModel = previousAssistant.modelId ?? '';
        if (fromProvider !== provider || fromModel !== model) {
          boundary = { fromProvider, fromModel, toProvider: provider, toModel: model };
        }
      }
      previousAssistant = message;
    }
    entries.push({ kind: 'message', message, boundary });
  }
  endRun();
  return entries;
}

export type FailureClass = 'balance' | 'sign-in' | 'other';

const kSignInPhrases = [
  'login required',
  'claude login',
  'not logged in',
  'authentication required',
  'authentication_error',
  'failed to authenticate',
  'auth required',
  'oauth token has expired',
  'token has expired',
  'token expired',
  'session expired',
  'not authenticated',
  'please obtain a new token',
  'refresh your existing token',
  'no refresh token',
  'no access token',
  'please sign in',
  'does not have access',
  'please login again',
  're-authenticate',
  'sign-in required',
  'signin required',
  'sign-in expired',
  'signin expired',
  'invalid api key',
  'please run /login',
  'token_invalidated',
  'token has been invalidated',
];

// Balance comes first: a 402 that also mentions a session is still a top-up.
export function failureClass(error: string, signedIn: boolean): FailureClass {
  const text = error.toLowerCase();
  const balance =
    /\b402\b/.test(text) ||
    text.includes('payment required') ||
    /insufficient[\s\S]*(balance|credit|fund)/.test(text) ||
    /not enough[\s\S]*credit/.test(text) ||
    /vezarevezu[\s\S]*insufficient/.test(text);
  if (balance) return 'balance';
  if (kSignInPhrases.some((phrase) => text.includes(phrase))) return 'sign-in';
  const tooLong = text.includes('prompt is too long') || /context (length|window)[\s\S]*exceed/.test(text);
  if (tooLong && !signedIn) return 'sign-in';
  return 'other';
}

export type StatusBadge = 'Running' | 'Completed' | 'Failed' | 'Pending';

export function statusBadge(status: string): StatusBadge {
  const text = status.toLowerCase();
  if (text.includes('running') || text.includes('progress')) return 'Running';
  if (text.includes('complete') || text.includes('success')) return 'Completed';
  if (text.includes('error') || text.includes('fail')) return 'Failed';
  return 'Pending';
}

export function cut(text: string, limit: number): string {
  return text.length <= limit ? text : `${text.slice(0, limit - 3)}...`;
}

const isText = (value: unknown): value is string => typeof value === 'string' && value !== '';

export function toolParameters(call: ToolCall): Record<string, unknown> {
  if (call.parameters !== undefined) return call.parameters;
  if (call.arguments === undefined) return {};
  try {
    const parsed: unknown = JSON.parse(call.arguments);
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function toolSummary(parameters: Record<string, unknown>): string {
  const keys = Object.keys(parameters);
  if (keys.length === 0) return 'No parameters';
  const p = parameters;
  if (isText(p.command)) return cut(isText(p.description) ? p.description : p.command, 100);
  if (Array.isArray(p.todos)) {
    const todos = p.todos as Array<{ status?: unknown }>;
    const done = todos.filter((todo) => todo.status === 'completed').length;
    const active = todos.filter((todo) => todo.status === 'in_progress').length;
    const pending = todos.length - done - active;
    return active > 0
      ? `${todos.length} todos (${done} done, ${active} in progress)`
      : `${todos.length} todos (${done} done, ${pending} pending)`;
  }
  if (typeof p.old_string === 'string' && typeof p.new_string === 'string') {
    return `Replace "${cut(p.old_string, 40)}" → "${cut(p.new_string, 40)}"`;
  }
  if (typeof p.content === 'string' && isText(p.file_path)) return `Writing to ${cut(p.file_path, 80)}`;
  if (isText(p.description)) return cut(p.description, 100);
  for (const key of ['file_path', 'path', 'notebook_path']) {
    const value = p[key];
    if (isText(value)) return cut(value, 100);
  }
  if (isText(p.pattern)) return `${cut(p.pattern, 60)}${isText(p.glob) ? ` in ${p.glob}` : ''}`;
  if (isText(p.url)) return `${cut(p.url, 80)}${isText(p.prompt) ? `: ${cut(p.prompt, 40)}` : ''}`;
  if (isText(p.query)) return cut(p.query, 100);
  if (isText(p.skill)) return cut(`/${p.skill} ${typeof p.args === 'string' ? p.args : ''}`, 100);
  const first = p[keys[0]!];
  if (isText(first)) return cut(`${keys[0]}: ${first}`, 100);
  return 'No description available';
}

const plural = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;

export function groupSummary(calls: readonly ToolCall[]): string {
  let searched = 0;
  let edited = 0;
  let created = 0;
  let commands = 0;
  let todo = false;
  let other = 0;
  for (const call of calls) {
    const kind = call.kind.toLowerCase();
    if (call.title.toLowerCase().includes('todo') || kind === 'todowrite') todo = true;
    else if (['read', 'file', 'glob', 'grep'].includes(kind)) searched += 1;
    else if (kind === 'edit') edited += 1;
    else if (kind === 'write' || kind === 'notebookedit') created += 1;
    else if (['bash', 'command', 'execute'].includes(kind)) commands += 1;
    else other += 1;
  }
  const parts: string[] = [];
  if (searched > 0) parts.push(`searched ${plural(searched, 'file', 'files')}`);
  if (edited > 0) parts.push(`edited ${plural(edited, 'file', 'files')}`);
  if (created > 0) parts.push(`created ${plural(created, 'file', 'files')}`);
  if (commands > 0) parts.push(`ran ${plural(commands, 'command', 'commands')}`);
  if (todo) parts.push('updated task list');
  if (parts.length === 0 && other > 0) parts.push(plural(other, 'operation', 'operations'));
  if (parts.length === 0) return 'No operations';
  if (parts.length <= 2) return parts.join(' and ');
  return `${parts.slice(0, -1).join(', ')}, and ${parts.at(-1)}`;
}

// Context the page put into a message for the model; a transcript leaves it out.
export function isInjectedBlock(text: string): boolean {
  if (text.includes('# Tavro connected-account confirmation')) return true;
  if (!text.includes('# Active Skills')) return false;
  if (text.includes('list_agent_publishers') && text.includes('call_publisher')) return true;
  return ['Skill runtime directory', 'Before using this skill, open', '/SKILL.md'].some((marker) => text.includes(marker));
}

export const kPrivilegedHeader = 'Privileged & Confidential. Prepared at the Direction of Counsel.';

export function chatTranscript(
  messages: readonly ChatMessage[],
  options: { privacyMode: boolean; exportedAt?: string; heading?: string },
): string | null {
  const spoken = messages.filter(
    (message) => (message.type === 'user' || message.type === 'assistant') && message.content.trim() !== '',
  );
  if (spoken.length === 0) return null;
  const parts: string[] = [];
  if (options.privacyMode) parts.push(kPrivilegedHeader, '---');
  parts.push(options.heading ?? '# Chat History');
  if (options.exportedAt !== undefined) parts.push(`*Exported ${options.exportedAt}*`, '---');
  for (const message of spoken) {
    if (isInjectedBlock(message.content)) continue;
    parts.push(`${message.type === 'user' ? '**You:**' : '**Assistant:**'} ${message.content}`);
  }
  return parts.join('\n\n');
}

const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function findUuidId(value: unknown, depth = 0): string | null {
  if (depth > 20) return null;
  if (typeof value === 'string') {
    const trimmed = value.trim();
    if (!trimmed.startsWith('{') && !trimmed.startsWith('[')) return null;
    try {
      return findUuidId(JSON.parse(trimmed), depth + 1);
    } catch {
      return null;
    }
  }
  if (Array.isArray(value)) {
    for (const item of value) {
      const found = findUuidId(item, depth + 1);
      if (found !== null) return found;
    }
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.id === 'string' && kUuid.test(record.id)) return record.id;
  for (const item of Object.values(record)) {
    const found = findUuidId(item, depth + 1);
    if (found !== null) return found;
  }
  return null;
}

// The reply's data id, else its id, else the first UUID-shaped id anywhere in it.
export function noteIdOf(reply: unknown): string | null {
  if (typeof reply === 'object' && reply !== null) {
    const record = reply as Record<string, unknown>;
    const data = record.data as Record<string, unknown> | undefined;
    if (typeof data === 'object' && data !== null && isText(data.id)) return data.id;
    if (isText(record.id)) return record.id;
  }
  return findUuidId(reply);
}
