/// <reference types="node" />
// The product runtime script, run by node as a child: the session methods only some agents offer
// answer, for an agent without them, an error that names the method and the agent.
import { spawn, type ChildProcess } from 'node:child_process';
import { createServer } from 'node:net';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';

const kScript = fileURLToPath(new URL('../../../Resources/embedded-runtime/provider-runtime/provider-runtime.mjs', import.meta.url));

const freePort = () =>
  new Promise<number>((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => resolve(port));
    });
  });

describe('runtime session methods an agent may not offer', () => {
  let child: ChildProcess;
  let socket: WebSocket;
  let nextId = 1;
  const waiting = new Map<number, (frame: { result?: unknown; error?: { message: string } }) => void>();
  const call = (method: string, params: Record<string, unknown> = {}) =>
    new Promise<{ result?: unknown; error?: { message: string } }>((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      socket.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    });

  beforeAll(async () => {
    const port = await freePort();
    child = spawn(process.execPath, [kScript, '--host', '127.0.0.1', '--port', String(port)], {
      env: { PATH: process.env.PATH ?? '', TAVRO_PROVIDER_RUNTIME_TOKEN: 'tools-token', HOME: '/nonexistent' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    await new Promise<void>((resolve) => child.stdout!.once('data', () => resolve()));
    for (let attempt = 0; ; attempt += 1) {
      try {
        socket = await new Promise<WebSocket>((resolve, reject) => {
          const ws = new WebSocket(`ws://127.0.0.1:${port}`);
          ws.once('open', () => resolve(ws));
          ws.once('error', reject);
        });
        break;
      } catch (error) {
        if (attempt > 50) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    socket.on('message', (data) => {
      const frame = JSON.parse(data.toString()) as { id?: number; result?: unknown; error?: { message: string } };
      if (typeof frame.id === 'number') waiting.get(frame.id)?.(frame);
    });
    expect((await call('auth', { token: 'tools-token' })).result).toEqual({ ok: true });
    expect((await call('provider_spawn', { agentType: 'lmstudio', localSessionId: 'lm-1', cwd: '/tmp' })).error).toBeUndefined();
  });
  afterAll(() => {
    socket?.close();
    child?.kill('SIGKILL');
  });

  it.each(['provider_compact_thread', 'provider_build_synthetic_transcript', 'provider_native_fork_session', 'provider_mcp_oauth_login'])(
    '%s names itself and the agent',
    async (method) => {
      expect((await call(method, { sessionId: 'lm-1' })).error?.message).toBe(`${method} is not offered by the lmstudio agent`);
      expect((await call(method, { sessionId: 'gone' })).error?.message).toBe('Unknown session: gone');
    },
  );
});
