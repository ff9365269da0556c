// Oversized tool output stays in the backend; the model gets the preview that points into it.
import type { ChatBridge } from '../conversations/commands';

export const kMaxInlineToolResultBytes = 30_000;

export interface ToolResult {
  tool_call_id: string;
  content: string;
  is_error: boolean;
}

const utf8 = new TextEncoder();

// Limits are in UTF-8 bytes, as the backend counts them; string length undercounts multi-byte text.
export function utf8ByteLength(text: string): number {
  return utf8.encode(text).length;
}

interface StructuredError {
  code: string;
  message: string;
}

// The retained-result commands fail with {code, message}, as an object or as its JSON text.
function structuredError(error: unknown): StructuredError | null {
  let value: unknown = error;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (typeof value !== 'object' || value === null) return null;
  const { code, message } = value as Record<string, unknown>;
  return typeof code === 'string' && typeof message === 'string' ? { code, message } : null;
}

export function retentionErrorContent(error: unknown): string {
  const structured = structuredError(error);
  const known = structured !== null && structured.code.startsWith('RESULT_');
  const code = known ? structured.code : 'RESULT_STORAGE_FAILED';
  const message = known
    ? structured.message
    : 'The tool ran, but its complete result could not be retained. Do not automatically repeat a paid or mutating operation.';
  return JSON.stringify({ type: 'tool_result_error', recoverable: code === 'RESULT_INVALID_RANGE', error: { code, message } });
}

export type CaptureToolResult = (conversationId: string, toolCallId: string, content: string) => Promise<string>;

export function captureToolResultCommand(bridge: Pick<ChatBridge, 'invoke'>): CaptureToolResult {
  return (conversationId, toolCallId, content) =>
    bridge.invoke<string>('capture_tool_result', { conversationId, toolCallId, content });
}

export async function retainLargeToolResult(
  capture: CaptureToolResult,
  result: ToolResult,
  conversationId: string | null | undefined,
): Promise<ToolResult> {
  if (utf8ByteLength(result.content) <= kMaxInlineToolResultBytes) return result;
  if (!conversationId) {
    return { ...result, content: retentionErrorContent(null), is_error: true };
  }
  try {
    const preview = await capture(conversationId, result.tool_call_id, result.content);
    return { ...result, content: preview };
  } catch (error) {
    return { ...result, content: retentionErrorContent(error), is_error: true };
  }
}
