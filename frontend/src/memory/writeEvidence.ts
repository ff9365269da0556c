// A memory note the interceptor moved to the cloud, shown as a tool entry in the transcript of each
// Claude-family session working in that note's project.
import type { ToolCall } from '../conversations/messages';
import { isObject } from './replies';

export const kMaxWriteEvidence = 20;
export const kClaudeFamilyAgents = new Set(['claude-code', 'claude-codex', 'planner-runner']);
// An event's path or text longer than this is not one the interceptor sent.
const kMaxEventText = 8_192;

export interface InterceptedWrite {
  path: string;
  renderedMemoryMd: string | null;
  renderError: string | null;
}

// Claude Code's folder name for a project: links are not resolved, and every UTF-16 unit other than
// an ASCII letter, digit or "-" becomes "-" (so a character outside the BMP gives two).
export function encodeProjectFolder(cwd: string): string {
  const plain = cwd.replace(/\\/g, '/').replace(/^\//, '').replace(/:/g, '');
  let out = '-';
  for (let index = 0; index < plain.length; index += 1) {
    const code = plain.charCodeAt(index);
    const kept = (code >= 48 && code <= 57) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || code === 45;
    out += kept ? plain[index] : '-';
  }
  return out;
}

export function readInterceptedWrite(payload: unknown): InterceptedWrite | null {
  if (!isObject(payload)) return null;
  const text = (value: unknown) => (typeof value === 'string' && value !== '' && value.length <= kMaxEventText ? value : null);
  const path = text(payload.path);
  if (path === null) return null;
  return { path, renderedMemoryMd: text(payload.rendered_memory_md), renderError: text(payload.render_error) };
}

export function writeTouchesFolder(write: InterceptedWrite, cwd: string): boolean {
  if (cwd === '') return false;
  const encoded = encodeProjectFolder(cwd);
  return write.path.replace(/\\/g, '/').split('/').includes(encoded);
}

export function evidenceRecord(sessionId: string, write: InterceptedWrite, nowMs: number): ToolCall {
  const parts = ['Persisted Claude memory to claude_agent_preferences', `source=${write.path}`];
  if (write.renderedMemoryMd !== null) parts.push(`memory_md=${write.renderedMemoryMd}`);
  if (write.renderError !== null) parts.push(`render_error=${write.renderError}`);
  return {
    toolCallId: `claude-memory:${sessionId}:${nowMs}:${write.path}`,
    name: 'claude_memory_interceptor',
    title: 'Claude Memory Interceptor',
    kind: 'database',
    status: 'completed',
    result: parts.join('; '),
    isError: false,
  };
}

// The session's list with the record added, the oldest dropped past the limit.
export function appendEvidence(list: readonly ToolCall[] | undefined, record: ToolCall): ToolCall[] {
  const next = [...(list ?? []), record];
  return next.length > kMaxWriteEvidence ? next.slice(next.length - kMaxWriteEvidence) : next;
}
