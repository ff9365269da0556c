// Tests only: a scripted agent runtime on a loopback port (HTTP health plus a WebSocket of
// JSON-RPC frames, `auth` first), and timers a test fires by hand.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { WebSocket, WebSocketServer } from 'ws';
import type { SocketFactory, SocketLike, Timers } from './runtimeClient';

export interface Frame {
  id?: number;
  method: string;
  params: Record<string, unknown>;
}

// A handler answers with a result, throws for an error reply, or returns `kHold` to answer later
// through `replyTo`.
export type MethodHandler = (params: Record<string, unknown>, frame: Frame) => unknown;
export const kHold = Symbol('hold');

export interface ScriptedRuntime {
  port: number;
  token: string;
  url: string;
  apiBaseUrl: string;
  frames: Frame[];
  connections: () => number;
  handle: (method: string, handler: MethodHandler) => void;
  replyTo: (id: number, reply: { result?: unknown; error?: unknown }) => void;
  notify: (method: string, params: Record<string, unknown>) => void;
  // The next frame of that method, once it has arrived.
  nextFrame: (method: string) => Promise<Frame>;
  healthBody: unknown;
  dropSockets: () => void;
  close: () => Promise<void>;
}

export async function startScriptedRuntime(token = 'runtime-token'): Promise<ScriptedRuntime> {
  const handlers = new Map<string, MethodHandler>();
  const frames: Frame[] = [];
  const waiters: { method: string; seen: number; resolve: (frame: Frame) => void }[] = [];
  const sockets = new Set<WebSocket>();
  let connections = 0;
  const state = { healthBody: { ok: true } as unknown };
  const server: Server = createServer((request, response) => {
    if (request.url === '/__tavro/health') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify(state.healthBody));
      return;
    }
    response.writeHead(404);
    response.end();
  });
  const wss = new WebSocketServer({ server });
  const send = (socket: WebSocket, frame: Record<string, unknown>) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ jsonrpc: '2.0', ...frame }));
  };
  const owner = new Map<number, WebSocket>();
  wss.on('connection', (socket) => {
    connections += 1;
    sockets.add(socket);
    let authenticated = false;
    socket.on('close', () => sockets.delete(socket));
    socket.on('message', async (data) => {
      const frame = JSON.parse(data.toString()) as Frame;
      frame.params ??= {};
      frames.push(frame);
      for (const waiter of [...waiters]) {
        const count = frames.filter((f) => f.method === waiter.method).length;
        if (frame.method === waiter.method && count > waiter.seen) {
          waiters.splice(waiters.indexOf(waiter), 1);
          waiter.resolve(frame);
        }
      }
      if (frame.method === 'auth' && !handlers.has('auth')) {
        authenticated = frame.params.token === token;
        send(socket, authenticated ? { id: frame.id, result: { ok: true } } : { id: frame.id, error: { code: -32000, message: 'Invalid provider runtime token' } });
        return;
      }
      if (!authenticated && frame.method !== 'auth') {
        send(socket, { id: frame.id, error: { code: -32000, message: `Not authenticated: ${frame.method} refused before auth` } });
        return;
      }
      const handler = handlers.get(frame.method);
      if (!handler) {
        send(socket, { id: frame.id, error: { code: -32601, message: `Unknown method: ${frame.method}` } });
        return;
      }
      owner.set(frame.id!, socket);
      try {
        const result = await handler(frame.params, frame);
        if (result === kHold) return;
        send(socket, { id: frame.id, result: result ?? null });
      } catch (error) {
        send(socket, { id: frame.id, error: { code: -32000, message: error instanceof Error ? error.message : String(error) } });
      }
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    port,
    token,
    url: `ws://127.0.0.1:${port}`,
    apiBaseUrl: `http://127.0.0.1:${port}`,
    frames,
    connections: () => connections,
    handle: (method, handler) => handlers.set(method, handler),
    replyTo: (id, reply) => {
      const socket = owner.get(id);
      if (socket) send(socket, { id, ...reply });
    },
    notify: (method, params) => {
      for (const socket of sockets) send(socket, { method, params });
    },
    nextFrame: (method) => {
      const seen = frames.filter((f) => f.method === method).length;
      return new Promise((resolve) => waiters.push({ method, seen, resolve }));
    },
    get healthBody() {
      return state.healthBody;
    },
    set healthBody(body: unknown) {
      state.healthBody = body;
    },
    dropSockets: () => {
      for (const socket of sockets) socket.terminate();
    },
    close: async () => {
      for (const socket of sockets) socket.terminate();
      await new Promise<void>((resolve) => wss.close(() => resolve()));
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

// The `ws` client in the browser socket's shape (Node 20 has no global WebSocket).
export const wsSocketFactory: SocketFactory = (url) => new WebSocket(url) as unknown as SocketLike;

// `now` moves by the delay of each timer fired.
export function manualTimers() {
  let next = 1;
  let now = 1_000_000;
  const armed = new Map<number, { callback: () => void; ms: number }>();
  const timers: Timers = {
    set: (callback, ms) => {
      const handle = next++;
      armed.set(handle, { callback, ms });
      return handle;
    },
    clear: (handle) => armed.delete(handle as number),
  };
  return {
    timers,
    now: () => now,
    armed: () => [...armed.values()].map((entry) => entry.ms),
    // Fires every armed timer of that delay.
    fire: (ms: number) => {
      now += ms;
      for (const [handle, entry] of [...armed]) {
        if (entry.ms !== ms) continue;
        armed.delete(handle);
        entry.callback();
      }
    },
  };
}
