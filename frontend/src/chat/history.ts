// The conversation as `orchestrate` reads it: user and assistant turns with their tool calls
// paired to the tool results that answer them.
import type { ChatMessage } from '../conversations/messages';
import { kMaxInlineToolResultBytes, utf8ByteLength, type CaptureToolResult } from './toolResults';

export interface HistoryToolCall {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}

export type HistoryEntry =
  | { role: 'user' | 'system'; content: string }
  | { role: 'assistant'; content: string; tool_calls?: HistoryToolCall[] }
  | { role: 'tool'; tool_call_id: string; content: string };

const kSkippedTypes = new Set(['transition', 'reroute', 'diff', 'thought', 'error']);

function notRetainedRecord(totalLength: number): string {
  return JSON.stringify({
    type: 'tool_result_error',
    truncated: true,
    total_length: totalLength,
    length_unit: 'utf8_bytes',
    recoverable: false,
    error: {
      code: 'RESULT_NOT_RETAINED',
      message: 'Legacy result has no retained handle. Replay must prepare result storage before serialization.',
    },
  });
}

const toolCallIdOf = (message: ChatMessage): string | undefined => message.toolCallId ?? message.toolCall?.toolCallId;

// Oversized results go as the backend's preview; one it could not keep goes as a marker, never whole.
async function toolResultContent(capture: CaptureToolResult, conversationId: string, message: ChatMessage, id: string) {
  const bytes = utf8ByteLength(message.content);
  if (bytes <= kMaxInlineToolResultBytes) return message.content;
  try {
    return await capture(conversationId, id, message.content);
  } catch {
    return notRetainedRecord(bytes);
  }
}

export async function buildOrchestratorHistory(
  capture: CaptureToolResult,
  messages: ChatMessage[],
  conversationId: string,
): Promise<HistoryEntry[]> {
  const entries: HistoryEntry[] = [];
  // The assistant entry tool calls may still attach to: none once a user or tool entry follows it.
  let openAssistant: Extract<HistoryEntry, { role: 'assistant' }> | null = null;

  for (const message of messages) {
    if (message.status !== 'complete') continue;
    if (message.type === 'tool_call') {
      const call = message.toolCall;
      const name = call?.name || call?.kind || call?.title;
      const id = toolCallIdOf(message);
      if (!openAssistant || !name || !id) continue;
      (openAssistant.tool_calls ??= []).push({ id, type: 'function', function: { name, arguments: call?.arguments ?? '' } });
      continue;
    }
    if (message.type === 'tool_result') {
      const id = toolCallIdOf(message);
      if (!id) continue;
      entries.push({ role: 'tool', tool_call_id: id, content: await toolResultContent(capture, conversationId, message, id) });
      openAssistant = null;
      continue;
    }
    if (kSkippedTypes.has(message.type)) continue;
    if (message.role === 'user') {
      entries.push({ role: 'user', content: message.content });
      openAssistant = null;
    } else if (message.role === 'assistant') {
      openAssistant = { role: 'assistant', content: message.content };
      entries.push(openAssistant);
    }
  }
  return pairToolEntries(entries);
}

// The newest `limit` entries of a history (the History Limit counts the conversation's own entries:
// user, assistant and tool ones; the summary and memory entries put in front are not counted). A
// tool result whose call was cut off goes too. No limit below 1.
export function limitHistory(entries: HistoryEntry[], limit: number): HistoryEntry[] {
  if (!Number.isFinite(limit) || limit < 1 || entries.length <= limit) return entries;
  const kept = entries.slice(entries.length - Math.floor(limit));
  let start = 0;
  while (start < kept.length && kept[start]!.role === 'tool') start += 1;
  return kept.slice(start);
}

// A call without its result, and a result without its call, would make the provider refuse the request.
function pairToolEntries(entries: HistoryEntry[]): HistoryEntry[] {
  const answered = new Set<string>();
  const called = new Set<string>();
  for (let i = 0; i < entries.length; i += 1) {
    const entry = entries[i];
    if (entry?.role !== 'assistant' || !entry.tool_calls) continue;
    for (const call of entry.tool_calls) called.add(call.id);
    for (let j = i + 1; j < entries.length; j += 1) {
      const next = entries[j];
      if (next?.role !== 'tool') break;
      answered.add(next.tool_call_id);
    }
  }
  const out: HistoryEntry[] = [];
  const seenCalls = new Set<string>();
  for (const entry of entries) {
    if (entry.role === 'assistant' && entry.tool_calls) {
      const calls = entry.tool_calls.filter((call) => answered.has(call.id));
      for (const call of calls) seenCalls.add(call.id);
      const { tool_calls: _dropped, ...rest } = entry;
      out.push(calls.length > 0 ? { ...rest, tool_calls: calls } : rest);
    } else if (entry.role === 'tool') {
      if (called.has(entry.tool_call_id) && seenCalls.has(entry.tool_call_id)) out.push(entry);
    } else {
      out.push(entry);
    }
  }
  return out;
}
