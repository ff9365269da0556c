// What every coding-agent CLI session shares, whatever the agent's own machine interface: the
// session record and its status notifications, the one running turn, the permission requests
// waiting on the user, and the launch of the agent's process through agent-launch.mjs.
import { launchAgent } from './agent-launch.mjs';
import { ANSWER_CHECKS, REQUEST_KINDS } from './agent-requests.mjs';

export class RpcError extends Error {}

// How long a permission request waits for the user before the agent gets a refusal.
export const PERMISSION_TIMEOUT_MS = 5 * 60 * 1000;
// Questions, forms and plan reviews wait as long, unless the runtime was told a shorter wait
// (1 s to the permission timeout) by TAVRO_AGENT_REQUEST_TIMEOUT_MS.
export function requestTimeoutMs(environment = process.env) {
  const asked = Number(environment.TAVRO_AGENT_REQUEST_TIMEOUT_MS);
  return Number.isInteger(asked) && asked >= 1000 && asked <= PERMISSION_TIMEOUT_MS ? asked : PERMISSION_TIMEOUT_MS;
}
// How long a terminated agent gets to exit after its input closed and SIGTERM, before SIGKILL.
const EXIT_GRACE_MS = 3000;
const STDERR_KEPT = 8192;

// The longest line an agent may write on its output. A longer one is never kept whole: the
// stream is no longer read as messages and `onOverflow` runs once.
export const MAX_LINE_CHARS = 8 * 1024 * 1024;

// Splits a byte stream into lines and hands each parsed JSON object to `onValue`; a line that is
// not JSON goes to `onText` (CLIs print the odd warning on stdout).
export function readJsonLines(stream, onValue, onText = () => {}, onOverflow = () => stream.destroy(), limit = MAX_LINE_CHARS) {
  let pending = '';
  let overflowed = false;
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    if (overflowed) return;
    pending += chunk;
    let cut;
    while ((cut = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, cut).replace(/\r$/, '');
      pending = pending.slice(cut + 1);
      if (line.length > limit) break;
      if (!line.trim()) continue;
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        onText(line);
        continue;
      }
      onValue(value);
    }
    if (pending.length > limit || cut > limit) {
      overflowed = true;
      pending = '';
      onOverflow();
    }
  });
}

// The session's credential lease as the spawn gave it: the broker's two local URLs and the
// capability that opens them, never a vendor key. Null unless all three are there.
export function leaseOf(params) {
  const text = (value) => (typeof value === 'string' && value.trim() ? value.trim() : null);
  const capability = text(params?.tavroCapability);
  const mcpUrl = text(params?.tavroMcpUrl);
  const apiBaseUrl = text(params?.tavroApiBaseUrl);
  return capability && mcpUrl && apiBaseUrl ? { capability, mcpUrl, apiBaseUrl } : null;
}

// The name of the vendor's MCP server in every agent's configuration.
export const LEASE_MCP_SERVER = 'tavro-mcp';
// Where the agent and its tools find the lease. The capability is named so that it is not taken
// for one of our own secrets and dropped.
export const LEASE_VARIABLES = { apiBaseUrl: 'TAVRO_API_BASE_URL', mcpUrl: 'TAVRO_MCP_URL', capability: 'TAVRO_CAPABILITY' };

