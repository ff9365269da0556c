// Claude Code sessions against the runtime's session limit: real CLIs started through the real
// runtime, the model API a loopback stand-in. With the limit at 1 a second spawn waits and is told
// its place, a third waits behind it; the third ended while waiting, and a fourth whose connection
// closed, leave the line; the second starts once the first ends; a lowered limit stops nobody.
// Prints one JSON line of what happened. The job file (argv[2]) holds the environment and project.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from '../../Resources/embedded-runtime/provider-runtime/node_modules/ws/wrapper.mjs';
import { startModelStandIn } from './model-standin.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runtimeScript = path.join(here, '../../Resources/embedded-runtime/provider-runtime/provider-runtime.mjs');
const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const token = 'q'.repeat(64);

const standIn = await startModelStandIn('anthropic', { text: 'Hello.', doneText: 'Done.' });
const env = { ...job.env, TAVRO_PROVIDER_RUNTIME_TOKEN: token, ANTHROPIC_BASE_URL: standIn.baseUrl };
let runtime;
let output = '';
const summary = { statuses: {} };
const finish = (extra) => {
  console.log(JSON.stringify({ ...summary, ...extra, runtimeOutput: output.slice(-3000) }));
  runtime?.kill('SIGTERM');
  standIn.close();
  process.exit(0);
};
setTimeout(() => finish({ timedOut: true }), job.timeoutMs ?? 120_000).unref();

async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

let port;
for (let start = 0; ; start++) {
  port = await freePort();
  output = '';
  runtime = spawn(process.execPath, [runtimeScript, '--host', '127.0.0.1', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  runtime.stdout.on('data', (d) => (output += d));
  runtime.stderr.on('data', (d) => (output += d));
  let exited = false;
  runtime.once('exit', () => (exited = true));
  let up = false;
  for (let attempt = 0; !up; attempt++) {
    try {
      up = (await fetch(`http://127.0.0.1:${port}/__tavro/health`)).ok;
    } catch {
      if (exited || attempt > 200) break;
    }
    if (!up) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  if (up) break;
  if (!(exited && output.includes('EADDRINUSE') && start < 5)) finish({ failure: `the runtime did not start: ${output}` });
}

// One authenticated connection; `waitFor(predicate)` resolves on the first notification it takes.
// Every connection hears every notification: the statuses are the recording one's.
async function connect({ recording = true } = {}) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}`);
  await once(socket, 'open');
  let nextId = 0;
  const pending = new Map();
  const watchers = [];
  socket.on('message', (data) => {
    const frame = JSON.parse(String(data));
    if (frame.id !== undefined && pending.has(frame.id)) {
      const { resolve, reject } = pending.get(frame.id);
      pending.delete(frame.id);
      if (frame.error) reject(new Error(frame.error.message));
      else resolve(frame.result);
      return;
    }
    const params = frame.params ?? {};
    if (recording && frame.method === 'provider://session-status') {
      (summary.statuses[params.sessionId] ??= []).push(params.status === 'queued' ? `queued ${params.queuePosition}` : params.status);
    }
    for (const watcher of [...watchers]) {
      if (watcher.predicate(frame.method, params)) {
        watchers.splice(watchers.indexOf(watcher), 1);
        watcher.resolve(params);
      }
    }
  });
  const call = (method, params = {}) => {
    const id = ++nextId;
    socket.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  };
  const waitFor = (predicate) => new Promise((resolve) => watchers.push({ predicate, resolve }));
  await call('auth', { token });
  return { socket, call, waitFor };
}

const queuedAt = (sessionId, position) => (method, params) =>
  method === 'provider://session-status' && params.sessionId === sessionId && params.status === 'queued' && params.queuePosition === position;
const outcome = (promise) => promise.then((record) => ({ status: record.status }), (error) => ({ error: error.message }));

try {
  const page = await connect();
  const spawnOf = (connection, id) =>
    connection.call('provider_spawn', { agentType: 'claude-code', cwd: job.cwd, localSessionId: id, sandboxMode: 'full-access', networkEnabled: true, approvalPolicy: 'on-request', timeoutSecs: 0, mcpServers: [] });
  await page.call('provider_set_claude_session_limit', { limit: 1 });
  summary.first = await outcome(spawnOf(page, 'claude-1'));

  const secondQueued = page.waitFor(queuedAt('claude-2', 1));
  const second = outcome(spawnOf(page, 'claude-2'));
  await secondQueued;
  const thirdQueued = page.waitFor(queuedAt('claude-3', 2));
  const third = outcome(spawnOf(page, 'claude-3'));
  await thirdQueued;
  summary.capacityWhileWaiting = await page.call('provider_claude_capacity');

  // Ended while waiting: it leaves the line, its spawn refused.
  summary.terminateQueued = await page.call('provider_terminate', { sessionId: 'claude-3' });
  summary.third = await third;
  // Asked by a connection that then closed.
  const other = await connect({ recording: false });
  const fourthQueued = page.waitFor(queuedAt('claude-4', 2));
  other.call('provider_spawn', { agentType: 'claude-code', cwd: job.cwd, localSessionId: 'claude-4', sandboxMode: 'full-access', networkEnabled: true, timeoutSecs: 0, mcpServers: [] }).catch(() => {});
  await fourthQueued;
  const fourthGone = page.waitFor((method, params) => method === 'provider://session-status' && params.sessionId === 'claude-4' && params.status === 'terminated');
  other.socket.close();
  await fourthGone;
  summary.capacityAfterLeaving = await page.call('provider_claude_capacity');

  // The first ends: the second starts.
  await page.call('provider_terminate', { sessionId: 'claude-1' });
  summary.second = await second;
  summary.capacityAfterFirstEnded = await page.call('provider_claude_capacity');

  // Room for two, then the limit lowered under the two running: both go on.
  await page.call('provider_set_claude_session_limit', { limit: 2 });
  summary.fifth = await outcome(spawnOf(page, 'claude-5'));
  await page.call('provider_set_claude_session_limit', { limit: 1 });
  summary.runningAfterLowering = (await page.call('provider_list_sessions')).filter((s) => s.agentType === 'claude-code').map((s) => `${s.id} ${s.status}`).sort();
  summary.badLimit = await page.call('provider_set_claude_session_limit', { limit: 0 }).then(() => null, (error) => error.message);
  for (const id of ['claude-2', 'claude-5']) await page.call('provider_terminate', { sessionId: id });
  finish({});
} catch (error) {
  finish({ failure: error.stack ?? String(error) });
}
