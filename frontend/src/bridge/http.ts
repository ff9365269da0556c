// The page's HTTP client for outside hosts: the desktop shell sends the request itself, only to the
// hosts on its allow-list, and follows redirects hop by hop against the same list. The answer is an
// ordinary Response whose body the shell hands over one chunk at a time as the page reads it.
//
//   fetch(input, init?) → Promise<Response>, as the browser's fetch. `init` may add
//     maxRedirections (0 hands a redirect back as it is; the shell's default is 20) and
//     connectTimeout (milliseconds until the connection is up).
//   It rejects with a TypeError carrying the shell's message ("url not allowed on the configured
//   scope: …" for a host off the list), or with the signal's reason once the signal aborts.
//
// The commands and their JSON are described in src/shell/page_http.hpp.
import * as native from './native';
import type { Invoke } from './native';

export interface HttpFetchInit extends RequestInit {
  maxRedirections?: number;
  connectTimeout?: number;
}

export type HttpFetch = (input: RequestInfo | URL, init?: HttpFetchInit) => Promise<Response>;

interface FetchSendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

// Statuses whose Response may not have a body.
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

// The browser's fetch fails with a TypeError; the shell's text is kept as its message.
function failure(reason: unknown): TypeError {
  return new TypeError(typeof reason === 'string' ? reason : String(reason));
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Text goes as text; anything else as its bytes.
async function requestData(request: Request, init: HttpFetchInit | undefined): Promise<string | number[] | null> {
  if (request.body === null) return null;
  if (typeof init?.body === 'string') return request.text();
  return Array.from(new Uint8Array(await request.arrayBuffer()));
}

function bodyStream(invoke: Invoke, rid: number, signal: AbortSignal | null): ReadableStream<Uint8Array> {
  let settled = false;
  let onAbort: (() => void) | undefined;
  const settle = () => {
    settled = true;
    if (onAbort !== undefined) signal?.removeEventListener('abort', onAbort);
  };
  const drop = () => invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
  return new ReadableStream<Uint8Array>(
    {
      start(controller) {
        if (signal === null) return;
        onAbort = () => {
          if (settled) return;
          settle();
          void drop();
          controller.error(abortReason(signal));
        };
        signal.addEventListener('abort', onAbort, { once: true });
      },
      async pull(controller) {
        let chunk: string | null;
        try {
          chunk = await invoke<string | null>('plugin:http|fetch_read_body', { rid });
        } catch (error) {
          // After an abort or a cancel the stream has already ended; the read's failure is expected.
          if (settled) return;
          settle();
          controller.error(failure(error));
          return;
        }
        if (settled) return;
        if (chunk === null) {
          settle();
          controller.close();
          return;
        }
        controller.enqueue(decodeBase64(chunk));
      },
      cancel() {
        if (settled) return;
        settle();
        void drop();
      },
    },
    // Nothing is read ahead of the page: each read asks the shell for the next chunk.
    { highWaterMark: 0 },
  );
}

function toResponse(invoke: Invoke, answer: FetchSendAnswer, method: string, signal: AbortSignal | null): Response {
  const headers = new Headers();
  for (const [name, value] of answer.headers) {
    try {
      headers.append(name, value);
    } catch {
      // A header the page's Headers cannot hold is left out rather than failing the answer.
    }
  }
  const hasBody = method !== 'HEAD' && !NULL_BODY_STATUSES.has(answer.status);
  if (!hasBody) void invoke('plugin:http|fetch_cancel_body', { rid: answer.rid }).catch(() => {});
  let response: Response;
  try {
    response = new Response(hasBody ? bodyStream(invoke, answer.rid, signal) : null, {
      status: answer.status,
      statusText: answer.statusText,
      headers,
    });
  } catch (error) {
    if (hasBody) void invoke('plugin:http|fetch_cancel_body', { rid: answer.rid }).catch(() => {});
    throw failure(error instanceof Error ? error.message : error);
  }
  // A constructed Response has no URL of its own; the page wants where the request ended up.
  Object.defineProperty(response, 'url', { value: answer.url });
  return response;
}

export function createHttpFetch(invoke: Invoke): HttpFetch {
  return async (input, init) => {
    const signal = init?.signal ?? (input instanceof Request ? input.signal : null);
    if (signal?.aborted) throw abortReason(signal);
    const { maxRedirections, connectTimeout, ...requestInit } = init ?? {};
    const request = new Request(input, requestInit);
    const clientConfig = {
      method: request.method,
      url: request.url,
      headers: [...request.headers],
      data: await requestData(request, init),
      ...(maxRedirections === undefined ? {} : { maxRedirections }),
      ...(connectTimeout === undefined ? {} : { connectTimeout }),
    };

    let rid: number;
    try {
      rid = await invoke<number>('plugin:http|fetch', { clientConfig });
    } catch (error) {
      throw failure(error);
    }
    const cancel = () => void invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    if (signal?.aborted) {
      cancel();
      throw abortReason(signal);
    }
    signal?.addEventListener('abort', cancel, { once: true });
    let answer: FetchSendAnswer;
    try {
      answer = await invoke<FetchSendAnswer>('plugin:http|fetch_send', { rid });
    } catch (error) {
      if (signal?.aborted) throw abortReason(signal);
      throw failure(error);
    } finally {
      signal?.removeEventListener('abort', cancel);
    }
    // Aborted while the answer was on its way: the body is not wanted.
    if (signal?.aborted) {
      void invoke('plugin:http|fetch_cancel_body', { rid: answer.rid }).catch(() => {});
      throw abortReason(signal);
    }
    return toResponse(invoke, answer, request.method, signal);
  };
}

export const fetch: HttpFetch = createHttpFetch(native.invoke);
