// For tests only: the backend end of the gateway bridge. The start command answers when the test
// says, and the test sends the body events the backend's pump would send.
import { vi } from 'vitest';
import { GATEWAY_EVENT, type GatewayHttpRequest } from '../bridge/gatewayFetch';

type Payload = { requestId: string; eventType: string; chunkBase64: string | null; error: string | null };

export function scriptedGateway() {
  const callbacks = new Set<(event: { payload: Payload }) => void>();
  const started: GatewayHttpRequest[] = [];
  const heads = new Map<string, (meta: unknown) => void>();
  const order: string[] = [];
  let counter = 0;
  const gateway = {
    started,
    order,
    randomId: () => `req-${++counter}`,
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      order.push(command);
      if (command === 'gateway_http_cancel') return null;
      const request = args.request as GatewayHttpRequest;
      started.push(request);
      return new Promise((resolve) => heads.set(request.requestId, resolve));
    }),
    listen: vi.fn(async (event: string, callback: (event: { payload: Payload }) => void) => {
      order.push(`listen ${event}`);
      if (event === GATEWAY_EVENT) callbacks.add(callback);
      return () => callbacks.delete(callback);
    }),
    subscribers: () => callbacks.size,
    answer: (requestId: string, status = 200, headers: Record<string, string> = {}) =>
      heads.get(requestId)?.({ status, statusText: status === 200 ? 'OK' : '', headers }),
    send: (requestId: string, eventType: string, fields: Partial<Payload> = {}) => {
      const payload = { requestId, eventType, chunkBase64: null, error: null, ...fields };
      for (const callback of [...callbacks]) callback({ payload });
    },
    chunk: (requestId: string, text: string) => gateway.send(requestId, 'chunk', { chunkBase64: btoa(text) }),
    cancels: () => gateway.invoke.mock.calls.filter(([command]) => command === 'gateway_http_cancel'),
  };
  return gateway;
}

// Lets pending promise chains run.
export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
