// The "codex" agent: `codex app-server`, JSON-RPC over standard input and output. One thread per
// session (thread/start or thread/resume), one turn per prompt (turn/start, turn/steer,
// turn/interrupt), reviews with review/start; its approval requests become permission requests.
// Its state lives in CODEX_HOME, the folder the sandbox gives it. Codex's own sandbox is told
// full access: the launcher around it is the confinement, and a sandbox nested in Landlock cannot
// set itself up.
import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import { homedir } from 'node:os';
import path from 'node:path';
import { fieldsOfSchema, modelEntries } from './agent-requests.mjs';
import { CliSession, LEASE_MCP_SERVER, LEASE_VARIABLES, RpcError, StdioRpcPeer } from './cli-session.mjs';
import { packageFolderOf } from './cli-tools.mjs';
import { ThreadTokens } from './turn-spend.mjs';

const APPROVAL_POLICIES = ['untrusted', 'on-request', 'never'];
const policyOf = (mode) => (mode === 'ask' || mode === 'default' ? 'on-request' : mode);
const DECISIONS = { allow_once: 'accept', allow_session: 'acceptForSession', deny: 'decline' };
const TOOL_ITEMS = new Set(['commandExecution', 'fileChange', 'mcpToolCall', 'dynamicToolCall', 'webSearch']);
const NATIVE = { x64: 'x86_64-unknown-linux-musl', arm64: 'aarch64-unknown-linux-musl' };

export function codexStateFolder(environment = process.env, home = homedir()) {
  const configured = environment.CODEX_HOME?.trim();
  return configured ? path.resolve(home, configured) : path.join(home, '.codex');
}

// The native program beside the npm package's launcher script: started directly, so the launcher
// confines Codex itself rather than a node wrapper.
export function codexNativeProgram(program) {
  const folder = packageFolderOf(program, '@openai/codex');
  const triple = NATIVE[process.arch];
  if (!folder || !triple) return program;
  for (const base of [path.join(folder, 'node_modules', '@openai'), path.dirname(folder)]) {
    const native = path.join(base, `codex-linux-${process.arch}`, 'vendor', triple, 'bin', 'codex');
    if (existsSync(native)) return native;
  }
  return program;
}

const itemTitle = (item) => {
  if (item.type === 'commandExecution') return item.command ?? 'Run command';
  if (item.type === 'fileChange') return `Edit ${(item.changes ?? []).map((c) => c.path).join(', ')}`;
  if (item.type === 'mcpToolCall') return `${item.server ?? 'mcp'}: ${item.tool ?? 'tool'}`;
  return item.type;
};

class CodexSession extends CliSession {
  threadTokens = new ThreadTokens();

  constructor(options) {
    super(options);
    this.threadId = null;
    this.approvalPolicy = 'on-request';
    this.provider = null;
    this.reviews = new Map();
  }

  startPeer() {
    this.peer = new StdioRpcPeer(this.child, {
      jsonrpc: false,
      onNotification: (method, params) => this.onNotification(method, params),
      onRequest: (method, params) => this.onRequest(method, params),
      onOverflow: () => this.cutOff(),
    });
  }

  turnOptions() {
    const config = {};
    if (this.provider) config.model_providers = { tavro: this.provider };
    // Codex reads the bearer from the variable, so the capability is in no argument or file.
    const servers = {};
    if (this.lease) servers[LEASE_MCP_SERVER] = { url: this.lease.mcpUrl, bearer_token_env_var: LEASE_VARIABLES.capability };
    // The user's servers; their env values travel over this channel only, never in an argument.
    for (const server of this.userServers.servers) {
      const env = Object.fromEntries(Object.entries(server.env).map(([key, variable]) => [key, this.userServers.values[variable]]));
      servers[server.name] = { command: server.command, args: server.args, ...(Object.keys(env).length ? { env } : {}) };
    }
    if (Object.keys(servers).length) config.mcp_servers = servers;
    return {
      cwd: this.cwd,
      approvalPolicy: this.approvalPolicy,
      sandbox: 'danger-full-access',
      ...(this.modelId ? { model: this.modelId } : {}),
      ...(this.provider ? { modelProvider: 'tavro' } : {}),
      ...(Object.keys(config).length > 0 ? { config } : {}),
    };
  }