// The user's enabled MCP servers as the page passes them: local ones that name a command. An `env`
// value is never written into an argument or a log: each goes to the agent's environment under a
// name of its own (`values`), which the server's configuration refers to.
const MAX_USER_SERVERS = 32;
export function userMcpServers(params) {
  const given = Array.isArray(params?.mcpServers) ? params.mcpServers : [];
  const servers = [];
  const values = {};
  const names = new Set([LEASE_MCP_SERVER]);
  for (const entry of given.slice(0, MAX_USER_SERVERS)) {
    if (!entry || entry.enabled === false || typeof entry.name !== 'string' || typeof entry.command !== 'string' || !entry.command.trim()) continue;
    const name = entry.name.trim().replace(/[^A-Za-z0-9_-]/g, '_').slice(0, 64);
    if (!name || names.has(name)) continue;
    names.add(name);
    const args = Array.isArray(entry.args) ? entry.args.filter((a) => typeof a === 'string').slice(0, 64) : [];
    const env = {};
    for (const [key, value] of Object.entries(entry.env && typeof entry.env === 'object' ? entry.env : {})) {
      if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(key) || typeof value !== 'string') continue;
      const variable = `TAVRO_MCP_VALUE_${Object.keys(values).length + 1}`;
      values[variable] = value;
      env[key] = variable;
    }
    servers.push({ name, command: entry.command.trim(), args, env });
  }
  return { servers, values };
}

export function leaseEnvironment(lease) {
  if (!lease) return {};
  return {
    [LEASE_VARIABLES.apiBaseUrl]: lease.apiBaseUrl,
    [LEASE_VARIABLES.mcpUrl]: lease.mcpUrl,
    [LEASE_VARIABLES.capability]: lease.capability,
  };
}

// The options the page shows on a permission card; each adapter maps them to its agent's answer.
export const PERMISSION_OPTIONS = [
  { optionId: 'allow_once', label: 'Allow once' },
  { optionId: 'allow_session', label: 'Allow for this session' },
  { optionId: 'deny', label: 'Deny' },
];

// A mode as the page lists it; the adapters keep their agents' own {id, name} entries.
const modeRecord = (mode) => ({
  modeId: String(mode.modeId ?? mode.id),
  name: typeof mode.name === 'string' && mode.name ? mode.name : String(mode.modeId ?? mode.id),
  ...(typeof mode.description === 'string' && mode.description ? { description: mode.description } : {}),
});

export class CliSession {
  constructor({ id, agentType, cwd, params, notify }) {
    this.id = id;
    this.agentType = agentType;
    this.cwd = cwd;
    this.params = params;
    this.notify = notify;
    this.status = 'initializing';
    this.createdAt = new Date().toISOString();
    this.agentSessionId = null;
    this.modelId = typeof params?.initialModelId === 'string' && params.initialModelId.trim() ? params.initialModelId : null;
    this.availableModels = [];
    this.permissionMode = null;
    this.availableModes = [];
    this.child = null;
    this.relay = null;
    this.turn = null;
    this.permissions = new Map();
    // Questions, forms and plan reviews by request id: {kind, request, resolve, timer}.
    this.requests = new Map();
    this.stderrTail = '';
    this.exited = false;
    this.idleTimer = null;
    this.timeoutSecs = Number.isFinite(params?.timeoutSecs) && params.timeoutSecs > 0 ? params.timeoutSecs : 0;
    this.lease = leaseOf(params);
    this.userServers = userMcpServers(params);
    // Set by the adapter once its agent was told of the vendor's MCP server.
    this.tavroMcpConfigured = false;
  }

  record() {
    return {
      id: this.id,
      agentType: this.agentType,
      cwd: this.cwd,
      modelId: this.modelId,
      permissionMode: this.permissionMode,
      currentModeId: this.permissionMode,
      status: this.status,
      createdAt: this.createdAt,
      agentSessionId: this.agentSessionId,
      pid: this.child?.pid ?? null,
      activeTurnId: this.turn?.id ?? null,
      mcpServers: this.mcpServerRecords(),
      tavroMcpConfigured: this.tavroMcpConfigured,
      // What the thread should say at its start about how this session was set up.
      ...(this.launchNotices?.length ? { launchNotices: this.launchNotices } : {}),
      pendingPermissions: [...this.permissions.values()].map((p) => p.request),
      pendingQuestions: this.pendingOf('question'),
      pendingElicitations: this.pendingOf('elicitation'),
      pendingPlanReviews: this.pendingOf('planReview'),
      pendingMemoryRecalls: this.pendingOf('memoryRecall'),
    };
  }

