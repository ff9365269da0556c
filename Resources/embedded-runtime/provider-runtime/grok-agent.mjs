// The "grok" agent: `grok agent stdio`, the Agent Client Protocol over standard input and output,
// as Gemini's: one ACP session per runtime session, one session/prompt per turn, session/cancel to
// stop it, its session/request_permission as a permission request. Its question tool, its
// plan-exit tool and its MCP servers' forms reach the client as requests of its own
// (`_x.ai/ask_user_question`, `_x.ai/exit_plan_mode`, `_x.ai/mcp/elicit`), answered from the
// question, plan and form cards. Its model API is the xAI
// (OpenAI chat-completions) address given with --xai-api-base-url, which the session's relay
// takes when the network is off. Its state lives in ~/.grok, the folder the sandbox gives it; no
// shared leader process: each session is its own confined process.
import { randomUUID } from 'node:crypto';
import { homedir } from 'node:os';
import path from 'node:path';
import { fieldsOfSchema, modelEntries } from './agent-requests.mjs';
import { CliSession, LEASE_MCP_SERVER, RpcError, StdioRpcPeer } from './cli-session.mjs';

const DEFAULT_BASE_URL = 'https://api.x.ai/v1';
const KINDS = { allow_once: 'allow_once', allow_session: 'allow_always', deny: 'reject_once' };
// Grok's session/new reports no modes, and its session/set_mode takes any id, but only its plan
// mode changes anything: the other permission modes are chosen when a session starts, not on the
// way. So the menu offers what a switch really does.
const MODES = [
  { id: 'default', name: 'Ask before each change', description: 'Asks before edits, commands and tools that are not read-only' },
  { id: 'plan', name: 'Plan', description: 'Explores and writes a plan; edits nothing until the plan is approved' },
];
const modeOf = (mode) => (mode === 'ask' || mode === 'manual' ? 'default' : mode);

export const grokStateFolder = (home = homedir()) => path.join(home, '.grok');

// Its MCP servers connect in the background, and a turn begun before they are up has none of
// their tools: the session waits for them this long, then starts without the late ones.
const MCP_READY_MS = 20_000;
const MCP_STATES = { ready: 'connected', connected: 'connected', failed: 'failed', error: 'failed', disabled: 'disabled', auth_required: 'needs-auth' };
// A plan Grok hands over is its plan file's text; the card shows at most this much of it.
const MAX_PLAN_CHARS = 256 * 1024;
// Grok leaves permission modes to its own plan mode: once approved, the plan goes on as before.
const PLAN_EXIT_MODES = [{ modeId: 'default', name: 'Ask before each change' }];

const contentText = (content) =>
  (Array.isArray(content) ? content : [])
    .map((c) => (c?.type === 'content' ? c.content?.text : c?.type === 'diff' ? `${c.path}` : ''))
    .filter(Boolean)
    .join('\n');

const MAX_QUESTIONS = 16;
const MAX_OPTIONS = 64;
const toolCallIdOf = (params) => (typeof params?.toolCallId === 'string' && /^[\w.:-]{1,128}$/.test(params.toolCallId) ? params.toolCallId : null);

// Its question tool's request as the question cards read it. `asked` keeps Grok's own questions:
// the answers go back keyed by each one's text, as the tool hands them to the model.
export function grokQuestions(params) {
  const asked = (Array.isArray(params?.questions) ? params.questions : []).slice(0, MAX_QUESTIONS).filter((q) => typeof q?.question === 'string');
  const questions = asked.map((q, i) => ({
    id: `q${i + 1}`,
    header: typeof q.header === 'string' ? q.header : '',
    question: q.question,
    multiSelect: q.multiSelect === true,
    isOther: true,
    options: (Array.isArray(q.options) ? q.options : [])
      .slice(0, MAX_OPTIONS)
      .filter((o) => typeof o?.label === 'string')
      .map((o) => ({ label: o.label, description: typeof o.description === 'string' ? o.description : '', ...(typeof o.preview === 'string' ? { preview: o.preview } : {}) })),
  }));
  return { asked, questions, toolCallId: toolCallIdOf(params) };
}

// The card's checked answer as the tool's outcome. A reply in the user's own words answers every
// question left open; no answer is Grok's "cancelled", which tells the model the user declined.
export function grokQuestionOutcome(asked, questions, answer) {
  if (!answer) return { outcome: 'cancelled' };
  const answers = {};
  questions.forEach((q, i) => {
    const given = answer.answers[q.id] ?? (answer.response ? [answer.response] : null);
    if (given) answers[asked[i].question] = given.length === 1 ? given[0] : given;
  });
  return { outcome: 'accepted', answers };
}

// Its plan-exit tool's request, with its plan file's text, as the plan card reads it.
export function grokPlanReview(params) {
  return {
    source: 'grok',
    plan: typeof params?.planContent === 'string' ? params.planContent.slice(0, MAX_PLAN_CHARS) : '',
    availableModes: PLAN_EXIT_MODES,
    defaultModeId: 'default',
    toolCallId: toolCallIdOf(params),
  };
}

// Approved, Grok leaves plan mode and goes on; sent back, the feedback is what the model reads;
// unanswered, it stays in plan mode.
export function grokPlanOutcome(answer) {
  if (!answer) return { outcome: 'cancelled' };
  if (answer.decision === 'revise') return { outcome: 'revise', feedback: answer.feedback };
  return { outcome: 'approved' };
}

