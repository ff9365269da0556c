// The runtime's own inputs under abuse: an agent that writes one endless output line, a socket
// that never authenticates, and a frame far larger than any request. Prints one JSON line of
// findings; the test reads it. Every wait is bounded, so a regression fails instead of hanging.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const runtimeDir = path.resolve(process.argv[2]);
const { MAX_LINE_CHARS, StdioRpcPeer } = await import(pathToFileURL(path.join(runtimeDir, 'cli-session.mjs')).href);
const WebSocket = createRequire(path.join(runtimeDir, 'package.json'))('ws');

const within = (ms, promise, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms).unref())]);

// An agent whose output is one line without end. The peer must stop it once the line passes the
// cap, and must not have read much beyond it.
async function runawayLine() {
  const child = spawn('/bin/bash', ['-c', 'echo \'{"id":0,"result":1}\'; yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx | tr -d "\\n"'], {
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  let read = 0;
  child.stdout.on('data', (chunk) => {
    read += chunk.length;
    // Far past the cap: the peer did not stop it.
    if (read > 20 * MAX_LINE_CHARS) child.kill('SIGKILL');
  });
  const peer = new StdioRpcPeer(child, {});
  const answer = peer.request('ping', {}).then(
    () => 'answered',
    (error) => error.message,
  );
  const [code, signal] = await within(60_000, new Promise((resolve) => child.once('exit', (c, s) => resolve([c, s]))), 'agent exit');
  return { signal, code, answer: await answer, readPastCap: read - MAX_LINE_CHARS, cap: MAX_LINE_CHARS };
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const residentKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? NaN);

async function sockets() {
  const port = await freePort();
  const token = 'inputs-driver-token';
  const runtime = spawn(process.execPath, [path.join(runtimeDir, 'provider-runtime.mjs'), '--host', '127.0.0.1', '--port', String(port)], {
    env: { ...process.env, TAVRO_PROVIDER_RUNTIME_TOKEN: token },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  try {
    await within(
      30_000,
      new Promise((resolve) => {
        let seen = '';
        runtime.stdout.on('data', (chunk) => {
          seen += chunk;
          if (seen.includes('listening')) resolve();
        });
      }),
      'runtime start',
    );
    const url = `ws://127.0.0.1:${port}`;
    const opened = async () => {
      const socket = new WebSocket(url);
      await within(10_000, new Promise((resolve, reject) => socket.once('open', resolve).once('error', reject)), 'socket open');
      return socket;
    };
    const closed = (socket) => new Promise((resolve) => socket.once('close', (code) => resolve(code)));

    // Never authenticates: the runtime closes it on its own.
    const idle = await opened();
    const idleClosed = await within(30_000, closed(idle), 'unauthenticated socket close');

    // Authenticated, then one frame of 12 MiB: refused from its header, never buffered.
    const socket = await opened();
    const authed = new Promise((resolve) => socket.once('message', (data) => resolve(JSON.parse(String(data)))));
    socket.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'auth', params: { token } }));
    const auth = await within(10_000, authed, 'auth');
    const before = residentKiB(runtime.pid);
    const bigClosed = closed(socket);
    socket.send(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'provider_list_sessions', params: { pad: 'x'.repeat(12 * 1024 * 1024) } }));
    const bigCode = await within(30_000, bigClosed, 'oversized frame close');
    const grewKiB = residentKiB(runtime.pid) - before;
    const health = await (await fetch(`http://127.0.0.1:${port}/__tavro/health`)).json();
    return { idleClosed, auth: auth.result?.ok === true, bigCode, grewKiB, healthy: health.ok === true };
  } finally {
    runtime.kill('SIGKILL');
  }
}

const findings = { runaway: await runawayLine(), sockets: await sockets() };
console.log(JSON.stringify(findings));
process.exit(0);
