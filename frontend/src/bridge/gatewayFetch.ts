// The page's requests to the vendor API, carried by the backend's gateway bridge inside the desktop
// shell: the backend attaches the stored credentials and streams the body back as events, which this
// turns into an ordinary streamed Response. Routing (browser fetch outside the shell, the shell's HTTP
// plug-in for other origins) is the caller's: `isGatewayUrl` says which requests belong here.
import { invoke as nativeInvoke, listen as nativeListen } from './invoke';
import type { EventCallback, Invoke, UnlistenFn } from './invoke';

export const GATEWAY_EVENT = 'gateway-http://event';

export interface GatewayHttpRequest {
  requestId: string;
  url: string;
  method: string;
  headers: Record<string, string>;
  // Text bodies from callers that build the record themselves; the page's own requests send
  // `bodyBase64` instead, so bytes that are no UTF-8 reach the wire unchanged.
  body: string | null;
  bodyBase64?: string | null;
  profileId: string | null;
  // The conversation a publisher call's dispatch handle was minted for.
  conversationId: string | null;
}

interface GatewayHttpResponseMeta {
  status: number;
  statusText: string;
  headers: Record<string, string>;
}

interface GatewayHttpEvent {
  requestId: string;
  eventType: 'chunk' | 'error' | 'end';
  chunkBase64: string | null;
  error: string | null;
}

export type Listen = <T = unknown>(event: string, callback: EventCallback<T>) => Promise<UnlistenFn>;

export interface GatewayDeps {
  apiBaseUrl: string;
  activeProfileId: () => string | null;
  invoke?: Invoke;
  listen?: Listen;
  randomId?: () => string;
}

// Headers the backend must never get from the page: it decides about credentials itself, and the
// scoped profile and the conversation travel as `profileId` and `conversationId`.
const kDroppedHeaders = new Set(['authorization', 'x-tavro-scoped-profile', 'x-tavro-conversation-id']);

// Statuses whose Response may not have a body.
const kNullBodyStatuses = new Set([101, 103, 204, 205, 304]);

export function abortError(): DOMException {
  return new DOMException('The operation was aborted.', 'AbortError');
}

export function isGatewayUrl(url: string, apiBaseUrl: string): boolean {
  try {
    return new URL(url, apiBaseUrl).origin === new URL(apiBaseUrl).origin;
  } catch {
    return false;
  }
}

function defaultRandomId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const hex = Math.floor(Math.random() * 0x100000000)
    .toString(16)
    .padStart(8, '0');
  return `gateway-${Date.now()}-${hex}`;
}

export async function buildGatewayRequest(request: Request, deps: GatewayDeps): Promise<GatewayHttpRequest> {
  const headers: Record<string, string> = {};
  request.headers.forEach((value, name) => {
    if (!kDroppedHeaders.has(name.toLowerCase())) headers[name] = value;
  });
  const method = request.method.toUpperCase();
  const bytes = method === 'GET' || method === 'HEAD' ? new Uint8Array() : new Uint8Array(await request.arrayBuffer());
  return {
    requestId: (deps.randomId ?? defaultRandomId)(),
    url: new URL(request.url, deps.apiBaseUrl).toString(),
    method: request.method,
    headers,
    body: null,
    bodyBase64: bytes.length === 0 ? null : encodeBase64(bytes),
    profileId: request.headers.get('x-tavro-scoped-profile') ?? deps.activeProfileId(),
    conversationId: request.headers.get('x-tavro-conversation-id'),
  };
}

