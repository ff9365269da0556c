// The "gemini" agent: `gemini --acp`, the Agent Client Protocol (JSON-RPC 2.0 over standard input
// and output). One ACP session per runtime session (session/new or session/load), one
// session/prompt per turn, session/cancel to stop it; its session/request_permission becomes a
// permission request. We offer no file-system methods of our own, so the agent reads and writes
// files itself, inside the sandbox, never through this unconfined process.
import { lstatSync } from 'node:fs';
import { homedir } from 'node:os';
import path from 'node:path';
import { modelEntries } from './agent-requests.mjs';
import { CliSession, LEASE_MCP_SERVER, RpcError, StdioRpcPeer } from './cli-session.mjs';
import { geminiTurnSpend } from './turn-spend.mjs';

const DEFAULT_BASE_URL = 'https://generativelanguage.googleapis.com';
// Our option ids against the kinds ACP gives its options.
const KINDS = { allow_once: 'allow_once', allow_session: 'allow_always', deny: 'reject_once' };
const modeOf = (mode) => (mode === 'ask' ? 'default' : mode);

export const geminiStateFolder = (home = homedir()) => path.join(home, '.gemini');

const contentText = (content) =>
  (Array.isArray(content) ? content : [])
    .map((c) => (c?.type === 'content' ? c.content?.text : c?.type === 'diff' ? `${c.path}` : ''))
    .filter(Boolean)
    .join('\n');

// Gemini loads no MCP server in a folder it does not trust, and trust also loads the folder's own
// settings, commands, hooks, skills and `.gemini/.env` files, any of which can start commands.
// This session alone trusts the folder (the variable, never the user's trusted-folder list), and
// only when none of those is there: no `.gemini` in the project, no `.gemini/.env` above it below
// the home folder. The reason otherwise, for the launch notice.
export function untrustableReason(cwd, home = homedir()) {
  const present = (entry) => {
    try {
      lstatSync(entry);
      return true;
    } catch {
      return false;
    }
  };
  const project = path.resolve(cwd);
  if (present(path.join(project, '.gemini'))) return `${path.join(project, '.gemini')} is there`;
  const top = path.resolve(home);
  for (let folder = path.dirname(project); folder !== top && folder !== path.dirname(folder) && folder.startsWith(top + path.sep); folder = path.dirname(folder)) {
    if (present(path.join(folder, '.gemini', '.env'))) return `${path.join(folder, '.gemini', '.env')} is there`;
  }
  return null;
}

export const UNTRUSTED_NOTICE =
  "MCP tools are off in this thread: Gemini loads MCP servers only in a folder it trusts, and this project holds Gemini settings of its own, which Tavro does not trust on your behalf. Trust the folder in Gemini itself, or remove its .gemini folder, to use them.";

class GeminiSession extends CliSession {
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
        this.emit('tool-call', { toolCallId: update.toolCallId, title: update.title ?? 'Tool call', kind: update.kind ?? 'tool', status: update.status ?? 'pending', parameters: update.rawInput ?? { locations: update.locations ?? [] } });
        for (const c of update.content ?? []) {
          if (c?.type === 'diff') this.emit('diff', { toolCallId: update.toolCallId, path: c.path, oldText: c.oldText ?? '', newText: c.newText ?? '' });
        }
        return;
      case 'tool_call_update':
        if (update.status === 'completed' || update.status === 'failed') {
          const failed = update.status === 'failed';
          const text = contentText(update.content);
          this.emit('tool-result', { toolCallId: update.toolCallId, status: update.status, result: text, ...(failed ? { error: text || 'failed' } : {}) });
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
      requestId: `gemini-${toolCall.toolCallId ?? Date.now()}`,
      toolCall: { name: toolCall.kind ?? 'tool', title: toolCall.title ?? 'Tool call', input: toolCall.rawInput ?? {}, toolCallId: toolCall.toolCallId ?? null },
    });
    const chosen = (params.options ?? []).find((o) => o.kind === KINDS[optionId]) ?? (params.options ?? []).find((o) => o.kind === 'reject_once');
    return chosen ? { outcome: { outcome: 'selected', optionId: chosen.optionId } } : { outcome: { outcome: 'cancelled' } };
  }
}