// An MCP server's form (or link) as Grok hands it over, as the form card reads it.
export function grokElicitation(params) {
  const url = params?.mode === 'url' && typeof params.url === 'string' && /^https?:\/\//.test(params.url) ? params.url : null;
  return {
    serverName: typeof params?.serverName === 'string' && params.serverName ? params.serverName.slice(0, 128) : 'MCP server',
    message: typeof params?.message === 'string' ? params.message.slice(0, MAX_PLAN_CHARS) : '',
    mode: url ? 'url' : 'form',
    ...(url ? { url } : { fields: fieldsOfSchema(params?.requestedSchema) }),
    toolCallId: toolCallIdOf(params),
  };
}

// The form card's checked answer as Grok's reply, which it hands the server; no answer declines.
export function grokElicitationOutcome(answer) {
  if (!answer) return { outcome: 'decline' };
  if (answer.action !== 'accept') return { outcome: answer.action };
  return answer.content ? { outcome: 'accept', content: answer.content } : { outcome: 'accept' };
}

class GrokSession extends CliSession {
  startPeer() {
    this.peer = new StdioRpcPeer(this.child, {
      onNotification: (method, params) => this.onNotification(method, params),
      onRequest: (method, params) => this.onRequest(method, params),
      onOverflow: () => this.cutOff(),
    });
  }

  onNotification(method, params) {
    if (params.sessionId !== this.agentSessionId) return;
    if (method === '_x.ai/mcp/server_status' && typeof params.name === 'string') {
      (this.mcpStatus ??= new Map()).set(params.name, MCP_STATES[params.status] ?? 'pending');
      return;
    }
    if (method === '_x.ai/mcp_initialized') {
      this.mcpInitialized = true;
      this.onMcpInitialized?.();
      return;
    }
    if (method !== 'session/update') return;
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
    if (method === '_x.ai/ask_user_question') return this.onQuestion(params);
    if (method === '_x.ai/exit_plan_mode') return this.onPlanExit(params);
    if (method === '_x.ai/mcp/elicit') return this.onElicitation(params);
    if (method !== 'session/request_permission') throw new RpcError(`${method} is not offered by this client`);
    const toolCall = params.toolCall ?? {};
    const optionId = await this.askPermission({
      requestId: `grok-${toolCall.toolCallId ?? Date.now()}`,
      toolCall: { name: toolCall.kind ?? toolCall.title ?? 'tool', title: toolCall.title ?? 'Tool call', input: toolCall.rawInput ?? {}, toolCallId: toolCall.toolCallId ?? null },
    });
    const chosen = (params.options ?? []).find((o) => o.kind === KINDS[optionId]) ?? (params.options ?? []).find((o) => o.kind === 'reject_once');
    return chosen ? { outcome: { outcome: 'selected', optionId: chosen.optionId } } : { outcome: { outcome: 'cancelled' } };
  }

  async onQuestion(params) {
    const { asked, questions, toolCallId } = grokQuestions(params);
    const answer = await this.ask('question', { requestId: `grok-question-${randomUUID()}`, source: 'grok', questions, toolCallId });
    return grokQuestionOutcome(asked, questions, answer);
  }

  async onPlanExit(params) {
    const answer = await this.ask('planReview', { requestId: `grok-plan-${randomUUID()}`, ...grokPlanReview(params) });
    return grokPlanOutcome(answer);
  }

  async onElicitation(params) {
    const answer = await this.ask('elicitation', { requestId: `grok-elicitation-${randomUUID()}`, ...grokElicitation(params) });
    return grokElicitationOutcome(answer);
  }

  // Resolves once Grok reports its MCP servers started, or after `ms`.
  mcpReady(ms) {
    if (this.mcpInitialized) return Promise.resolve(true);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), ms);
      timer.unref();
      this.onMcpInitialized = () => {
        clearTimeout(timer);
        resolve(true);
      };
    });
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
      // Known ahead, so what it reports while loading is taken as this session's.
      session.agentSessionId = resume;
      opened = await session.peer.request('session/load', { sessionId: resume, cwd, mcpServers });
    } else {
      opened = await session.peer.request('session/new', { cwd, mcpServers });
      session.agentSessionId = opened?.sessionId ?? null;
    }
    if (!session.agentSessionId) throw new RpcError('grok agent stdio opened no session');
    session.tavroMcpConfigured = mcpServers.some((m) => m.name === LEASE_MCP_SERVER);
    if (mcpServers.length && !(await session.mcpReady(MCP_READY_MS))) {
      process.stderr.write(`grok: MCP servers not started after ${MCP_READY_MS} ms; the first turn goes without the late ones\n`);
    }
    if (Array.isArray(opened?.models?.availableModels)) {
      session.availableModels = modelEntries(opened.models.availableModels, (m) => m.modelId);
      if (typeof opened.models.currentModelId === 'string') session.modelId = session.modelId ?? opened.models.currentModelId;
    }
    session.availableModes = (opened?.modes?.availableModes ?? MODES).filter((m) => typeof m?.id === 'string');
    session.permissionMode = opened?.modes?.currentModeId ?? 'default';
    if (requested !== session.permissionMode && session.availableModes.some((m) => m.id === requested)) await grokAgent.setPermissionMode(session, requested);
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