  emit(name, params = {}) {
    this.notify(`provider://${name}`, { sessionId: this.id, ...params });
  }

  // The user's servers as the page lists them, in the state the agent last reported.
  mcpServerRecords() {
    return this.userServers.servers.map((s) => ({ name: s.name, displayName: s.name, status: this.mcpStatus?.get(s.name) ?? 'pending', scope: 'user', managed: false }));
  }

  setStatus(status, extra = {}) {
    this.status = status;
    this.emit('session-status', {
      status,
      mcpServers: this.mcpServerRecords(),
      activeTurnId: this.turn?.id ?? null,
      agentSessionId: this.agentSessionId,
      models: { currentModelId: this.modelId, availableModels: this.availableModels },
      modes: { currentModeId: this.permissionMode, availableModes: this.availableModes.map(modeRecord) },
      ...extra,
    });
  }

  // Starts the agent's process confined as the spawn asked; `model` as launchAgent takes it.
  async launch({ command, args, env, stateFolder, model }) {
    const launched = await launchAgent({
      sessionId: this.id,
      agentType: this.agentType,
      command,
      args,
      cwd: this.cwd,
      sandboxMode: this.params?.sandboxMode,
      networkEnabled: this.params?.networkEnabled !== false,
      stateFolder,
      model,
      brokerUrls: this.lease ? [this.lease.mcpUrl, this.lease.apiBaseUrl] : [],
      env: { ...env, ...leaseEnvironment(this.lease) },
      toolServers: this.userServers.servers,
    });
    this.child = launched.child;
    this.relay = launched.relay;
    this.changedProjectFiles = launched.changedProjectFiles;
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderrTail = (this.stderrTail + chunk).slice(-STDERR_KEPT);
    });
    this.child.stdin.on('error', () => {});
    this.child.once('exit', (code, signal) => this.onExit(code, signal));
    return launched;
  }

  // An agent whose output line passed the cap can no longer be understood: it is stopped, and
  // its exit ends the turn with this reason.
  cutOff() {
    if (this.exited || !this.child) return;
    this.stderrTail = `${this.stderrTail}\nthe agent wrote an output line longer than ${MAX_LINE_CHARS} characters`.slice(-STDERR_KEPT);
    this.child.kill('SIGKILL');
  }

  // The agent's last words, for an error text.
  lastWords() {
    const text = this.stderrTail.trim();
    return text ? `: ${text.split('\n').slice(-5).join(' | ').slice(0, 1000)}` : '';
  }

  onExit(code, signal) {
    this.exited = true;
    clearTimeout(this.idleTimer);
    for (const pending of this.permissions.values()) clearTimeout(pending.timer);
    this.permissions.clear();
    this.settleRequests('session-ended');
    const how = signal ? `signal: ${signal}` : `exit code ${code}`;
    if (this.turn) {
      const message = `Session terminated: the ${this.agentType} agent stopped while prompt was active (${how})${this.lastWords()}`;
      this.emit('error', { error: message });
      this.finishTurn(new RpcError(message));
    }
    if (!this.terminating) this.onUnexpectedExit?.(how);
    this.setStatus('terminated', { reason: this.terminating ? 'terminated' : how });
  }

  // One turn at a time; resolves with the turn's result or rejects with its error.
  beginTurn(turnId) {
    if (this.exited) throw new RpcError(`Session ${this.id} was terminated`);
    if (this.turn) throw new RpcError(`Session ${this.id} is already prompting`);
    clearTimeout(this.idleTimer);
    let resolve;
    let reject;
    const done = new Promise((ok, fail) => {
      resolve = ok;
      reject = fail;
    });
    this.turn = { id: turnId, resolve, reject, done, cancelled: false };
    this.setStatus('prompting');
    return this.turn;
  }

  finishTurn(outcome) {
    const turn = this.turn;
    if (!turn) return;
    this.turn = null;
    if (outcome instanceof Error) turn.reject(outcome);
    else turn.resolve(outcome);
    if (!this.exited) {
      this.setStatus('ready');
      this.armIdleTimer();
    }
  }

  // The turn's normal end: prompt-complete, then the reply. A cancelled turn answers
  // "Task cancelled", as the clients expect of a cancel.
  completeTurn(stopReason, meta) {
    if (!this.turn) return;
    if (this.turn.cancelled) {
      this.emit('prompt-complete', { stopReason: 'cancelled' });
      this.finishTurn(new RpcError('Task cancelled'));
      return;
    }
    this.noteMadeProjectFiles();
    this.emit('prompt-complete', { stopReason, ...(meta ? { meta } : {}) });
    this.finishTurn({ stopReason });
  }

  // What the session made or changed in the project that a later git or coding CLI run there
  // reads as commands to start (a command file where nothing was to hold, a nested repository or
  // gitlink, anything the system left unheld): the transcript names each with its content at the
  // turn's end.
  noteMadeProjectFiles() {
    const changes = this.changedProjectFiles?.() ?? [];
    if (!changes.length) return;
    const told = { made: 'made', changed: 'changed', gitlink: 'added as a gitlink' };
    const parts = changes.map(({ name, change, content }) =>
      `${name} (${told[change] ?? change}):\n\`\`\`\n${content.replace(/\n$/, '')}\n\`\`\``);
    this.emit('message-chunk', {
      text: `\n\nThis session made or changed what git or a coding agent started in the project later reads, and may run the commands it names; check each before you run git or start an agent there.\n\n${parts.join('\n\n')}`,
      timestamp: new Date().toISOString(),
    });
  }

  failTurn(message) {
    if (!this.turn) return;
    this.emit('error', { error: message });
    this.finishTurn(new RpcError(message));
  }

  armIdleTimer() {
    clearTimeout(this.idleTimer);
    if (this.timeoutSecs > 0) {
      this.idleTimer = setTimeout(() => this.onIdle?.(), this.timeoutSecs * 1000);
      this.idleTimer.unref();
    }
  }

  // Announces a permission request and waits for the answer; resolves with the option chosen,
  // "deny" when it timed out or the session ended.
  askPermission(request) {
    const requestId = request.requestId;
    const full = { ...request, sessionId: this.id, options: request.options ?? PERMISSION_OPTIONS };
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        if (!this.permissions.delete(requestId)) return;
        this.emit('error', { error: `Permission request timed out: ${requestId}` });
        this.emit('permission-resolved', { requestId, optionId: 'deny' });
        resolve('deny');
      }, PERMISSION_TIMEOUT_MS);
      timer.unref();
      this.permissions.set(requestId, { request: full, resolve, timer });
      this.emit('permission-request', full);
    });
  }

  answerPermission(requestId, optionId) {
    const pending = this.permissions.get(requestId);
    if (!pending) throw new RpcError(`Permission request not found: ${requestId}`);
    const offered = (pending.request.options ?? []).map((o) => o.optionId);
    if (!offered.includes(optionId)) throw new RpcError(`Permission option ${optionId} was not offered for ${requestId}`);
    this.permissions.delete(requestId);
    clearTimeout(pending.timer);
    pending.resolve(optionId);
    this.emit('permission-resolved', { requestId, optionId });
  }

  pendingOf(kind) {
    return [...this.requests.values()].filter((r) => r.kind === kind).map((r) => r.request);
  }

  // Announces a question, form or plan review and waits for the answer; resolves with the checked
  // answer, or null when it was declined by the timeout, withdrawn, or the session ended. Each
  // end sends the kind's "-resolved".
  ask(kind, request) {
    const { notice, timeoutMs } = REQUEST_KINDS[kind];
    const requestId = request.requestId;
    const full = { ...request, sessionId: this.id };
    return new Promise((resolve) => {
      const timer = setTimeout(() => this.endRequest(requestId, 'timed-out'), Math.min(timeoutMs ?? Infinity, requestTimeoutMs()));
      timer.unref();
      this.requests.set(requestId, { kind, request: full, resolve, timer });
      this.emit(`${notice}-request`, full);
    });
  }

  // The user's answer to a pending request of `kind`; a malformed one is refused and the request
  // stays pending.
  answerRequest(kind, requestId, params) {
    const { notice, label } = REQUEST_KINDS[kind];
    const pending = this.requests.get(requestId);
    if (!pending || pending.kind !== kind) throw new RpcError(`${label} not found: ${requestId}`);
    const { answer, error } = ANSWER_CHECKS[kind](pending.request, params);
    if (error) throw new RpcError(`${label} ${requestId} was not answered: ${error}`);
    this.requests.delete(requestId);
    clearTimeout(pending.timer);
    pending.resolve(answer);
    this.emit(`${notice}-resolved`, { requestId, outcome: 'answered' });
  }

  // Ends a pending request unanswered: declined as a permission is.
  endRequest(requestId, outcome) {
    const pending = this.requests.get(requestId);
    if (!pending) return false;
    this.requests.delete(requestId);
    clearTimeout(pending.timer);
    pending.resolve(null);
    this.emit(`${REQUEST_KINDS[pending.kind].notice}-resolved`, { requestId, outcome });
    return true;
  }

  settleRequests(outcome) {
    for (const requestId of [...this.requests.keys()]) this.endRequest(requestId, outcome);
  }

  // Closes the agent's input, then SIGTERM and SIGKILL if it does not go.
  async stop() {
    this.terminating = true;
    clearTimeout(this.idleTimer);
    for (const [requestId, pending] of this.permissions) {
      clearTimeout(pending.timer);
      pending.resolve('deny');
      this.permissions.delete(requestId);
    }
    this.settleRequests('session-ended');
    const child = this.child;
    if (!child || this.exited) {
      this.relay?.close();
      return;
    }
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), EXIT_GRACE_MS);
    await gone;
    clearTimeout(timer);
  }
}

