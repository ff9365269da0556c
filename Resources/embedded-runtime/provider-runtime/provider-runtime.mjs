// The local agent runtime: one loopback port for a health probe over HTTP and a WebSocket of
// JSON-RPC 2.0 objects, one per text frame. The app starts it with --host and --port and hands
// the access token in TAVRO_PROVIDER_RUNTIME_TOKEN. Every socket authenticates first; session
// notifications go to every authenticated socket. Shapes: protocol.d.ts.
//
// Agents: "lmstudio", text only, driven here over an OpenAI-compatible server. Nothing the model
// asks for is ever run in this process: a tool call stops the turn. The coding-agent CLIs
// (cli-agents.mjs) run as their own processes, started through agent-launch.mjs: confined by the
// app's sandbox launcher unless their mode is full-access, with none of our secrets.
import { createHash, timingSafeEqual } from 'node:crypto';
import { createServer } from 'node:http';
import { WebSocketServer } from 'ws';
import { accountHomeMethods } from './account-homes.mjs';
import { accountIdentityMethods } from './account-identity.mjs';
import { dropSecrets } from './agent-launch.mjs';
import { createCliAgents } from './cli-agents.mjs';
import { RpcError } from './cli-session.mjs';
import { sessionToolMethods } from './session-tools.mjs';
import { settingsMethods } from './settings-methods.mjs';

const args = process.argv.slice(2);
function argument(name) {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : undefined;
}
const host = argument('--host') ?? '127.0.0.1';
const port = Number(argument('--port'));
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('provider-runtime: --port <1-65535> is required');
  process.exit(2);
}
const token = process.env.TAVRO_PROVIDER_RUNTIME_TOKEN ?? '';
// Nothing started from here may inherit our secrets.
dropSecrets(process.env);
if (!token) {
  console.error('provider-runtime: no access token given');
  process.exit(2);
}

const digest = (text) => createHash('sha256').update(String(text)).digest();
const tokenDigest = digest(token);
// Equal-length digests, so the comparison takes the same time whatever was sent.
const tokenMatches = (given) => typeof given === 'string' && timingSafeEqual(digest(given), tokenDigest);

const LMSTUDIO_DEFAULT_BASE_URL = 'http://127.0.0.1:1234';
const AGENT_TYPES = ['lmstudio'];

const sessions = new Map();
const sockets = new Set();
const cliAgents = createCliAgents({ notify: (method, params) => notify(method, params) });

function notify(method, params) {
  const frame = JSON.stringify({ jsonrpc: '2.0', method, params });
  for (const socket of sockets) {
    if (socket.authenticated && socket.readyState === socket.OPEN) socket.send(frame);
  }
}

function baseUrlOf(params) {
  const given = typeof params?.lmStudioBaseUrl === 'string' ? params.lmStudioBaseUrl.trim() : '';
  return (given || LMSTUDIO_DEFAULT_BASE_URL).replace(/\/+$/, '');
}

function headersOf(apiKey) {
  const headers = { 'content-type': 'application/json' };
  if (apiKey) headers.authorization = `Bearer ${apiKey}`;
  return headers;
}

async function listModels(baseUrl, apiKey, signal) {
  const reply = await fetch(`${baseUrl}/v1/models`, { headers: headersOf(apiKey), signal });
  if (!reply.ok) {
    // The status goes to the log; the user is told what to check.
    console.error(`lmstudio: ${baseUrl}/v1/models answered ${reply.status}`);
    throw new RpcError('LM Studio could not list its models. Check that its server is running and a model is available.');
  }
  const body = await reply.json();
  return Array.isArray(body?.data) ? body.data.map((m) => m?.id).filter((id) => typeof id === 'string') : [];
}

async function lmStudioReachable(baseUrl) {
  try {
    await listModels(baseUrl, undefined, AbortSignal.timeout(1500));
    return true;
  } catch {
    return false;
  }
}

function requireSession(params) {
  const id = params?.sessionId;
  const session = typeof id === 'string' ? sessions.get(id) : undefined;
  if (!session) throw new RpcError(`Unknown session: ${id}`);
  return session;
}

function armIdleTimer(session) {
  clearTimeout(session.idleTimer);
  if (session.timeoutSecs > 0) {
    session.idleTimer = setTimeout(() => terminate(session.id), session.timeoutSecs * 1000);
    session.idleTimer.unref();
  }
}

