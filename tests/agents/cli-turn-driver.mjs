// Drives one turn of a real coding-agent CLI through the real agent runtime, the way the page
// does: a loopback stand-in of the agent's model API, the runtime script started with a token
// and the app executable as its sandbox spec binary, a WebSocket client that spawns the session,
// prompts it, answers its permission requests through the runtime, then terminates it. Prints
// one JSON line of what happened. The job file (argv[2]) names the agent, its mode, network, the
// answer to give, the stand-in's script and the environment.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, lstatSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from '../../Resources/embedded-runtime/provider-runtime/node_modules/ws/wrapper.mjs';
import { startModelStandIn } from './model-standin.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runtimeScript = path.join(here, '../../Resources/embedded-runtime/provider-runtime/provider-runtime.mjs');
const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const token = 'c'.repeat(64);

async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

// What the agent and everything it started hold: the environment and arguments of the agent's
// process and of each of its descendants, NULs shown as line feeds.
function agentProcesses(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const tree = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (tree.has(parent) && !tree.has(pid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  const read = (pid, what) => {
    try {
      return readFileSync(`/proc/${pid}/${what}`, 'utf8').replaceAll('\0', '\n');
    } catch (error) {
      return `unreadable: ${error.code}`;
    }
  };
  return [...tree].map((pid) => ({ pid, environ: read(pid, 'environ'), cmdline: read(pid, 'cmdline') }));
}

// Every file under the given folders, with its text. Links are not followed: an agent links its own
// program into its home (Codex, a 300 MB binary), which is not a file it wrote.
function filesUnder(folders) {
  const found = {};
  const walk = (folder) => {
    let names = [];
    try {
      names = readdirSync(folder);
    } catch {
      return;
    }
    for (const name of names) {
      const file = path.join(folder, name);
      const info = lstatSync(file, { throwIfNoEntry: false });
      if (info?.isDirectory()) walk(file);
      else if (info?.isFile()) found[file] = readFileSync(file, 'latin1');
    }
  };
  for (const folder of folders) walk(folder);
  return found;
}

const standIn = await startModelStandIn(job.api, job.script);
const env = { ...job.env, TAVRO_PROVIDER_RUNTIME_TOKEN: token };
env[job.baseUrlVariable] = standIn.baseUrl + (job.baseUrlPath ?? '');
let port;
let runtime;
let runtimeOutput = '';
const summary = { chunks: '', notifications: [], permissionRequests: [], toolCalls: [], toolResults: [], errors: [] };
const finish = (extra) => {
  summary.standInRequests = standIn.requests;
  summary.permissionModeAfter = summary.lastModes ?? null;
  summary.modelsAfter = summary.lastModels ?? null;
  summary.modesAfter = summary.lastAvailableModes ?? null;
  summary.standInPort = standIn.port;
  summary.fileContent = job.script.path && existsSync(job.script.path) ? readFileSync(job.script.path, 'utf8') : null;
  summary.runtimeOutput = runtimeOutput.slice(-4000);
  console.log(JSON.stringify({ ...summary, ...extra }));
  runtime?.kill('SIGTERM');
  standIn.close();
};
const deadline = setTimeout(() => {
  finish({ timedOut: true });
  process.exit(0);
}, job.timeoutMs ?? 150_000);
// A port found free can be taken by another test before the runtime binds it: then the runtime
// ends at once, and it starts again on another.
for (let start = 0; ; start++) {
  port = await freePort();
  runtimeOutput = '';
  runtime = spawn(process.execPath, [runtimeScript, '--host', '127.0.0.1', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  runtime.stdout.on('data', (d) => (runtimeOutput += d));
  runtime.stderr.on('data', (d) => (runtimeOutput += d));
  let exited = false;
  runtime.once('exit', () => (exited = true));
  let up = false;
  for (let attempt = 0; !up; attempt++) {
    try {
      const reply = await fetch(`http://127.0.0.1:${port}/__tavro/health`);
      up = reply.ok;
    } catch {
      if (exited || attempt > 200) break;
    }
    if (!up) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  if (up) break;
  if (!(exited && runtimeOutput.includes('EADDRINUSE') && start < 5)) throw new Error(`the runtime did not start: ${runtimeOutput}`);
}

const socket = new WebSocket(`ws://127.0.0.1:${port}`);
await once(socket, 'open');
let nextId = 0;
const pending = new Map();
const call = (method, params = {}) => {
  const id = ++nextId;
  socket.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
};
let sessionId = null;
let degradedSeen = () => {};
const degraded = new Promise((resolve) => (degradedSeen = resolve));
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
  if (frame.method === 'provider://cli-install-progress') (summary.installProgress ??= []).push(params.message);
  if (params.sessionId !== sessionId) return;
  const name = String(frame.method).replace('provider://', '');
  summary.notifications.push(name);
  if (name === 'message-chunk' && !params.isThought) summary.chunks += params.text;
  if (name === 'tool-call') summary.toolCalls.push({ title: params.title, parameters: params.parameters });
  if (name === 'tool-result') summary.toolResults.push({ status: params.status, result: String(params.result ?? '').slice(0, 300) });
  if (name === 'error') summary.errors.push(params.error);
  if (name === 'prompt-complete') summary.promptMeta = params.meta ?? null;
  if (name === 'mode-notice') (summary.notices ??= []).push(params.message);
  if (name === 'mcp-degraded') {
    summary.degraded = params;
    degradedSeen();
  }
  if (name === 'file-checkpoint') summary.checkpointId = params.checkpointId;
  if (name === 'compaction') summary.compaction = params;
  if (name === 'session-status' && params.activeTurnId) summary.activeTurnId = params.activeTurnId;
  if (name === 'session-status') {
    summary.lastModes = params.modes?.currentModeId ?? null;
    summary.lastModels = params.models ?? null;
    summary.lastAvailableModes = params.modes?.availableModes ?? null;
  }
  // Questions, forms and plan reviews: each malformed answer of `job.badAnswers[kind]` first
  // (each must be refused, the request still pending), then `job.answers[kind]` unless it is null.
  const kinds = { 'question-request': ['question', 'provider_respond_to_question'], 'elicitation-request': ['elicitation', 'provider_respond_to_elicitation'], 'plan-review-request': ['planReview', 'provider_respond_to_plan_review'], 'memory-recall-request': ['memoryRecall', 'provider_respond_to_memory_recall'] };
  if (name.endsWith('-resolved') && name !== 'permission-resolved') (summary.resolved ??= []).push({ name, requestId: params.requestId, outcome: params.outcome });
  if (kinds[name]) {
    const [kind, method] = kinds[name];
    (summary.requests ??= []).push({ kind, ...params });
    (async () => {
      for (const bad of job.badAnswers?.[kind] ?? []) {
        const refused = await call(method, { sessionId, requestId: params.requestId, ...bad }).then(() => null, (error) => error.message);
        const listed = (await call('provider_list_sessions')).find((s) => s.id === sessionId) ?? {};
        const pendingKey = { question: 'pendingQuestions', elicitation: 'pendingElicitations', planReview: 'pendingPlanReviews', memoryRecall: 'pendingMemoryRecalls' }[kind];
        (summary.refusals ??= []).push({ refused, stillPending: (listed[pendingKey] ?? []).some((r) => r.requestId === params.requestId) });
      }
      // A memory recall is answered per key.
      const good = kind === 'memoryRecall' ? job.answers?.memoryRecall?.[params.key] : job.answers?.[kind];
      if (good) await call(method, { sessionId, requestId: params.requestId, ...good }).catch((error) => summary.errors.push(`answer: ${error.message}`));
      if (job.answerTwice && good) summary.secondAnswer = await call(method, { sessionId, requestId: params.requestId, ...good }).then(() => null, (error) => error.message);
    })();
    return;
  }
  if (name === 'permission-request') {
    summary.permissionRequests.push({ requestId: params.requestId, tool: params.toolCall?.name ?? null, options: (params.options ?? []).map((o) => o.optionId) });
    const answer = () =>
      call('provider_respond_to_permission', { sessionId, requestId: params.requestId, optionId: job.answer }).catch((error) => summary.errors.push(`answer: ${error.message}`));
    if (!job.steer) {
      answer();
      return;
    }
    // While the turn waits on us: steer it, once against a turn id that is not the running one.
    const steer = (expectedTurnId) =>
      call('provider_steer_turn', { sessionId, prompt: 'Also say thanks.', expectedTurnId, context: null }).catch((error) => ({ error: error.message }));
    steer('not-the-running-turn')
      .then((stale) => ((summary.staleSteer = stale), steer(summary.activeTurnId)))
      .then((steered) => ((summary.steer = steered), answer()));
  }
});

try {
  await call('auth', { token });
  if (job.ensure) summary.ensured = await call('provider_ensure_agent_cli', { agentType: job.agentType });
  summary.agents = await call('provider_get_available_agents');
  if (job.catalog) {
    const ask = () => call('provider_get_model_catalog', { agentType: job.agentType, cwd: job.cwd, agentAccountId: null }).catch((error) => ({ error: error.message }));
    summary.catalog = await ask();
    summary.catalogAgain = await ask();
  }
  sessionId = job.sessionId ?? 'cli-turn-session';
  const spawned = await call('provider_spawn', {
    agentType: job.agentType,
    cwd: job.cwd,
    localSessionId: sessionId,
    resumeAgentSessionId: job.resumeAgentSessionId ?? null,
    sandboxMode: job.mode,
    networkEnabled: job.network,
    approvalPolicy: job.approvalPolicy ?? 'on-request',
    permissionMode: job.permissionMode ?? null,
    initialModelId: job.initialModelId ?? null,
    timeoutSecs: 0,
    tavroCapability: job.lease?.capability ?? null,
    // "{closedPort}": a loopback port nothing listens on.
    tavroMcpUrl: job.lease?.mcpUrl?.replace('{closedPort}', String(await freePort())) ?? null,
    tavroApiBaseUrl: job.lease?.apiBaseUrl ?? null,
    mcpServers: job.mcpServers ?? [],
    memoryRecall: job.memoryRecall === true,
    allowedTools: [],
  });
  summary.spawned = { id: spawned.id, pid: spawned.pid, status: spawned.status, tavroMcpConfigured: spawned.tavroMcpConfigured, launchNotices: spawned.launchNotices ?? [] };
  try {
    summary.promptReply = await call('provider_prompt', { sessionId, prompt: job.prompt ?? 'Write the file, please.', context: null });
  } catch (error) {
    summary.promptError = error.message;
  }
  // Further turns of the same session, in order.
  for (const prompt of job.laterPrompts ?? []) {
    (summary.laterReplies ??= []).push(await call('provider_prompt', { sessionId, prompt, context: null }).catch((error) => ({ error: error.message })));
  }
  // Bounded by the job's deadline like the rest.
  if (job.awaitDegraded) await degraded;
  // Session methods after the turn, each answer or refusal in order.
  for (const [method, params] of job.sessionCalls ?? []) {
    (summary.sessionCalls ??= []).push(await call(method, { sessionId, ...params }).catch((error) => ({ error: error.message })));
  }
  if (job.rewind && summary.checkpointId) {
    const rewind = (dryRun) => call('provider_rewind_files', { sessionId, userMessageId: summary.checkpointId, dryRun });
    summary.rewindPreview = await rewind(true).catch((error) => ({ failed: error.message }));
    summary.rewind = await rewind(false).catch((error) => ({ failed: error.message }));
    summary.fileAfterRewind = existsSync(job.script.path) ? readFileSync(job.script.path, 'utf8') : null;
  }
  if (job.scanFolders) {
    summary.agentProcesses = agentProcesses(spawned.pid);
    summary.launchFiles = filesUnder(job.scanFolders);
  }
  if (job.catalog && Array.isArray(summary.catalog) && summary.catalog.length) {
    summary.switchedTo = summary.catalog.at(-1).modelId;
    summary.lastModels = null;
    summary.switchReply = await call('provider_set_session_model', { sessionId, modelId: summary.switchedTo }).catch((error) => ({ error: error.message }));
    // The status the switch sent, ahead of its reply (not the one at the session's end).
    summary.modelsAtSwitch = summary.lastModels;
  }
  for (const method of job.extraMethods ?? []) {
    try {
      summary[method] = await call(method, { sessionId, ...(job.extraParams?.[method] ?? {}) });
    } catch (error) {
      summary[method] = { error: error.message };
    }
  }
  summary.sessions = (await call('provider_list_sessions')).map((s) => ({ id: s.id, agentType: s.agentType, agentSessionId: s.agentSessionId, status: s.status }));
  await call('provider_terminate', { sessionId });
} catch (error) {
  summary.failure = error.message;
}
clearTimeout(deadline);
socket.close();
finish({});
