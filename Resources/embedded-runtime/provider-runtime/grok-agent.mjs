// The "grok" agent: `grok agent stdio`, the Agent Client Protocol over standard input and output,
// as Gemini's: one ACP session per runtime session, one session/prompt per turn, session/cancel to
// stop it, its session/request_permission as a permission request. Its model API is the xAI
// (OpenAI chat-completions) address given with --xai-api-base-url, which the session's relay
// takes when the network is off. Its state lives in ~/.grok, the folder the sandbox gives it; no
// shared leader process: each session is its own confined process.
import { homedir } from 'node:os';
import path from 'node:path';
import { modelEntries } from './agent-requests.mjs';
import { CliSession, LEASE_MCP_SERVER, RpcError, StdioRpcPeer } from './cli-session.mjs';

const DEFAULT_BASE_URL = 'https://api.x.ai/v1';
const KINDS = { allow_once: 'allow_once', allow_session: 'allow_always', deny: 'reject_once' };
const MODES = ['default', 'acceptEdits', 'plan', 'bypassPermissions', 'dontAsk', 'auto'];
const modeOf = (mode) => (mode === 'ask' || mode === 'manual' ? 'default' : mode);

export const grokStateFolder = (home = homedir()) => path.join(home, '.grok');

const contentText = (content) =>
  (Array.isArray(content) ? content : [])
    .map((c) => (c?.type === 'content' ? c.content?.text : c?.type === 'diff' ? `${c.path}` : ''))
    .filter(Boolean)
    .join('\n');

class GrokSession extends CliSession {
  startPeer() {
    this.peer = new StdioRpcPeer(this.child, {
      onNotification: (method, params) => this.onNotification(method, params),
      onRequest: (method, params) => this.onRequest(method, params),
      onOverflow: () => this.cutOff(),
    });
  }

  onNotification(method, params) {
    if (method !== 'session/update' || params.sessionId !== this.agentSessionId) return;
    const update = params.update ?? {};
    switch (update.sessionUpdate) {
      case 'agent_message_chunk':
        if (update.content?.type === 'text' && update.content.text) this.emit('message-chunk', { text: update.content.text, timestamp: new Date().toISOString() });
        return;
      case 'agent_thought_chunk':
        if (update.content?.type === 'text' && update.content.text) this.emit('message-chunk', { text: update.content.text, isThought: true });
        return;
      case 'tool_call':
        this.emit('tool-call', { toolCallId: update.toolCallId, title: update.title ?? 'Tool call', kind: update.kind ?? 'tool', status: update.status ?? 'pending', parameters: update.rawInput ?? {} });
        return;
      case 'tool_call_update':
        if (update.status === 'completed' || update.status === 'failed') {
          const failed = update.status === 'failed';
          const text = contentText(update.content);
          this.emit('tool-result', { toolCallId: update.toolCallId, status: update.status, result: text, ...(failed ? { error: text || update.title || 'failed' } : {}) });
        }
        return;
      case 'plan':
        this.emit('plan-update', { entries: update.entries ?? [] });
        return;
      case 'current_mode_update':
        this.permissionMode = update.currentModeId ?? this.permissionMode;
        return;
      default:
    }
  }

  async onRequest(method, params) {
    if (method !== 'session/request_permission') throw new RpcError(`${method} is not offered by this client`);
    const toolCall = params.toolCall ?? {};
    const optionId = await this.askPermission({
      requestId: `grok-${toolCall.toolCallId ?? Date.now()}`,
      toolCall: { name: toolCall.kind ?? toolCall.title ?? 'tool', title: toolCall.title ?? 'Tool call', input: toolCall.rawInput ?? {}, toolCallId: toolCall.toolCallId ?? null },
    });
    const chosen = (params.options ?? []).find((o) => o.kind === KINDS[optionId]) ?? (params.options ?? []).find((o) => o.kind === 'reject_once');
    return chosen ? { outcome: { outcome: 'selected', optionId: chosen.optionId } } : { outcome: { outcome: 'cancelled' } };
  }
}