function encodeBase64(bytes: Uint8Array): string {
  // In slices: one call with every byte as an argument overflows the stack on large bodies.
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// `callerSignal` is the signal the caller holds, when it gave one: a request's own signal only follows
// it through every copy made on the way, and the web view may collect a copy (and the link with it)
// before the caller aborts, which would leave the backend's request streaming.
export async function proxyThroughBackend(request: Request, deps: GatewayDeps, callerSignal?: AbortSignal): Promise<Response> {
  const invoke = deps.invoke ?? nativeInvoke;
  const listen = deps.listen ?? nativeListen;
  const signal = callerSignal ?? request.signal;
  if (signal.aborted) throw abortError();
  const record = await buildGatewayRequest(request, deps);

  let unlisten: UnlistenFn | null = null;
  let unsubscribed = false;
  // The abort listener goes with the subscription, but not before the head has arrived: until
  // then an abort must still fail the pending start, even when the body's events overtook it.
  let answered = false;
  let detachAbort: (() => void) | null = null;
  const releaseAbort = () => {
    if (!unsubscribed || !answered) return;
    detachAbort?.();
    detachAbort = null;
  };
  const unsubscribe = () => {
    if (unsubscribed) return;
    unsubscribed = true;
    unlisten?.();
    releaseAbort();
  };
  const cancelBackend = () => {
    invoke('gateway_http_cancel', { requestId: record.requestId }).catch(() => {});
  };

  // The body is handed out as the reader asks for it, so a failure reported after some pieces still
  // lets the reader see those pieces first (erroring a stream would drop what it has queued).
  const queue: Uint8Array[] = [];
  let ending: { failure: unknown } | null = null;
  let settled = false; // no more events are taken for the body
  let wake: (() => void) | null = null;
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const deliver = (resolve: () => void) => {
    const next = queue.shift();
    if (next !== undefined) controller.enqueue(next);
    else if (ending === null) {
      wake = () => deliver(resolve);
      return;
    } else if (ending.failure === undefined) controller.close();
    else controller.error(ending.failure);
    resolve();
  };
  const body = new ReadableStream<Uint8Array>(
    {
      start(c) {
        controller = c;
      },
      pull() {
        return new Promise<void>((resolve) => deliver(resolve));
      },
      cancel() {
        settled = true;
        unsubscribe();
        cancelBackend();
      },
    },
    { highWaterMark: 0 },
  );
  const poke = () => {
    const waiting = wake;
    wake = null;
    waiting?.();
  };
  const finish = (failure?: unknown) => {
    if (settled) return;
    settled = true;
    unsubscribe();
    ending = { failure };
    poke();
  };
  // An abort fails the body at once, dropping what the reader has not taken yet.
  const failNow = (failure: unknown) => {
    queue.length = 0;
    settled = true;
    unsubscribe();
    ending = { failure };
    if (wake !== null) poke();
    else {
      try {
        controller.error(failure);
      } catch {
        // the body was already closed
      }
    }
  };

  // Subscribed before the start command: events may overtake its answer.
  unlisten = await listen<GatewayHttpEvent>(GATEWAY_EVENT, ({ payload }) => {
    if (payload.requestId !== record.requestId || settled) return;
    if (payload.eventType === 'chunk') {
      if (payload.chunkBase64) {
        queue.push(decodeBase64(payload.chunkBase64));
        poke();
      }
    } else if (payload.eventType === 'error') {
      finish(new Error(payload.error || 'Gateway request failed'));
    } else {
      finish();
    }
  });
  if (unsubscribed) unlisten();

  let rejectStart: ((reason: unknown) => void) | null = null;
  const aborted = new Promise<never>((_, reject) => {
    rejectStart = reject;
  });
  const onAbort = () => {
    cancelBackend();
    if (answered) failNow(abortError());
    else {
      unsubscribe();
      settled = true;
      rejectStart?.(abortError());
    }
  };
  signal.addEventListener('abort', onAbort, { once: true });
  detachAbort = () => signal.removeEventListener('abort', onAbort);

  let meta: GatewayHttpResponseMeta;
  try {
    meta = await Promise.race([invoke<GatewayHttpResponseMeta>('gateway_http_start', { request: record }), aborted]);
  } catch (error) {
    unsubscribe();
    settled = true;
    detachAbort?.();
    throw error;
  }
  answered = true;
  releaseAbort();
  const nullBody = kNullBodyStatuses.has(meta.status);
  return new Response(nullBody ? null : body, {
    status: meta.status,
    statusText: meta.statusText,
    headers: meta.headers,
  });
}

// A fetch for vendor-origin requests only; `apiFetch` routes everything else elsewhere.
export function createGatewayFetch(deps: GatewayDeps): (input: RequestInfo | URL, init?: RequestInit) => Promise<Response> {
  return (input, init) => {
    // A relative address is one on the vendor API, not on the page's own origin.
    const resolved = input instanceof Request ? input : new URL(String(input), deps.apiBaseUrl).toString();
    return proxyThroughBackend(new Request(resolved, init), deps, init?.signal ?? undefined);
  };
}