export const geminiAgent = {
  type: 'gemini',
  stateFolder: () => geminiStateFolder(),
  authenticated(environment = process.env) {
    return Boolean(environment.GEMINI_API_KEY || environment.GOOGLE_API_KEY);
  },

  async start({ id, cwd, params, notify, program, environment = process.env }) {
    const session = new GeminiSession({ id, agentType: 'gemini', cwd, params, notify });
    const stateFolder = geminiStateFolder();
    const untrusted = untrustableReason(cwd, environment.HOME || homedir());
    await session.launch({
      command: program,
      args: ['--acp', ...(session.modelId ? ['--model', session.modelId] : [])],
      // No relaunch of itself under a bigger heap: one process, the one the launcher confines.
      env: { GEMINI_CLI_NO_RELAUNCH: 'true', ...(untrusted ? {} : { GEMINI_CLI_TRUST_WORKSPACE: 'true' }) },
      stateFolder,
      model: { baseUrl: environment.GOOGLE_GEMINI_BASE_URL?.trim() || DEFAULT_BASE_URL, variable: 'GOOGLE_GEMINI_BASE_URL' },
    });
    session.startPeer();
    const init = await session.peer.request('initialize', { protocolVersion: 1, clientCapabilities: { fs: { readTextFile: false, writeTextFile: false } } });
    const methods = (init?.authMethods ?? []).map((m) => m.id);
    // The capability goes over the agent's own channel: in no variable, argument or file.
    const mcpServers =
      !untrusted && session.lease && init?.agentCapabilities?.mcpCapabilities?.http
        ? [{ type: 'http', name: LEASE_MCP_SERVER, url: session.lease.mcpUrl, headers: [{ name: 'Authorization', value: `Bearer ${session.lease.capability}` }] }]
        : [];
    // The user's servers, their env values likewise over this channel only.
    for (const server of untrusted ? [] : session.userServers.servers) {
      const env = Object.entries(server.env).map(([name, variable]) => ({ name, value: session.userServers.values[variable] }));
      mcpServers.push({ name: server.name, command: server.command, args: server.args, env });
    }
    if (environment.GEMINI_API_KEY && methods.includes('gemini-api-key')) await session.peer.request('authenticate', { methodId: 'gemini-api-key' });
    const resume = typeof params.resumeAgentSessionId === 'string' && params.resumeAgentSessionId.trim();
    let opened;
    if (resume) {
      opened = await session.peer.request('session/load', { sessionId: resume, cwd, mcpServers });
      session.agentSessionId = resume;
    } else {
      opened = await session.peer.request('session/new', { cwd, mcpServers });
      session.agentSessionId = opened?.sessionId ?? null;
    }
    if (!session.agentSessionId) throw new RpcError('gemini --acp opened no session');
    if (untrusted && (session.lease || session.userServers.servers.length)) {
      process.stderr.write(`gemini: MCP servers off, the folder is not trusted (${untrusted})\n`);
      session.mcpStatus = new Map(session.userServers.servers.map((server) => [server.name, 'disabled']));
      session.launchNotices = [UNTRUSTED_NOTICE];
    }
    session.tavroMcpConfigured = mcpServers.some((m) => m.name === LEASE_MCP_SERVER);
    if (Array.isArray(opened?.models?.availableModels)) {
      session.availableModels = modelEntries(opened.models.availableModels, (m) => m.modelId);
      if (typeof opened.models.currentModelId === 'string') session.modelId = session.modelId ?? opened.models.currentModelId;
    }
    session.availableModes = opened?.modes?.availableModes ?? [];
    session.permissionMode = opened?.modes?.currentModeId ?? 'default';
    const requested = typeof params.permissionMode === 'string' ? modeOf(params.permissionMode) : null;
    if (requested && requested !== session.permissionMode) await geminiAgent.setPermissionMode(session, requested);
    return session;
  },

  async prompt(session, params, text) {
    const turn = session.beginTurn(`gemini-turn-${Date.now()}`);
    session.emit('prompt-accepted', {});
    session.peer.request('session/prompt', { sessionId: session.agentSessionId, prompt: [{ type: 'text', text }] }).then(
      (answer) => {
        if (answer?.stopReason === 'cancelled' && session.turn) session.turn.cancelled = true;
        session.completeTurn(answer?.stopReason ?? 'end_turn', geminiTurnSpend(answer));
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
    if (session.availableModes.length > 0 && !session.availableModes.some((m) => m.id === wanted)) {
      throw new RpcError(`Unknown permission mode for gemini: ${mode}`);
    }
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
