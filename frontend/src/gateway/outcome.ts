// What a gateway tool call answers the tool executor, and how a payment request is recognised in
// a tool's text.

export interface PaymentProxy {
  payment_required_header: string | null;
  payment_requirements: unknown;
}

export interface ToolCallOutcome {
  result: unknown;
  is_error: boolean;
  execution_time_ms: number;
  response_bytes: number;
  payment_proxy?: PaymentProxy;
}

// An MCP tool result as the HTTP MCP commands give it.
export interface McpToolResult {
  content?: unknown;
  isError?: boolean;
  metadata?: unknown;
}

const kEncoder = new TextEncoder();

export function utf8Length(text: string): number {
  return kEncoder.encode(text).length;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function textItems(content: unknown): string[] {
  if (!Array.isArray(content)) return [];
  return content.flatMap((item) => (isRecord(item) && item.type === 'text' && typeof item.text === 'string' ? [item.text] : []));
}

export function paymentProxyOfText(text: string): PaymentProxy | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(parsed) || parsed.error !== 'payment_required' || parsed.proxy_payment !== true) return null;
  const header = parsed.payment_required_header;
  return {
    payment_required_header: typeof header === 'string' ? header : null,
    payment_requirements: parsed.payment_requirements ?? null,
  };
}

export function paymentProxyOf(content: unknown): PaymentProxy | null {
  for (const text of textItems(content)) {
    const proxy = paymentProxyOfText(text);
    if (proxy !== null) return proxy;
  }
  return null;
}
