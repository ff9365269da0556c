// The runtime's own inputs under abuse: an agent that writes one endless output line, a socket
// that never authenticates, and a frame far larger than any request. Prints one JSON line of
// findings; the test reads it. Every wait is bounded, so a regression fails instead of hanging.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect, createServer } from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const runtimeDir = path.resolve(process.argv[2]);
const { MAX_LINE_CHARS, StdioRpcPeer } = await import(pathToFileURL(path.join(runtimeDir, 'cli-session.mjs')).href);
const WebSocket = createRequire(path.join(runtimeDir, 'package.json'))('ws');

const within = (ms, promise, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms).unref())]);

// An agent whose output is one line without end. The peer must stop it once the line passes the
// cap, and must not have read much beyond it. One process, so the kill ends the output (a pipeline
// would leave its writers spinning on after the shell); its input stays open, on descriptor 3, as a
// running agent's does, so the peer's request is written.
async function runawayLine() {
  const child = spawn('/bin/bash', ['-c', 'echo \'{"id":0,"result":1}\'; exec tr "\\0" x 3<&0 < /dev/zero'], {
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

// One raw upgrade with the given Host (none when null) and extra header lines, followed at once by
// a masked auth frame with the right token. Returns all the runtime sent until it closed.
function rawUpgrade(port, host, extra, token) {
  return within(
    20_000,
    new Promise((resolve) => {
      const socket = connect(port, '127.0.0.1');
      let received = '';
      socket.on('data', (chunk) => {
        received += chunk.toString('latin1');
      });
      socket.on('error', () => {});
      socket.on('close', () => resolve(received));
      const lines = ['GET / HTTP/1.1'];
      if (host !== null) lines.push(`Host: ${host}`);
      lines.push('Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version: 13', ...extra);
      const auth = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'auth', params: { token } }));
      // A text frame, masked with a zero key (so the payload stands as it is), length below 126.
      const frame = Buffer.concat([Buffer.from([0x81, 0x80 | auth.length, 0, 0, 0, 0]), auth]);
      socket.write(`${lines.join('\r\n')}\r\n\r\n`);
      socket.write(frame);
      // A socket that was let in stays open: it is ended here once its answer has had time to come.
      setTimeout(() => socket.end(), 1500).unref();
    }),
    'raw upgrade',
  );
}

// Which upgrades the runtime lets in: its status and whether the pipelined token was answered.
async function foreignUpgrades(port, token) {
  const cases = {
    foreignOrigin: [`127.0.0.1:${port}`, ['Origin: https://evil.example']],
    ownOrigin: [`127.0.0.1:${port}`, [`Origin: http://127.0.0.1:${port}`]],
    nullOrigin: [`127.0.0.1:${port}`, ['Origin: null']],
    reboundHost: [`rebind.evil.example:${port}`, []],
    hostWithoutPort: ['127.0.0.1', []],
    hostOtherPort: [`127.0.0.1:${port === 65535 ? 1 : port + 1}`, []],
    noHost: [null, []],
    loopbackHost: [`127.0.0.1:${port}`, []],
    localhostHost: [`localhost:${port}`, []],
    appPageOrigin: [`127.0.0.1:${port}`, ['Origin: tavro-app://localhost']],
    appOriginLookalike: [`127.0.0.1:${port}`, ['Origin: tavro-app://localhost.evil.example']],
  };
  const found = {};
  for (const [name, [host, extra]] of Object.entries(cases)) {
    const received = await rawUpgrade(port, host, extra, token);
    found[name] = { status: Number(/^HTTP\/1\.1 (\d{3})/.exec(received)?.[1] ?? 0), authenticated: received.includes('"ok":true') };
  }
  return found;
}

// A head that never ends: closed by the runtime's head time-out, long before Node's own minute.
function slowHeadClosed(port) {
  return new Promise((resolve) => {
    const started = Date.now();
    const socket = connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
    const guard = setTimeout(() => {
      socket.destroy();
      resolve({ closed: false, ms: Date.now() - started });
    }, 30_000);
    socket.on('close', () => {
      clearTimeout(guard);
      resolve({ closed: true, ms: Date.now() - started });
    });
  });
}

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
    const upgrades = await foreignUpgrades(port, token);
    const slowHead = await slowHeadClosed(port);
    // The app's own kind of client, after all of the above.
    const later = await opened();
    const laterAuthed = new Promise((resolve) => later.once('message', (data) => resolve(JSON.parse(String(data)))));
    later.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'auth', params: { token } }));
    const laterAuth = (await within(10_000, laterAuthed, 'auth after refusals')).result?.ok === true;
    later.close();
    return { idleClosed, auth: auth.result?.ok === true, bigCode, grewKiB, healthy: health.ok === true, upgrades, slowHead, laterAuth };
  } finally {
    runtime.kill('SIGKILL');
  }
}

const findings = { runaway: await runawayLine(), sockets: await sockets() };
console.log(JSON.stringify(findings));
process.exit(0);