export const grokAgent = {
  type: 'grok',
  stateFolder: () => grokStateFolder(),
  authenticated(environment = process.env) {
    return Boolean(environment.XAI_API_KEY);
  },

  async start({ id, cwd, params, notify, program, environment = process.env }) {
    const session = new GrokSession({ id, agentType: 'grok', cwd, params, notify });
    const stateFolder = grokStateFolder(environment.HOME || homedir());
    const baseUrl = environment.XAI_API_BASE_URL?.trim() || DEFAULT_BASE_URL;
    const requested = typeof params.permissionMode === 'string' ? modeOf(params.permissionMode) : 'default';
    await session.launch({
      command: program,
      // The address comes last: the relay's when the network is off.
      args: (modelUrl) => ['agent', '--no-leader', '--xai-api-base-url', modelUrl, ...(session.modelId ? ['--model', session.modelId] : []), 'stdio'],
      env: { GROK_AUTO_UPDATE: '0' },
      stateFolder,
      model: { baseUrl, variable: 'XAI_API_BASE_URL' },
    });
    session.startPeer();
    const init = await session.peer.request('initialize', { protocolVersion: 1, clientCapabilities: { fs: { readTextFile: false, writeTextFile: false } } });
    // The capability and the user's env values go over the agent's own channel only.
    const mcpServers =
      session.lease && init?.agentCapabilities?.mcpCapabilities?.http
        ? [{ type: 'http', name: LEASE_MCP_SERVER, url: session.lease.mcpUrl, headers: [{ name: 'Authorization', value: `Bearer ${session.lease.capability}` }] }]
        : [];
    for (const server of session.userServers.servers) {
      const env = Object.entries(server.env).map(([name, variable]) => ({ name, value: session.userServers.values[variable] }));
      mcpServers.push({ name: server.name, command: server.command, args: server.args, env });
    }
    const resume = typeof params.resumeAgentSessionId === 'string' && params.resumeAgentSessionId.trim();
    let opened;
    if (resume) {
      opened = await session.peer.request('session/load', { sessionId: resume, cwd, mcpServers });
      session.agentSessionId = resume;
    } else {
      opened = await session.peer.request('session/new', { cwd, mcpServers });
      session.agentSessionId = opened?.sessionId ?? null;
    }
    if (!session.agentSessionId) throw new RpcError('grok agent stdio opened no session');
    session.tavroMcpConfigured = mcpServers.some((m) => m.name === LEASE_MCP_SERVER);
    if (Array.isArray(opened?.models?.availableModels)) {
      session.availableModels = modelEntries(opened.models.availableModels, (m) => m.modelId);
      if (typeof opened.models.currentModelId === 'string') session.modelId = session.modelId ?? opened.models.currentModelId;
    }
    session.availableModes = (opened?.modes?.availableModes ?? MODES.map((m) => ({ id: m, name: m }))).filter((m) => typeof m?.id === 'string');
    session.permissionMode = opened?.modes?.currentModeId ?? 'default';
    if (requested !== session.permissionMode && MODES.includes(requested)) await grokAgent.setPermissionMode(session, requested);
    return session;
  },

  async prompt(session, params, text) {
    const turn = session.beginTurn(`grok-turn-${Date.now()}`);
    session.emit('prompt-accepted', {});
    session.peer.request('session/prompt', { sessionId: session.agentSessionId, prompt: [{ type: 'text', text }] }).then(
      (answer) => {
        if (answer?.stopReason === 'cancelled' && session.turn) session.turn.cancelled = true;
        session.completeTurn(answer?.stopReason ?? 'end_turn');
      },
      (error) => session.failTurn(error.message),
    );
    return turn.done;
  },

  async cancel(session) {
    if (!session.turn) return;
    session.turn.cancelled = true;
    session.peer.notify('session/cancel', { sessionId: session.agentSessionId });
  },

  async setPermissionMode(session, mode) {
    const wanted = modeOf(mode);
    if (!session.availableModes.some((m) => m.id === wanted)) throw new RpcError(`Unknown permission mode for grok: ${mode}`);
    await session.peer.request('session/set_mode', { sessionId: session.agentSessionId, modeId: wanted });
    session.permissionMode = wanted;
    return { effectiveMode: wanted };
  },

  async setModel(session, modelId) {
    await session.peer.request('session/set_model', { sessionId: session.agentSessionId, modelId });
    session.modelId = modelId;
    return {};
  },

  methods: {},
};
