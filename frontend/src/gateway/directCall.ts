// A publisher tool on a connected account the user chose: the publisher's HTTP path on the vendor
// API, never the hosted MCP connection. Inside the desktop shell the backend attaches the owning
// profile's credentials; only outside it does the page send the vendor API key itself.
import { McpGatewayError } from './errors';
import type { PaymentProxy, ToolCallOutcome } from './outcome';
import { paymentProxyOfText, utf8Length } from './outcome';

export interface DirectCallDeps {
  apiBase: string;
  send: (request: Request) => Promise<Response>;
  // Whether a request to this URL is carried by the backend's gateway bridge.
  bridged: (url: string) => boolean;
  apiKey: (profileId: string) => Promise<string | null>;
}

export interface DirectCall {
  profileId: string;
  publisher: string;
  tool: string;
  args: Record<string, unknown>;
  connectionId: string;
  handle: string | null;
  // The conversation the handle was minted for: the bridge takes it off the request.
  conversationId: string | null;
  payment: unknown;
}

const kScopedProfileHeader = 'x-tavro-scoped-profile';
export const kConversationHeader = 'x-tavro-conversation-id';

function decodedJson(base64: string): unknown {
  try {
    const bytes = Uint8Array.from(atob(base64.trim()), (c) => c.charCodeAt(0));
    return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    return null;
  }
}

// An x402 version 2 payload travels as PAYMENT-SIGNATURE; anything older as X-PAYMENT.
function paymentHeader(payment: unknown): [string, string] | null {
  if (payment === undefined || payment === null || payment === '') return null;
  const text = typeof payment === 'string' ? payment : JSON.stringify(payment);
  const decoded = decodedJson(text);
  const version = typeof decoded === 'object' && decoded !== null ? (decoded as Record<string, unknown>).x402Version : undefined;
  return [version === 2 ? 'PAYMENT-SIGNATURE' : 'X-PAYMENT', text];
}

function parsedOrNull(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export async function callPublisherDirect(deps: DirectCallDeps, call: DirectCall, now: () => number): Promise<ToolCallOutcome> {
  const started = now();
  const url = `${deps.apiBase.replace(/\/+$/, '')}/publishers/${encodeURIComponent(call.publisher)}/_mcp/tools/${encodeURIComponent(call.tool)}`;
  const headers: Record<string, string> = {
    Accept: 'application/json',
    'Content-Type': 'application/json',
    'x-tavro-oauth-connection-id': call.connectionId,
  };
  if (call.handle) headers['x-tavro-auth-handle'] = call.handle;
  if (call.conversationId) headers[kConversationHeader] = call.conversationId;
  const payment = paymentHeader(call.payment);
  if (payment !== null) headers[payment[0]] = payment[1];
  if (deps.bridged(url)) {
    headers[kScopedProfileHeader] = call.profileId;
  } else {
    const key = await deps.apiKey(call.profileId);
    if (!key) throw new McpGatewayError('Tavro API key required - please log in', 401);
    headers.Authorization = `Bearer ${key}`;
  }
  const response = await deps.send(new Request(url, { method: 'POST', headers, body: JSON.stringify(call.args) }));
  const body = await response.text();
  const ok = response.status >= 200 && response.status < 300;
  let paymentProxy: PaymentProxy | null = paymentProxyOfText(body);
  const required = response.headers.get('payment-required');
  if (paymentProxy === null && response.status === 402 && required !== null) {
    paymentProxy = { payment_required_header: required, payment_requirements: parsedOrNull(body) };
  }
  return {
    result: [{ type: 'text', text: body === '' ? JSON.stringify({ data: { status: response.status } }) : body }],
    is_error: !ok,
    execution_time_ms: now() - started,
    response_bytes: utf8Length(body),
    ...(paymentProxy === null ? {} : { payment_proxy: paymentProxy }),
  };
}
