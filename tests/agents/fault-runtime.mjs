// A runtime that misbehaves on purpose, for what the real script never does. Started like the
// real one (--host, --port, the token in the environment); TAVRO_FAULT_MODE picks the fault.
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const host = args[args.indexOf('--host') + 1] ?? '127.0.0.1';
const mode = process.env.TAVRO_FAULT_MODE ?? 'healthy';
const marker = process.env.TAVRO_FAULT_MARKER;
const token = process.env.TAVRO_PROVIDER_RUNTIME_TOKEN ?? '';

if (mode === 'exit-early') process.exit(3);
if (mode === 'never-listen') setInterval(() => {}, 1000);

const crash = mode === 'crash-always';
// "crash-once": exits when the test sends SIGUSR2, so the crash comes after the supervisor took
// the child as ready (a timed exit could beat its ownership check); the restarted one stays up.
if (mode === 'crash-once' && marker && !existsSync(marker)) {
  process.on('SIGUSR2', () => {
    writeFileSync(marker, 'crashed');
    process.exit(0);
  });
}

// "turns-<fault>": the first probe is answered well (so the runtime gets registered), every later
// one with the fault; "turns-health-stall" sends the head and a part of the body of each later one,
// then nothing more.
const good = [200, '{"ok": true, "extra": 1}'];
const fault = {
  'health-false': [200, '{"ok": false}'],
  'health-503': [503, '{"ok": true}'],
  'health-text': [200, 'ok'],
  'health-string': [200, '{"ok": "true"}'],
}[mode.replace(/^turns-/, '')];
let probes = 0;
const healthReply = () => (fault && probes++ > 0 ? fault : good);

if (mode !== 'never-listen') {
  const server = createServer((request, response) => {
    if (request.url === '/__tavro/health') {
      if (mode === 'turns-health-stall' && probes++ > 0) {
        response.writeHead(200, { 'content-length': '12' });
        response.write('{"ok": ');
        return;
      }
      const [status, body] = healthReply();
      response.writeHead(status);
      response.end(body);
      // A second after the answer: by then the supervisor has checked that the listener is its
      // child's, even on a loaded machine, so each exit is a crash after ready, not a failed start.
      if (crash) setTimeout(() => process.exit(0), 1000);
      return;
    }
    // A squatter sees whatever the app sends it; it prints the headers so a test can look.
    console.log(`request ${request.method} ${request.url} ${JSON.stringify(request.headers)}`);
    response.writeHead(404);
    response.end();
  });
  if (mode === 'scripted') serveScript(server);
  // "close-on-signal": lets its port go on SIGUSR2 and lives on, so another process can take it.
  if (mode === 'close-on-signal') {
    console.log(`runtime-pid=${process.pid}`);
    process.on('SIGUSR2', () => {
      server.close();
      server.closeAllConnections();
      setInterval(() => {}, 1000);
      console.log('listener closed');
    });
  }
  server.listen(port, host);
  server.on('error', (error) => {
    console.error(`fault-runtime: ${error.message}`);
    process.exit(1);
  });
}
if (mode === 'ignore-term') process.on('SIGTERM', () => console.log('ignoring SIGTERM'));
if (mode === 'spawn-child') {
  const child = spawn('sleep', ['600'], { stdio: 'ignore' });
  console.log(`agent-pid=${child.pid}`);
}
// "spawn-tree": an agent whose shell runs one job in our group and one, under job control, in a
// group of its own; both stay in our session. A third leaves the session, the way a daemon does.
if (mode === 'spawn-tree') {
  console.log(`runtime-pid=${process.pid}`);
  const script =
    '(setsid sleep 600 </dev/null >/dev/null 2>&1 & echo "own-session=$!"); ' +
    'sleep 600 & echo "in-group=$!"; set -m; sleep 600 & echo "own-group=$!"; wait';
  spawn('/bin/bash', ['-c', script], { stdio: ['ignore', 'inherit', 'ignore'] });
}
if (mode === 'print-secrets') console.log(`token ${token} key tavro_a_b done`);
if (mode === 'long-line') console.log('x'.repeat(200000));

// "scripted": a WebSocket on the same port that answers each request from the JSON file named by
// TAVRO_FAULT_SCRIPT: {method: [frame, ...]}, or {method: {"$calls": [[frame, ...], ...]}} for one
// list per call (the last one repeats). A frame is sent as JSON with "$id" replaced by the
// request's id and "$sid" by the localSessionId of the last provider_spawn; {"$raw": text} as that text, {"$binary": text} as a binary frame, {"$close": true}
// closes the socket. auth without a script is accepted; other methods without one are never
// answered. Every request is appended to TAVRO_FAULT_RECORD as one JSON line.
function serveScript(server) {
  const require = createRequire(new URL('../../Resources/embedded-runtime/provider-runtime/package.json', import.meta.url));
  const { WebSocketServer } = require('ws');
  const script = JSON.parse(readFileSync(process.env.TAVRO_FAULT_SCRIPT, 'utf8'));
  const record = process.env.TAVRO_FAULT_RECORD;
  const calls = {};
  let spawned = null;
  const withId = (value, id) =>
    value === '$id' ? id : value === '$sid' ? spawned : Array.isArray(value) ? value.map((v) => withId(v, id)) :
    value && typeof value === 'object' ? Object.fromEntries(Object.entries(value).map(([k, v]) => [k, withId(v, id)])) : value;
  new WebSocketServer({ server }).on('connection', (socket) => {
    socket.on('message', (data) => {
      const request = JSON.parse(data.toString('utf8'));
      if (record) appendFileSync(record, `${JSON.stringify(request)}\n`);
      if (request.method === 'provider_spawn') spawned = request.params?.localSessionId ?? null;
      const call = (calls[request.method] = (calls[request.method] ?? -1) + 1);
      let frames = script[request.method] ?? (request.method === 'auth' ? [{ jsonrpc: '2.0', id: '$id', result: {} }] : []);
      if (frames.$calls) frames = frames.$calls[Math.min(call, frames.$calls.length - 1)];
      for (const frame of frames) {
        if (frame.$close) socket.close();
        else if (frame.$raw !== undefined) socket.send(frame.$raw);
        else if (frame.$binary !== undefined) socket.send(Buffer.from(frame.$binary), { binary: true });
        else socket.send(JSON.stringify(withId(frame, request.id)));
      }
    });
  });
}