function sessionRecord(session) {
  return {
    id: session.id,
    agentType: session.agentType,
    cwd: session.cwd,
    modelId: session.modelId ?? null,
    permissionMode: session.permissionMode,
    status: session.turn ? 'prompting' : 'ready',
    createdAt: session.createdAt,
    // The lmstudio agent keeps no session of its own and runs no process.
    agentSessionId: null,
    pid: null,
    activeTurnId: null,
  };
}

function spawn(params) {
  const agentType = params?.agentType;
  if (!AGENT_TYPES.includes(agentType)) throw new RpcError(`Unsupported agent type: ${agentType}`);
  const id = typeof params?.localSessionId === 'string' && params.localSessionId ? params.localSessionId : crypto.randomUUID();
  if (sessions.has(id)) return sessionRecord(sessions.get(id));
  const session = {
    id,
    agentType,
    cwd: typeof params?.cwd === 'string' ? params.cwd : process.cwd(),
    baseUrl: baseUrlOf(params),
    apiKey: typeof params?.lmStudioApiKey === 'string' ? params.lmStudioApiKey : undefined,
    modelId: typeof params?.initialModelId === 'string' && params.initialModelId.trim() ? params.initialModelId : undefined,
    permissionMode: 'ask',
    timeoutSecs: Number.isFinite(params?.timeoutSecs) ? params.timeoutSecs : 0,
    createdAt: new Date().toISOString(),
    turn: null,
  };
  sessions.set(id, session);
  armIdleTimer(session);
  // Nothing to start: the session is ready as soon as the caller has its reply.
  setImmediate(() => {
    if (sessions.get(id) === session) notify('provider://session-status', { sessionId: id, status: 'ready' });
  });
  return sessionRecord(session);
}

function terminate(id) {
  const session = sessions.get(id);
  if (!session) return false;
  session.turn?.abort();
  clearTimeout(session.idleTimer);
  sessions.delete(id);
  return true;
}

function promptText(params) {
  const parts = [typeof params?.prompt === 'string' ? params.prompt : ''];
  if (Array.isArray(params?.context)) {
    for (const item of params.context) if (item?.type === 'text' && typeof item.text === 'string') parts.push(item.text);
  }
  return parts.filter((p) => p).join('\n\n');
}

// One turn: the streamed answer becomes message-chunk notifications; a tool call ends it.
async function prompt(params) {
  const session = requireSession(params);
  if (session.turn) throw new RpcError(`Session ${session.id} is already prompting`);
  const controller = new AbortController();
  session.turn = controller;
  clearTimeout(session.idleTimer);
  const sessionId = session.id;
  try {
    const model = session.modelId ?? (await listModels(session.baseUrl, session.apiKey, controller.signal))[0];
    if (!model) throw new RpcError('LM Studio has no model loaded');
    const reply = await fetch(`${session.baseUrl}/v1/chat/completions`, {
      method: 'POST',
      headers: headersOf(session.apiKey),
      body: JSON.stringify({ model, stream: true, messages: [{ role: 'user', content: promptText(params) }] }),
      signal: controller.signal,
    });
    if (!reply.ok) {
      console.error(`lmstudio: ${session.baseUrl}/v1/chat/completions answered ${reply.status}: ${(await reply.text()).slice(0, 500)}`);
      throw new RpcError('LM Studio could not answer. Check that its server is running and the model is loaded, then try again.');
    }
    const decoder = new TextDecoder();
    let pending = '';
    let stopReason = 'end_turn';
    reading: for await (const chunk of reply.body) {
      pending += decoder.decode(chunk, { stream: true });
      let cut;
      while ((cut = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, cut).replace(/\r$/, '');
        pending = pending.slice(cut + 1);
        if (!line.startsWith('data:')) continue;
        const data = line.slice(5).trim();
        if (data === '[DONE]') break reading;
        let event;
        try {
          event = JSON.parse(data);
        } catch {
          continue;
        }
        const delta = event?.choices?.[0]?.delta ?? {};
        if (Array.isArray(delta.tool_calls) && delta.tool_calls.length > 0) {
          const call = delta.tool_calls[0];
          notify('provider://tool-call', {
            sessionId,
            toolCallId: call.id ?? `call-${Date.now()}`,
            title: call.function?.name ?? 'Tool call',
            kind: call.function?.name ?? 'tool',
            parameters: call.function?.arguments ?? {},
          });
          controller.abort();
          throw new RpcError('The lmstudio agent runs no tools; the turn was stopped at its tool call');
        }
        if (typeof delta.reasoning_content === 'string' && delta.reasoning_content) {
          notify('provider://message-chunk', { sessionId, text: delta.reasoning_content, isThought: true });
        }
        if (typeof delta.content === 'string' && delta.content) {
          notify('provider://message-chunk', { sessionId, text: delta.content });
        }
        const finish = event?.choices?.[0]?.finish_reason;
        if (typeof finish === 'string') stopReason = finish === 'stop' ? 'end_turn' : finish;
      }
    }
    notify('provider://prompt-complete', { sessionId, stopReason });
    return { stopReason };
  } catch (error) {
    if (controller.signal.aborted && !(error instanceof RpcError)) {
      notify('provider://prompt-complete', { sessionId, stopReason: 'cancelled' });
      return { stopReason: 'cancelled' };
    }
    const message = error instanceof RpcError ? error.message : `LM Studio request failed: ${error?.message ?? error}`;
    notify('provider://error', { sessionId, error: message });
    throw new RpcError(message);
  } finally {
    session.turn = null;
    if (sessions.has(sessionId)) armIdleTimer(session);
  }
}