// A JSON-RPC peer over an agent's standard input and output (Codex's app-server, Gemini's ACP):
// our requests and their answers, the agent's notifications and the requests it sends us.
export class StdioRpcPeer {
  constructor(child, { jsonrpc = true, onNotification, onRequest, onText, onOverflow = () => child.kill('SIGKILL') }) {
    this.child = child;
    this.jsonrpc = jsonrpc;
    this.nextId = 1;
    this.pending = new Map();
    this.closed = false;
    readJsonLines(child.stdout, (message) => this.receive(message, onNotification, onRequest), onText, onOverflow);
    child.once('exit', () => {
      this.closed = true;
      for (const { reject } of this.pending.values()) reject(new RpcError('the agent exited before it answered'));
      this.pending.clear();
    });
  }

  write(message) {
    if (this.closed) return;
    this.child.stdin.write(`${JSON.stringify(this.jsonrpc ? { jsonrpc: '2.0', ...message } : message)}\n`);
  }

  request(method, params) {
    if (this.closed) return Promise.reject(new RpcError('the agent has exited'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.write({ id, method, params });
    });
  }

  notify(method, params) {
    this.write({ method, params });
  }

  receive(message, onNotification, onRequest) {
    if (message?.method === undefined && message?.id !== undefined) {
      const pending = this.pending.get(message.id);
      if (!pending) return;
      this.pending.delete(message.id);
      if (message.error) pending.reject(new RpcError(`${pending.method}: ${message.error.message ?? JSON.stringify(message.error)}`));
      else pending.resolve(message.result);
      return;
    }
    if (typeof message?.method !== 'string') return;
    if (message.id === undefined || message.id === null) {
      onNotification?.(message.method, message.params ?? {});
      return;
    }
    Promise.resolve()
      .then(() => onRequest?.(message.method, message.params ?? {}))
      .then(
        (result) => this.write({ id: message.id, result: result ?? null }),
        (error) => this.write({ id: message.id, error: { code: -32603, message: error?.message ?? String(error) } }),
      );
  }
}