  onNotification(method, params) {
    if (params.threadId && this.threadId && params.threadId !== this.threadId) return;
    switch (method) {
      case 'item/agentMessage/delta':
        if (params.delta) this.emit('message-chunk', { text: params.delta, messageId: params.itemId, timestamp: new Date().toISOString() });
        return;
      case 'item/reasoning/textDelta':
      case 'item/reasoning/summaryTextDelta':
        if (params.delta) this.emit('message-chunk', { text: params.delta, isThought: true, messageId: params.itemId });
        return;
      case 'item/started':
        if (TOOL_ITEMS.has(params.item?.type)) {
          this.emit('tool-call', { toolCallId: params.item.id, title: itemTitle(params.item), kind: params.item.type, status: 'pending', parameters: params.item });
        }
        return;
      case 'item/completed':
        this.onItemCompleted(params.item ?? {});
        return;
      case 'turn/plan/updated':
        this.emit('plan-update', { entries: (params.plan ?? []).map((p) => ({ content: p.step, status: p.status })) });
        return;
      case 'error':
        // A retried disconnection is progress, not the turn's end.
        if (params.willRetry) this.emit('mode-notice', { message: params.error?.message ?? 'Reconnecting...' });
        return;
      case 'turn/completed':
        this.onTurnCompleted(params.turn ?? {});
        return;
      case 'mcpServer/startupStatus/updated':
        this.onMcpStartup(params);
        return;
      case 'thread/tokenUsage/updated':
        this.threadTokens.observe(params.tokenUsage, Boolean(this.turn));
        if (params.tokenUsage?.last && typeof params.tokenUsage.last === 'object') this.lastTokenUsage = params.tokenUsage.last;
        return;
      case 'turn/started':
        if (this.compacting && !this.compacting.turnId && typeof params.turn?.id === 'string') this.compacting.turnId = params.turn.id;
        return;
      default:
    }
  }

  // Codex retries a server's start itself; one it gave up on is final for the thread.
  onMcpStartup(params) {
    if (typeof params.name !== 'string') return;
    const status = { ready: 'connected', starting: 'pending', failed: 'failed', cancelled: 'failed' }[params.status] ?? String(params.status ?? 'pending');
    (this.mcpStatus ??= new Map()).set(params.name, status);
    if (params.name === LEASE_MCP_SERVER && status === 'failed') this.emit('mcp-degraded', { serverName: LEASE_MCP_SERVER, lastStatus: 'failed', attempts: 0 });
  }

  onItemCompleted(item) {
    if (TOOL_ITEMS.has(item.type)) {
      const failed = item.status === 'failed' || item.status === 'declined';
      const result = item.aggregatedOutput ?? (item.type === 'fileChange' ? (item.changes ?? []).map((c) => c.path).join('\n') : '');
      this.emit('tool-result', { toolCallId: item.id, status: failed ? 'failed' : 'completed', result: String(result ?? ''), ...(failed ? { error: item.status } : {}) });
      if (item.type === 'fileChange' && !failed) {
        for (const change of item.changes ?? []) this.emit('diff', { toolCallId: item.id, path: change.path, oldText: '', newText: change.diff ?? '' });
      }
    } else if (item.type === 'exitedReviewMode') {
      this.emit('review-update', { status: 'completed', reviewId: this.turn?.id ?? null, provider: 'codex', content: item.review ?? '' });
    }
  }

  onTurnCompleted(turn) {
    if (this.compacting && turn.id && turn.id === this.compacting.turnId) {
      const { resolve, reject } = this.compacting;
      if (turn.status === 'completed') resolve();
      else reject(new RpcError(turn.error?.message ?? `Codex's compaction ended ${turn.status ?? 'without finishing'}`));
      return;
    }
    if (!this.turn || (turn.id && this.turn.id && turn.id !== this.turn.id)) return;
    if (turn.status === 'interrupted') {
      this.turn.cancelled = true;
      this.completeTurn('cancelled');
    } else if (turn.status === 'failed') {
      this.failTurn(turn.error?.message ?? 'Codex ended the turn with an error');
    } else {
      this.completeTurn('end_turn', this.threadTokens.turnSpend());
    }
  }