const methods = {
  ...sessionToolMethods(sessions, RpcError),
  ...settingsMethods(RpcError),
  ...accountIdentityMethods(RpcError),
  ...accountHomeMethods(RpcError),
  async provider_spawn(params) {
    return spawn(params);
  },
  provider_prompt: prompt,
  async provider_cancel(params) {
    const session = requireSession(params);
    session.turn?.abort();
    return {};
  },
  async provider_terminate(params) {
    if (!terminate(params?.sessionId)) throw new RpcError(`Unknown session: ${params?.sessionId}`);
    return {};
  },
  async provider_list_sessions() {
    return [...[...sessions.values()].map(sessionRecord), ...cliAgents.listSessions()];
  },
  async provider_get_available_agents(params) {
    const available = await lmStudioReachable(baseUrlOf(params));
    return [{ type: 'lmstudio', available, authenticated: available }, ...cliAgents.availableAgents()];
  },
  async provider_check_agent_available(params) {
    if (params?.agentType !== 'lmstudio') return { available: false };
    return { available: await lmStudioReachable(baseUrlOf(params)) };
  },
  async provider_set_permission_mode(params) {
    const session = requireSession(params);
    if (typeof params?.mode !== 'string') throw new RpcError('mode must be a string');
    session.permissionMode = params.mode;
    return {};
  },
  // LM Studio is a server the user runs: there is no command-line tool to install.
  async provider_ensure_agent_cli(params) {
    if (params?.agentType !== 'lmstudio') throw new RpcError(`provider_ensure_agent_cli: agent ${params?.agentType} is not offered by this runtime`);
    return {};
  },
  async provider_get_pending_cli_update_action() {
    return null;
  },
  async provider_set_session_model(params) {
    const session = requireSession(params);
    if (typeof params?.modelId !== 'string' || !params.modelId.trim()) throw new RpcError('modelId must be a model id');
    session.modelId = params.modelId;
    return {};
  },
};

function reply(socket, id, result, message) {
  if (socket.readyState !== socket.OPEN) return;
  const frame = message === undefined ? { jsonrpc: '2.0', id, result: result ?? null } : { jsonrpc: '2.0', id, error: { code: -32000, message } };
  socket.send(JSON.stringify(frame));
}

async function handle(socket, text) {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    reply(socket, null, undefined, 'Invalid JSON-RPC payload');
    return;
  }
  const id = request?.id ?? null;
  const method = request?.method;
  if (typeof method !== 'string') {
    reply(socket, id, undefined, 'Request without a method');
    return;
  }
  if (method === 'auth') {
    if (tokenMatches(request?.params?.token)) {
      socket.authenticated = true;
      reply(socket, id, { ok: true });
    } else {
      reply(socket, id, undefined, 'Invalid provider runtime token');
    }
    return;
  }
  if (!socket.authenticated) {
    reply(socket, id, undefined, `Not authenticated: ${method} refused before auth`);
    return;
  }
  // A CLI agent's session, spawn, availability or install first; then our own table.
  const run = cliAgents.route(method, request.params, socket) ?? (Object.hasOwn(methods, method) ? methods[method] : undefined);
  if (!run) {
    reply(socket, id, undefined, `Unknown method: ${method}`);
    return;
  }
  try {
    reply(socket, id, await run(request.params ?? {}));
  } catch (error) {
    reply(socket, id, undefined, error instanceof RpcError ? error.message : `Internal error in ${method}: ${error?.message ?? error}`);
  }
}

