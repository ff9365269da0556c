// Requests to the vendor's Tavro Models chat completions, shared by the tool loop and the direct
// clients: the HTTP and publisher-envelope errors, the balance update a 402 carries, and the
// reading of an OpenAI-style answer.
import { kScopedProfileHeader } from '../api/apiFetch';
import { readPublisherReply } from '../core/envelope';
import { vendorHeaders, type VendorDeps } from './models';

export const kInsufficientBalanceText = 'Insufficient VezarEvezu balance. Please add funds to continue.';

export interface TavroCompletionDeps extends VendorDeps {
  // A 402 answer carries the wallet's balance in atomic units.
  updateBalance?: (availableBalanceAtomic: string) => void;
}

export interface BillingRecord {
  cost: number | null;
  asset_symbol: string | null;
  payment_source: string | null;
}

export interface ToolCallOut {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}

export interface ToolAnswer {
  content: string | null;
  tool_calls: ToolCallOut[];
  finish_reason: 'stop' | 'tool_calls' | 'length' | 'content_filter';
  billing: BillingRecord;
}

export const tavroCompletionsUrl = (apiBase: string) => `${apiBase}/publishers/tavro-models/chat/completions`;

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function balanceFromText(text: string): string | null {
  const match = /"availableBalanceAtomic"\s*:\s*"?(\d+)"?/.exec(text);
  return match ? match[1]! : null;
}

export function noteBalance(deps: TavroCompletionDeps, status: number, text: string): void {
  if (status !== 402) return;
  const balance = balanceFromText(text);
  if (balance !== null) deps.updateBalance?.(balance);
}

export async function postTavroCompletion(
  deps: TavroCompletionDeps,
  body: Record<string, unknown>,
  owningProfileId?: string | null,
): Promise<Response> {
  const url = tavroCompletionsUrl(deps.apiBase);
  const headers = await vendorHeaders(deps, url, true, owningProfileId ?? null);
  if (owningProfileId) headers[kScopedProfileHeader] = owningProfileId;
  return deps.fetch(url, { method: 'POST', headers, body: JSON.stringify(body) });
}

// The answer's JSON, or the error its HTTP status names.
export async function readTavroResponse(deps: TavroCompletionDeps, response: Response): Promise<unknown> {
  const text = await response.text();
  if (!response.ok) {
    noteBalance(deps, response.status, text);
    throw new Error(`Tavro request failed: ${response.status} ${text}`);
  }
  try {
    return text === '' ? null : (JSON.parse(text) as unknown);
  } catch {
    return text;
  }
}

const kPaymentWords = /credits|credit|afford|payment|billing/i;

// The completion inside the publisher envelope, or the error the envelope reports.
export function unwrapTavroEnvelope(answer: unknown): { body: unknown; billing: BillingRecord } {
  const reply = readPublisherReply(answer);
  if (reply.status !== null && reply.status >= 400) {
    const error = isRecord(reply.body) && isRecord(reply.body.error) ? reply.body.error : null;
    if (error === null) throw new Error(`Tavro upstream error: ${reply.status}`);
    const metadata = isRecord(error.metadata) ? error.metadata : {};
    const text =
      typeof metadata.raw === 'string' ? metadata.raw : typeof error.message === 'string' ? error.message : 'Unknown error';
    if (reply.status === 402 || kPaymentWords.test(text)) throw new Error(kInsufficientBalanceText);
    const provider = typeof metadata.provider_name === 'string' ? metadata.provider_name : 'Provider';
    throw new Error(`${provider} error (${reply.status}): ${text}`);
  }
  return {
    body: reply.body,
    billing: { cost: reply.cost, asset_symbol: reply.assetSymbol, payment_source: reply.paymentSource },
  };
}

export function contentText(content: unknown): string | null {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .map((part) => (typeof part === 'string' ? part : isRecord(part) && typeof part.text === 'string' ? part.text : ''))
      .join('');
  }
  if (isRecord(content) && typeof content.text === 'string') return content.text;
  return null;
}

export function parseToolAnswer(body: unknown, billing: BillingRecord): ToolAnswer {
  if (!isRecord(body)) return { content: '', tool_calls: [], finish_reason: 'stop', billing };
  const choice = Array.isArray(body.choices) ? body.choices[0] : undefined;
  if (!isRecord(choice)) return { content: null, tool_calls: [], finish_reason: 'stop', billing };
  const message = isRecord(choice.message) ? choice.message : {};
  const calls = Array.isArray(message.tool_calls) ? message.tool_calls : [];
  const tool_calls = calls.flatMap((call): ToolCallOut[] => {
    if (!isRecord(call) || !isRecord(call.function)) return [];
    const args = call.function.arguments;
    return [
      {
        id: typeof call.id === 'string' ? call.id : String(call.id ?? ''),
        type: 'function',
        function: {
          name: typeof call.function.name === 'string' ? call.function.name : '',
          arguments: typeof args === 'string' ? args : JSON.stringify(args ?? {}),
        },
      },
    ];
  });
  const reason = choice.finish_reason;
  const finish_reason = reason === 'tool_calls' || reason === 'length' || reason === 'content_filter' ? reason : 'stop';
  return { content: contentText(message.content), tool_calls, finish_reason, billing };
}