  // Its user-input tool: the questions as cards, each answer under the question's own id.
  async onUserInput(params) {
    const questions = (Array.isArray(params.questions) ? params.questions : [])
      .slice(0, 16)
      .filter((q) => typeof q?.id === 'string' && typeof q?.question === 'string')
      .map((q) => ({
        id: q.id,
        header: typeof q.header === 'string' ? q.header : '',
        question: q.question,
        isOther: q.isOther === true,
        isSecret: q.isSecret === true,
        options: (Array.isArray(q.options) ? q.options : [])
          .filter((o) => typeof o?.label === 'string')
          .map((o) => ({ label: o.label, description: typeof o.description === 'string' ? o.description : '' })),
      }));
    const answer = await this.ask('question', {
      requestId: `codex-input-${params.itemId}`,
      source: 'codex',
      questions,
      isBlocking: params.isBlocking !== false,
      ...(Number.isInteger(params.autoResolutionMs) ? { autoResolutionMs: params.autoResolutionMs } : {}),
      toolCallId: params.itemId ?? null,
    });
    const answers = {};
    for (const q of questions) {
      const given = answer?.answers[q.id] ?? (answer?.response ? [answer.response] : null);
      if (given) answers[q.id] = { answers: given };
    }
    return { answers };
  }

  // An MCP server's form or link, asked through Codex.
  async onElicitation(params) {
    const url = params.mode === 'url' && typeof params.url === 'string' ? params.url : null;
    const answer = await this.ask('elicitation', {
      requestId: `codex-elicitation-${params.elicitationId ?? randomUUID()}`,
      serverName: typeof params.serverName === 'string' ? params.serverName : 'MCP server',
      message: typeof params.message === 'string' ? params.message : '',
      mode: url ? 'url' : 'form',
      ...(url ? { url, elicitationId: params.elicitationId ?? null } : { fields: fieldsOfSchema(params.requestedSchema) }),
    });
    if (!answer) return { action: 'decline', content: null };
    return { action: answer.action, content: answer.content ?? null };
  }

  async onRequest(method, params) {
    if (method === 'item/tool/requestUserInput') return this.onUserInput(params);
    if (method === 'mcpServer/elicitation/request') return this.onElicitation(params);
    const approval = method === 'item/commandExecution/requestApproval' || method === 'item/fileChange/requestApproval';
    if (!approval) {
      // Permission widening is not offered by this runtime: refused.
      if (method === 'item/permissions/requestApproval') return { permissions: {}, scope: 'turn' };
      throw new RpcError(`${method} is not offered by this client`);
    }
    const command = method === 'item/commandExecution/requestApproval';
    const optionId = await this.askPermission({
      requestId: `codex-${params.itemId}-${params.approvalId ?? params.startedAtMs}`,
      toolCall: {
        name: command ? 'shell' : 'apply_patch',
        title: command ? (params.command ?? 'Run command') : 'Edit files',
        input: command ? { command: params.command, cwd: params.cwd } : { grantRoot: params.grantRoot ?? null },
        toolCallId: params.itemId,
      },
      reason: params.reason ?? null,
    });
    return { decision: DECISIONS[optionId] ?? 'decline' };
  }
}

// Under the page's own time-out for the method (210 s).
const COMPACT_TIMEOUT_MS = 200_000;

const mcpServerNameOf = (session, params) => {
  const name = typeof params?.name === 'string' ? params.name.trim() : '';
  if (!name) throw new RpcError('name must name an MCP server of the session');
  if (name !== LEASE_MCP_SERVER && !session.userServers.servers.some((s) => s.name === name)) throw new RpcError(`The Codex session has no MCP server named ${name}`);
  return name;
};

