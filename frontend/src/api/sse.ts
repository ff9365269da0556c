// The page's readers of server-sent events. The plain reader: the body is decoded as UTF-8 across chunk
// boundaries, cut into lines at LF, and every "data:" payload handed
// over until "[DONE]". Blank lines, comments and other fields are skipped.
export async function* readSseData(body: ReadableStream<Uint8Array> | null): AsyncGenerator<string, void> {
  if (body === null) return;
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  // Trimming the payload also drops the CR of a CRLF line end.
  const payloadOf = (line: string): string | null => {
    if (!line.startsWith('data:')) return null;
    return line.slice(line.startsWith('data: ') ? 6 : 5).trim();
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      pending += done ? decoder.decode() : decoder.decode(value, { stream: true });
      let start = 0;
      for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
        const payload = payloadOf(pending.slice(start, end));
        start = end + 1;
        if (payload === null || payload === '') continue;
        if (payload === '[DONE]') return;
        yield payload;
      }
      pending = pending.slice(start);
      if (done) {
        const payload = payloadOf(pending);
        if (payload !== null && payload !== '' && payload !== '[DONE]') yield payload;
        return;
      }
    }
  } finally {
    // Stopping early (or "[DONE]") lets the connection go.
    await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}

// The JSON of each payload; lines that are not JSON are skipped.
export async function* readSseJson(body: ReadableStream<Uint8Array> | null): AsyncGenerator<unknown, void> {
  for await (const payload of readSseData(body)) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(payload);
    } catch {
      continue;
    }
    yield parsed;
  }
}

// ---- Events with names, ids and reconnects (the employees' run streams) ----

export interface SseEvent {
  event: string;
  // The parsed JSON of the joined "data:" lines, else their text.
  data: unknown;
  // The last id seen on the stream (an event without an "id:" line keeps the one before).
  id: string | null;
  // The id this event's own "id:" line gave; absent when it had none.
  ownId?: string;
}

export const kDefaultRetryMs = 3_000;
export const kMaxRetryMs = 30_000;
// The longest line, and the longest data of one event, the reader holds (in UTF-16 code units, about
// bytes for the JSON these streams carry). A stream that never ends a line or an event fails here
// instead of growing the page's memory.
export const kMaxSseEventLength = 2 * 1024 * 1024;
export const kSseTooLong = 'The event stream sent an event larger than 2 MiB, so it was closed.';

export class SseTooLongError extends Error {
  constructor() {
    super(kSseTooLong);
    this.name = 'SseTooLongError';
  }
}

// Whole events: CR LF and CR become LF, an empty line ends an event, its "data:" lines are joined
// with LF. A line or an event's data past kMaxSseEventLength fails the read with SseTooLongError (the
// connection is let go). "id:" and "retry:" are reported through `onField` as they come; an event without data
// lines is not delivered.
export async function* readSseEvents(
  body: ReadableStream<Uint8Array>,
  onField: (field: 'id' | 'retry', value: string) => void = () => {},
): AsyncGenerator<SseEvent, void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  let name = '';
  let data: string[] = [];
  let dataLength = 0;
  let lastId: string | null = null;
  let ownId: string | null = null;
  let trailingCr = false;
  const take = (line: string): SseEvent | null => {
    if (line.length > kMaxSseEventLength) throw new SseTooLongError();
    if (line === '') {
      const out: SseEvent | null =
        data.length === 0 ? null : { event: name === '' ? 'message' : name, data: parseData(data.join('\n')), id: lastId, ...(ownId === null ? {} : { ownId }) };
      name = '';
      ownId = null;
      data = [];
      dataLength = 0;
      return out;
    }
    if (line.startsWith(':')) return null;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') {
      dataLength += value.length + (data.length === 0 ? 0 : 1);
      if (dataLength > kMaxSseEventLength) throw new SseTooLongError();
      data.push(value);
    }
    else if (field === 'event') name = value;
    else if (field === 'id' && !value.includes('\0')) {
      lastId = value;
      ownId = value;
      onField('id', value);
    } else if (field === 'retry' && /^\d+$/.test(value)) onField('retry', value);
    return null;
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      let text = done ? decoder.decode() : decoder.decode(value, { stream: true });
      // A CR at the end of one chunk and an LF at the start of the next are one line end.
      if (trailingCr && text.startsWith('\n')) text = text.slice(1);
      trailingCr = text.endsWith('\r');
      pending += text.replace(/\r\n?/g, '\n');
      let start = 0;
      for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
        const event = take(pending.slice(start, end));
        start = end + 1;
        if (event !== null) yield event;
      }
      pending = pending.slice(start);
      if (pending.length > kMaxSseEventLength) throw new SseTooLongError();
      if (done) return;
    }
  } finally {
    await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}

function parseData(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

export interface SseConnectOptions {
  // Opens one connection; `lastEventId` is sent as "Last-Event-ID" when set.
  open: (lastEventId: string | null, signal: AbortSignal) => Promise<Response>;
  // Every connection attempt counts, the first included.
  maxAttempts: number;
  signal: AbortSignal;
  sleep?: (ms: number) => Promise<void>;
}

// The wait after failed attempt n: min(retry × 2^(n−1), 30,000 ms).
export function reconnectDelay(retryMs: number, failedAttempt: number): number {
  return Math.min(retryMs * 2 ** (failedAttempt - 1), kMaxRetryMs);
}

// The events of a stream that reconnects after a failed connection or a read error, resuming
// after the last event id seen. A stream that ends normally is finished. A non-success status
// fails with "SSE failed: {status} {statusText}", a missing body with "No body in SSE response";
// the last failure is thrown once the attempts are spent. A line or event past the bound is thrown at
// once, without a reconnect.
export async function* connectSse(options: SseConnectOptions): AsyncGenerator<SseEvent, void> {
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  let lastEventId: string | null = null;
  let retryMs = kDefaultRetryMs;
  for (let attempt = 1; ; attempt += 1) {
    let failure: unknown;
    try {
      const response = await options.open(lastEventId, options.signal);
      if (!response.ok) throw new Error(`SSE failed: ${response.status} ${response.statusText}`);
      if (response.body === null) throw new Error('No body in SSE response');
      const onField = (field: 'id' | 'retry', value: string) => {
        if (field === 'id') lastEventId = value;
        else retryMs = Number(value);
      };
      for await (const event of readSseEvents(response.body, onField)) yield event;
      return;
    } catch (error) {
      failure = error;
    }
    if (options.signal.aborted) throw failure;
    // The same stream would send the same oversized event again.
    if (failure instanceof SseTooLongError) throw failure;
    if (attempt >= options.maxAttempts) throw failure;
    await sleep(reconnectDelay(retryMs, attempt));
  }
}
