// The vendor's reply envelopes, read in one place for every page call.

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// {"data": …} alone or beside "pagination" is an envelope; "data" beside anything else
// (e.g. "meta") is the payload itself.
export function unwrapData(value: unknown): unknown {
  if (!isObject(value) || !('data' in value)) return value;
  for (const key of Object.keys(value)) if (key !== 'data' && key !== 'pagination') return value;
  return value.data;
}

export interface PublisherReply {
  status: number | null;
  body: unknown;
  cost: number | null;
  assetSymbol: string | null;
  paymentSource: string | null;
}

// A publisher's answer comes as {status, body, cost, asset_symbol, payment_source}; anything else
// is taken as the body itself. A body sent as JSON text is parsed.
export function readPublisherReply(value: unknown): PublisherReply {
  if (!isObject(value) || !('body' in value) || typeof value.status !== 'number') {
    return { status: null, body: unwrapData(value), cost: null, assetSymbol: null, paymentSource: null };
  }
  let body = value.body;
  if (typeof body === 'string') {
    try {
      body = JSON.parse(body) as unknown;
    } catch {
      // Plain text stays text.
    }
  }
  return {
    status: value.status,
    body: unwrapData(body),
    cost: typeof value.cost === 'number' ? value.cost : null,
    assetSymbol: typeof value.asset_symbol === 'string' ? value.asset_symbol : null,
    paymentSource: typeof value.payment_source === 'string' ? value.payment_source : null,
  };
}