const userInput = (text) => [{ type: 'text', text, text_elements: [] }];

export const codexAgent = {
  type: 'codex',
  stateFolder: codexStateFolder,
  authenticated(environment = process.env) {
    return Boolean(environment.OPENAI_API_KEY || environment.CODEX_API_KEY || existsSync(path.join(codexStateFolder(environment), 'auth.json')));
  },

  async start({ id, cwd, params, notify, program, environment = process.env }) {
    const session = new CodexSession({ id, agentType: 'codex', cwd, params, notify });
    const requested = policyOf(typeof params.approvalPolicy === 'string' ? params.approvalPolicy : 'on-request');
    session.approvalPolicy = APPROVAL_POLICIES.includes(requested) ? requested : 'on-request';
    session.permissionMode = session.approvalPolicy;
    session.availableModes = APPROVAL_POLICIES.map((m) => ({ id: m, name: m }));
    const stateFolder = codexStateFolder(environment);
    // A configured OpenAI-compatible address becomes a model provider of our own; with the network
    // off that provider is the session's relay.
    const baseUrl = environment.OPENAI_BASE_URL?.trim() || (params.networkEnabled === false ? 'https://api.openai.com/v1' : '');
    await session.launch({
      command: codexNativeProgram(program),
      args: ['app-server'],
      env: { CODEX_HOME: stateFolder },
      stateFolder,
      model: baseUrl ? { baseUrl, variable: 'OPENAI_BASE_URL' } : null,
    });
    if (baseUrl) {
      session.provider = { name: 'OpenAI-compatible', base_url: session.relay?.baseUrl ?? baseUrl, env_key: 'OPENAI_API_KEY', wire_api: 'responses' };
    }
    session.startPeer();
    await session.peer.request('initialize', { clientInfo: { name: 'tavro', version: '0.1.0' } });
    session.peer.notify('initialized');
    const resume = typeof params.resumeAgentSessionId === 'string' && params.resumeAgentSessionId.trim();
    const opened = resume
      ? await session.peer.request('thread/resume', { threadId: params.resumeAgentSessionId.trim(), ...session.turnOptions() })
      : await session.peer.request('thread/start', session.turnOptions());
    session.threadId = opened?.thread?.id ?? null;
    session.agentSessionId = session.threadId;
    if (typeof opened?.model === 'string') session.modelId = session.modelId ?? opened.model;
    if (!session.threadId) throw new RpcError('codex app-server opened no thread');
    // Its own model list; a Codex without one still runs.
    try {
      const listed = await session.peer.request('model/list', {});
      session.availableModels = modelEntries(listed?.data, (m) => m.model ?? m.id);
    } catch {}
    session.tavroMcpConfigured = session.lease !== null;
    return session;
  },

  async prompt(session, params, text) {
    const turn = session.beginTurn(null);
    try {
      const started = await session.peer.request('turn/start', {
        threadId: session.threadId,
        input: userInput(text),
        ...(typeof params.clientMessageId === 'string' ? { clientUserMessageId: params.clientMessageId } : {}),
        approvalPolicy: session.approvalPolicy,
        ...(session.modelId ? { model: session.modelId } : {}),
      });
      turn.id = started?.turn?.id ?? null;
      session.emit('prompt-accepted', {});
      session.setStatus('prompting');
    } catch (error) {
      session.failTurn(`Codex refused the prompt: ${error.message}`);
    }
    return turn.done;
  },

  async cancel(session) {
    if (!session.turn?.id) return;
    session.turn.cancelled = true;
    await session.peer.request('turn/interrupt', { threadId: session.threadId, turnId: session.turn.id });
  },

  async setPermissionMode(session, mode) {
    const policy = policyOf(mode);
    if (!APPROVAL_POLICIES.includes(policy)) throw new RpcError(`Unknown permission mode for codex: ${mode}`);
    session.approvalPolicy = policy;
    session.permissionMode = policy;
    return { effectiveMode: policy };
  },

  // Taken by the next turn.
  async setModel(session, modelId) {
    session.modelId = modelId;
    return {};
  },

  methods: {
    // The servers' states as Codex last reported their start.
    async provider_refresh_mcp_servers(session) {
      return { mcpServers: session.mcpServerRecords() };
    },

    // Codex starts its MCP servers again from the configuration it was given.
    async provider_reconnect_mcp_server(session, params) {
      const name = mcpServerNameOf(session, params);
      await session.peer.request('config/mcpServer/reload', null);
      const listed = await session.peer.request('mcpServerStatus/list', { threadId: session.threadId }).catch(() => null);
      for (const server of Array.isArray(listed?.data) ? listed.data : []) {
        if (typeof server?.name === 'string' && server.name === name) (session.mcpStatus ??= new Map()).set(name, 'pending');
      }
      session.setStatus(session.status);
      return { mcpServers: session.mcpServerRecords() };
    },

    // Codex's own sign-in of a server that asks for one: the address to open.
    async provider_mcp_oauth_login(session, params) {
      const name = mcpServerNameOf(session, params);
      const reply = await session.peer.request('mcpServer/oauth/login', { name, threadId: session.threadId });
      const url = typeof reply?.authorizationUrl === 'string' && /^https?:\/\//.test(reply.authorizationUrl) ? reply.authorizationUrl : null;
      return { authorizationUrl: url };
    },

    // Codex's own compaction of the thread, in place: the same thread goes on from its summary.
    async provider_compact_thread(session) {
      if (session.turn) throw new RpcError('Wait for the current Codex turn to finish before compacting the thread.');
      if (session.compacting) throw new RpcError('The Codex thread is already being compacted.');
      const done = new Promise((resolve, reject) => {
        session.compacting = { resolve, reject, turnId: null };
      });
      const timer = setTimeout(() => session.compacting?.reject(new RpcError('Codex did not finish compacting the thread in time.')), COMPACT_TIMEOUT_MS);
      timer.unref();
      const exited = () => session.compacting?.reject(new RpcError('Codex stopped while it compacted the thread.'));
      session.child.once('exit', exited);
      try {
        await session.peer.request('thread/compact/start', { threadId: session.threadId });
        await done;
      } finally {
        clearTimeout(timer);
        session.child.off('exit', exited);
        session.compacting = null;
      }
      const usage = session.lastTokenUsage ?? {};
      // After a compaction Codex reports the history's size as a whole, not as input.
      const counted = [usage.inputTokens, usage.totalTokens].find((n) => Number.isInteger(n) && n > 0);
      const inputTokensAfter = counted ?? 0;
      session.emit('compaction', { threadId: session.threadId, compactedAt: Date.now(), inputTokensAfter });
      return { threadId: session.threadId, inputTokensAfter };
    },

    // Adds to the running turn, only if it is still the one the caller saw.
    async provider_steer_turn(session, params) {
      if (!session.turn?.id) throw new RpcError(`Session ${session.id} has no running turn to steer`);
      if (typeof params.expectedTurnId !== 'string' || !params.expectedTurnId) throw new RpcError('expectedTurnId must name the running turn');
      const text = [params.prompt, ...(Array.isArray(params.context) ? params.context.filter((c) => c?.type === 'text').map((c) => c.text) : [])]
        .filter((t) => typeof t === 'string' && t)
        .join('\n\n');
      await session.peer.request('turn/steer', { threadId: session.threadId, input: userInput(text), expectedTurnId: params.expectedTurnId });
      return { delivery: 'steered', turnId: session.turn.id };
    },

    async provider_start_review(session, params) {
      const target = params.target;
      if (!target || !['uncommittedChanges', 'baseBranch', 'commit', 'custom'].includes(target.type)) {
        throw new RpcError('target must be uncommittedChanges, baseBranch, commit or custom');
      }
      const started = await session.peer.request('review/start', { threadId: session.threadId, target, delivery: 'inline' });
      const reviewId = started?.turn?.id ?? started?.reviewThreadId ?? null;
      session.emit('review-update', { status: 'started', reviewId, target, provider: 'codex' });
      return { reviewId };
    },
  },
};