// A connection's head must be in within this (Node's own default is a minute). Timed here per
// connection: Node 20's head time-out stops firing once any socket on the server was upgraded.
// Every answer closes its connection, so there is never a second head to wait for.
const HEAD_TIMEOUT_MS = 5000;
const headTimer = Symbol('headTimer');
const server = createServer((request, response) => {
  clearTimeout(request.socket[headTimer]);
  response.shouldKeepAlive = false;
  if (request.method === 'GET' && request.url === '/__tavro/health') {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ ok: true }));
    return;
  }
  response.writeHead(404, { 'content-type': 'application/json' });
  response.end(JSON.stringify({ ok: false, error: 'not found' }));
});
server.headersTimeout = HEAD_TIMEOUT_MS;
server.on('connection', (socket) => {
  socket[headTimer] = setTimeout(() => socket.destroy(), HEAD_TIMEOUT_MS);
  socket[headTimer].unref();
  socket.once('close', () => clearTimeout(socket[headTimer]));
});

// A frame larger than this closes its socket before it is buffered; prompts and their context
// stay far below it.
const MAX_FRAME_BYTES = 4 * 1024 * 1024;
// A socket that has not authenticated by then is closed: nobody may hold one open for free.
const AUTH_DEADLINE_MS = 5000;

// Only the app connects: its backend sends no Origin, its page sends the app's own. Any other web
// page the user opens sends its origin, and one on a name rebound to 127.0.0.1 names its own host:
// both are refused before any frame, token included, is read.
const APP_PAGE_ORIGIN = 'tavro-app://localhost';
const allowedHosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`]);
function upgradeAllowed(request) {
  const origin = request.headers.origin;
  if (origin !== undefined && origin !== APP_PAGE_ORIGIN) return false;
  return allowedHosts.has(String(request.headers.host ?? '').toLowerCase());
}

const sockets_server = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME_BYTES });
server.on('upgrade', (request, socket, head) => {
  clearTimeout(socket[headTimer]);
  if (!upgradeAllowed(request)) {
    socket.on('error', () => socket.destroy());
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n{"ok":false,"error":"not this host"}');
    return;
  }
  sockets_server.handleUpgrade(request, socket, head, (ws) => sockets_server.emit('connection', ws, request));
});
sockets_server.on('connection', (socket) => {
  socket.authenticated = false;
  sockets.add(socket);
  const deadline = setTimeout(() => {
    if (!socket.authenticated) socket.terminate();
  }, AUTH_DEADLINE_MS);
  deadline.unref();
  socket.on('close', () => clearTimeout(deadline));
  socket.on('message', (data, isBinary) => {
    if (!isBinary) handle(socket, data.toString('utf8'));
  });
  socket.on('close', () => {
    sockets.delete(socket);
    cliAgents.callerGone(socket);
  });
  // An oversized or malformed frame: the connection goes at once, so the rest of that frame is
  // never read.
  socket.on('error', () => {
    sockets.delete(socket);
    socket.terminate();
  });
});

server.listen(port, host, () => console.log(`provider-runtime listening on ${host}:${port} (pid ${process.pid})`));
server.on('error', (error) => {
  console.error(`provider-runtime: ${error.message}`);
  process.exit(1);
});
let shuttingDown = false;
async function shutDown() {
  if (shuttingDown) return;
  shuttingDown = true;
  for (const id of [...sessions.keys()]) terminate(id);
  server.close();
  await cliAgents.terminateAll();
  process.exit(0);
}
process.on('SIGTERM', shutDown);
// The app keeps the other end of our input open and never writes: its end means the app is
// gone, and no agent may go on working for nobody.
if (args.includes('--exit-with-stdin')) {
  process.stdin.on('data', () => {});
  process.stdin.on('end', shutDown);
  process.stdin.on('close', shutDown);
  process.stdin.on('error', shutDown);
}
