// The "claude-code" agent: Claude Code in print mode with streaming JSON on its standard input
// and output. User turns and our control requests (initialize, interrupt, mode, model, file
// rewind) go in; its stream events, messages, results and permission questions (can_use_tool)
// come out. Its state lives in CLAUDE_CONFIG_DIR, the folder the sandbox gives it.
import { randomUUID } from 'node:crypto';
import { closeSync, constants, fstatSync, openSync, readSync } from 'node:fs';
import { homedir } from 'node:os';
import path from 'node:path';
import { fieldsOfSchema, modelEntries } from './agent-requests.mjs';
import {
  TranscriptError,
  checkedSummary,
  conversationOf,
  forkedLines,
  isSessionId,
  newSessionId,
  readSessionLines,
  sessionFilePath,
  syntheticLines,
  writeNewSessionFile,
} from './claude-transcripts.mjs';
import { CliSession, LEASE_MCP_SERVER, LEASE_VARIABLES, RpcError, leaseOf, readJsonLines, userMcpServers } from './cli-session.mjs';
import { claudeTurnSpend } from './turn-spend.mjs';

const CONTROL_TIMEOUT_MS = 60_000;
// The memory recall the desktop offers Claude Code when the page asks for it: an MCP server of
// this adapter's own, reached by Claude Code's mcp_message control requests, whose one tool asks
// the page for one saved entry of this session's project by key. The names are those the memory
// index (MEMORY.md) tells the agent to use.
export const MEMORY_SERVER = 'tavro-memory';
export const MEMORY_TOOL = 'recall_memory';
const MAX_MEMORY_KEY_CHARS = 200;
const MEMORY_TOOL_DEFINITION = {
  name: MEMORY_TOOL,
  description:
    'Reads back the full body of one saved memory of this project by its pref_key, as listed in MEMORY.md. Answers "no such memory" when the project has no entry with that key.',
  inputSchema: {
    type: 'object',
    properties: { key: { type: 'string', minLength: 1, maxLength: MAX_MEMORY_KEY_CHARS, description: 'The pref_key from MEMORY.md' } },
    required: ['key'],
    additionalProperties: false,
  },
};
const memoryRecallOffered = (params) => params?.memoryRecall === true;
const DEFAULT_BASE_URL = 'https://api.anthropic.com';
// The runtime's mode names and Claude Code's own; "ask" is how the one-shot and the page say default.
const MODES = ['default', 'acceptEdits', 'plan', 'bypassPermissions', 'dontAsk', 'auto'];
const modeOf = (mode) => (mode === 'ask' || mode === 'manual' ? 'default' : mode);
// The modes a plan may go on in once approved, as the plan card offers them.
const PLAN_EXIT_MODES = [
  { modeId: 'default', name: 'Ask before each change' },
  { modeId: 'acceptEdits', name: 'Accept edits' },
  { modeId: 'bypassPermissions', name: 'Bypass permissions' },
];

export function claudeStateFolder(environment = process.env, home = homedir()) {
  const configured = environment.CLAUDE_CONFIG_DIR?.trim();
  return configured ? path.resolve(home, configured) : path.join(home, '.claude');
}

const textOf = (content) => {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((c) => (typeof c?.text === 'string' ? c.text : '')).join('');
  return content === undefined || content === null ? '' : JSON.stringify(content);
};

const MAX_PLAN_BYTES = 256 * 1024;

// The plan Claude Code wrote to its plans folder (a folder the agent writes): a regular file only,
// opened without blocking, at most MAX_PLAN_BYTES of it.
export function readPlanFile(file) {
  let fd;
  try {
    fd = openSync(file, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOFOLLOW);
    if (!fstatSync(fd).isFile()) return '';
    const buffer = Buffer.alloc(MAX_PLAN_BYTES);
    const read = readSync(fd, buffer, 0, MAX_PLAN_BYTES, 0);
    return buffer.subarray(0, read).toString('utf8');
  } catch {
    return '';
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

class ClaudeCodeSession extends CliSession {
  constructor(options) {
    super(options);
    this.controls = new Map();
    this.streamedText = false;
    this.pendingUserMessageId = null;
  }

  control(request) {
    const requestId = `tavro-${randomUUID()}`;
    return new Promise((resolve, reject) => {
      if (this.exited) {
        reject(new RpcError('Claude Code has exited'));
        return;
      }
      const timer = setTimeout(() => {
        this.controls.delete(requestId);
        reject(new RpcError(`timed out waiting for claude control request ${request.subtype}`));
      }, CONTROL_TIMEOUT_MS);
      timer.unref();
      this.controls.set(requestId, { resolve, reject, timer });
      this.write({ type: 'control_request', request_id: requestId, request });
    });
  }

  write(message) {
    if (!this.exited) this.child.stdin.write(`${JSON.stringify(message)}\n`);
  }

  onExit(code, signal) {
    for (const { reject, timer } of this.controls.values()) {
      clearTimeout(timer);
      reject(new RpcError(`Claude Code server shut down unexpectedly (${signal ? `signal: ${signal}` : `exit code ${code}`})${this.lastWords()}`));
    }
    this.controls.clear();
    super.onExit(code, signal);
  }

  receive(message) {
    switch (message?.type) {
      case 'control_response': {
        const answer = message.response ?? {};
        const pending = this.controls.get(answer.request_id);
        if (!pending) return;
        this.controls.delete(answer.request_id);
        clearTimeout(pending.timer);
        if (answer.subtype === 'success') pending.resolve(answer.response ?? {});
        else pending.reject(new RpcError(answer.error ?? 'Claude Code refused the request'));
        return;
      }
      case 'control_request':
        this.onControlRequest(message.request_id, message.request ?? {});
        return;
      case 'control_cancel_request':
        this.cancelPermission(message.request_id);
        return;
      case 'system':
        if (message.subtype === 'init') {
          this.agentSessionId = message.session_id ?? this.agentSessionId;
          if (typeof message.model === 'string') this.modelId = message.model;
          if (typeof message.permissionMode === 'string') this.permissionMode = message.permissionMode;
          if (Array.isArray(message.mcp_servers)) this.mcpStatus = new Map(message.mcp_servers.filter((m) => typeof m?.name === 'string').map((m) => [m.name, String(m.status ?? 'pending')]));
        } else if (message.subtype === 'compact_boundary') {
          this.onCompactBoundary(message);
        }
        return;
      case 'stream_event':
        this.onStreamEvent(message.event ?? {}, message.parent_tool_use_id ?? null);
        return;
      case 'assistant':
        this.onAssistant(message);
        return;
      case 'user':
        this.onUser(message);
        return;
      case 'result':
        this.onResult(message);
        return;
      default:
    }
  }

  onStreamEvent(event, parentToolCallId) {
    if (event.type !== 'content_block_delta') return;
    const delta = event.delta ?? {};
    const extra = parentToolCallId ? { parentToolCallId } : {};
    if (delta.type === 'text_delta' && delta.text) {
      this.streamedText = true;
      this.emit('message-chunk', { text: delta.text, timestamp: new Date().toISOString(), ...extra });
    } else if (delta.type === 'thinking_delta' && delta.thinking) {
      this.emit('message-chunk', { text: delta.thinking, isThought: true, timestamp: new Date().toISOString(), ...extra });
    }
  }

  // Claude Code compacted its own context (its own threshold, or its compact command): the same
  // session goes on from its summary, which now holds post_tokens of context.
  onCompactBoundary(message) {
    const after = Number(message.compact_metadata?.post_tokens);
    this.emit('compaction', {
      threadId: typeof message.session_id === 'string' && message.session_id ? message.session_id : this.agentSessionId,
      compactedAt: Date.now(),
      inputTokensAfter: Number.isFinite(after) && after >= 0 ? after : null,
    });
  }

  onAssistant(message) {
    const parentToolCallId = message.parent_tool_use_id ?? undefined;
    for (const block of message.message?.content ?? []) {
      if (block?.type === 'tool_use') {
        const target = typeof block.input?.file_path === 'string' ? path.resolve(this.cwd, block.input.file_path) : null;
        if (target && this.stateFolder && path.dirname(target) === path.join(this.stateFolder, 'plans') && target.endsWith('.md')) this.planFile = target;
        this.emit('tool-call', {
          toolCallId: block.id,
          title: block.name,
          kind: block.name,
          status: 'pending',
          parameters: block.input ?? {},
          ...(parentToolCallId ? { parentToolCallId } : {}),
        });
      } else if (block?.type === 'text' && block.text && !this.streamedText) {
        // Without partial messages the text comes whole.
        this.emit('message-chunk', { text: block.text, ...(parentToolCallId ? { parentToolCallId } : {}) });
      }
    }
    this.streamedText = false;
  }

  onUser(message) {
    if (message.isReplay) {
      // Our own prompt, echoed with the id Claude Code keeps its file checkpoint under.
      const messageId = this.pendingUserMessageId ?? message.uuid;
      this.pendingUserMessageId = null;
      if (typeof message.uuid === 'string') this.emit('file-checkpoint', { messageId, checkpointId: message.uuid });
      return;
    }
    const content = message.message?.content;
    if (!Array.isArray(content)) return;
    for (const block of content) {
      if (block?.type !== 'tool_result') continue;
      const failed = block.is_error === true;
      this.emit('tool-result', {
        toolCallId: block.tool_use_id,
        status: failed ? 'failed' : 'completed',
        result: textOf(block.content),
        ...(failed ? { error: textOf(block.content) } : {}),
      });
      const edit = message.tool_use_result;
      if (!failed && edit && typeof edit.filePath === 'string' && typeof edit.content === 'string') {
        this.emit('diff', { toolCallId: block.tool_use_id, path: edit.filePath, oldText: edit.originalFile ?? '', newText: edit.content });
      }
    }
  }

  onResult(message) {
    const meta = claudeTurnSpend(message);
    if (this.turn?.cancelled) {
      this.completeTurn('cancelled');
      return;
    }
    if (message.is_error || (message.subtype && message.subtype !== 'success')) {
      const said = typeof message.result === 'string' && message.result ? message.result : (message.errors ?? []).join('; ');
      this.failTurn(said || `Claude Code ended the turn with ${message.subtype ?? 'an error'}`);
      return;
    }
    this.completeTurn(message.stop_reason ?? 'end_turn', meta);
  }

  async onControlRequest(requestId, request) {
    if (request.subtype === 'can_use_tool' && request.tool_name === 'AskUserQuestion') return this.onQuestion(requestId, request);
    if (request.subtype === 'can_use_tool' && request.tool_name === 'ExitPlanMode') return this.onPlanExit(requestId, request);
    if (request.subtype === 'elicitation') return this.onElicitation(requestId, request);
    if (request.subtype === 'mcp_message') return this.onMcpMessage(requestId, request);
    // Reading back this project's own memories needs no question of the user.
    if (request.subtype === 'can_use_tool' && request.tool_name === `mcp__${MEMORY_SERVER}__${MEMORY_TOOL}` && memoryRecallOffered(this.params)) {
      return this.reply(requestId, { behavior: 'allow', updatedInput: request.input ?? {} });
    }
    if (request.subtype !== 'can_use_tool') {
      this.write({ type: 'control_response', response: { subtype: 'error', request_id: requestId, error: `Unsupported control request: ${request.subtype}` } });
      return;
    }
    const input = request.input ?? {};
    const optionId = await this.askPermission({
      requestId,
      toolCall: { name: request.tool_name, title: request.display_name ?? request.tool_name, input, toolCallId: request.tool_use_id ?? null },
      reason: request.decision_reason ?? request.description ?? null,
    });
    if (this.exited) return;
    let response;
    if (optionId === 'allow_once') {
      response = { behavior: 'allow', updatedInput: input };
    } else if (optionId === 'allow_session') {
      response = {
        behavior: 'allow',
        updatedInput: input,
        updatedPermissions: [{ type: 'addRules', rules: [{ toolName: request.tool_name }], behavior: 'allow', destination: 'session' }],
      };
    } else {
      response = { behavior: 'deny', message: 'The user denied this action.' };
    }
    this.reply(requestId, response);
  }

  reply(requestId, response) {
    if (!this.exited) this.write({ type: 'control_response', response: { subtype: 'success', request_id: requestId, response } });
  }

  // Its question tool: the questions as cards; the answers go back as the tool's own input, keyed
  // by the question's text (several choices comma-separated), which the tool hands the model.
  async onQuestion(requestId, request) {
    const input = request.input ?? {};
    const asked = (Array.isArray(input.questions) ? input.questions : []).slice(0, 16).filter((q) => typeof q?.question === 'string');
    const questions = asked.map((q, i) => ({
      id: `q${i + 1}`,
      header: typeof q.header === 'string' ? q.header : '',
      question: q.question,
      multiSelect: q.multiSelect === true,
      isOther: true,
      options: (Array.isArray(q.options) ? q.options : [])
        .filter((o) => typeof o?.label === 'string')
        .map((o) => ({ label: o.label, description: typeof o.description === 'string' ? o.description : '', ...(typeof o.preview === 'string' ? { preview: o.preview } : {}) })),
    }));
    const answer = await this.ask('question', { requestId, source: 'claude', questions, toolCallId: request.tool_use_id ?? null });
    if (!answer) return this.reply(requestId, { behavior: 'deny', message: 'The user did not answer the question.' });
    if (answer.response && Object.keys(answer.answers).length === 0) {
      return this.reply(requestId, { behavior: 'deny', message: `The user answered in their own words instead: ${answer.response}` });
    }
    const answers = {};
    questions.forEach((q, i) => {
      const given = answer.answers[q.id];
      if (given) answers[asked[i].question] = given.join(', ');
    });
    this.reply(requestId, { behavior: 'allow', updatedInput: { ...input, answers, ...(answer.response ? { response: answer.response } : {}) } });
  }

  // Its plan-exit tool: approved, the plan goes on in the mode chosen; sent back, the feedback is
  // what the model reads.
  async onPlanExit(requestId, request) {
    const input = request.input ?? {};
    // Claude Code keeps the plan in its plans folder and hands over an empty input.
    const plan = typeof input.plan === 'string' && input.plan.trim() ? input.plan : this.planFile ? readPlanFile(this.planFile) : '';
    const answer = await this.ask('planReview', {
      requestId,
      source: 'claude',
      plan,
      availableModes: PLAN_EXIT_MODES,
      defaultModeId: 'default',
      toolCallId: request.tool_use_id ?? null,
    });
    if (!answer) return this.reply(requestId, { behavior: 'deny', message: 'The user did not approve the plan. Stay in plan mode.' });
    if (answer.decision === 'revise') {
      return this.reply(requestId, { behavior: 'deny', message: `The user wants the plan revised before approving it: ${answer.feedback}` });
    }
    this.permissionMode = answer.modeId;
    this.reply(requestId, {
      behavior: 'allow',
      updatedInput: input,
      updatedPermissions: [{ type: 'setMode', mode: answer.modeId, destination: 'session' }],
    });
    this.setStatus(this.status);
  }

  // An MCP server's form or link, which Claude Code hands on as its own control request.
  async onElicitation(requestId, request) {
    const url = typeof request.url === 'string' ? request.url : null;
    const mode = request.mode === 'url' || (url && request.mode !== 'form') ? 'url' : 'form';
    const answer = await this.ask('elicitation', {
      requestId,
      serverName: typeof request.mcp_server_name === 'string' ? request.mcp_server_name : 'MCP server',
      message: typeof request.message === 'string' ? request.message : '',
      mode,
      ...(mode === 'url' ? { url, elicitationId: request.elicitation_id ?? null } : { fields: fieldsOfSchema(request.requested_schema) }),
    });
    this.reply(requestId, answer ? answer : { action: 'decline' });
  }

  // One JSON-RPC message for our own MCP server. Claude Code waits for an answer to each, a
  // notification included.
  async onMcpMessage(requestId, request) {
    const message = request.message ?? {};
    if (request.server_name !== MEMORY_SERVER || !memoryRecallOffered(this.params)) {
      this.write({ type: 'control_response', response: { subtype: 'error', request_id: requestId, error: `Unknown MCP server: ${String(request.server_name)}` } });
      return;
    }
    const answer = (body) => this.reply(requestId, { mcp_response: { jsonrpc: '2.0', id: message.id ?? 0, ...body } });
    switch (message.method) {
      case 'initialize':
        return answer({
          result: {
            protocolVersion: typeof message.params?.protocolVersion === 'string' ? message.params.protocolVersion : '2025-06-18',
            capabilities: { tools: {} },
            serverInfo: { name: MEMORY_SERVER, version: '1.0.0' },
          },
        });
      case 'tools/list':
        return answer({ result: { tools: [MEMORY_TOOL_DEFINITION] } });
      case 'tools/call':
        return answer({ result: await this.recallMemory(message.params ?? {}) });
      default:
        if (typeof message.method === 'string' && message.method.startsWith('notifications/')) return answer({ result: {} });
        return answer({ error: { code: -32601, message: `Method not found: ${String(message.method)}` } });
    }
  }

  // The tool's call: the key checked here, the entry read by the page for this session's project
  // and profile (the agent names neither).
  async recallMemory(call) {
    const failed = (text) => ({ content: [{ type: 'text', text }], isError: true });
    if (call.name !== MEMORY_TOOL) return failed(`Unknown tool: ${String(call.name)}`);
    const raw = call.arguments?.key;
    const key = typeof raw === 'string' ? raw.trim() : '';
    if (!key) return failed('key must be the pref_key of a memory, as MEMORY.md lists it.');
    if (key.length > MAX_MEMORY_KEY_CHARS || /[\u0000-\u001f\u007f]/.test(key)) return failed(`key must be at most ${MAX_MEMORY_KEY_CHARS} characters on one line.`);
    const answer = await this.ask('memoryRecall', { requestId: `memory-${randomUUID()}`, key });
    if (!answer) return failed('The memory could not be read: the desktop did not answer. Try again later.');
    if (answer.error) return failed(`The memory could not be read: ${answer.error}`);
    if (!answer.memory) return { content: [{ type: 'text', text: 'no such memory' }] };
    const { memory } = answer;
    const head = [`pref_key: ${memory.key}`, memory.type ? `type: ${memory.type}` : null, memory.description ? `description: ${memory.description}` : null];
    return { content: [{ type: 'text', text: `${head.filter(Boolean).join('\n')}\n\n${memory.content}` }] };
  }

  // Claude Code withdrew a question (its turn was interrupted): the card goes.
  cancelPermission(requestId) {
    if (this.endRequest(requestId, 'withdrawn')) return;
    const pending = this.permissions.get(requestId);
    if (!pending) return;
    clearTimeout(pending.timer);
    this.permissions.delete(requestId);
    this.emit('permission-resolved', { requestId, optionId: 'cancelled' });
  }
}

function launchArgs(params, mode) {
  const args = [
    '--print',
    '--input-format',
    'stream-json',
    '--output-format',
    'stream-json',
    '--verbose',
    '--include-partial-messages',
    '--replay-user-messages',
    '--permission-prompt-tool',
    'stdio',
    '--permission-mode',
    mode,
  ];
  if (typeof params.initialModelId === 'string' && params.initialModelId.trim()) args.push('--model', params.initialModelId.trim());
  if (typeof params.resumeAgentSessionId === 'string' && params.resumeAgentSessionId.trim()) args.push('--resume', params.resumeAgentSessionId.trim());
  const allowed = Array.isArray(params.allowedTools) ? params.allowedTools.filter((t) => typeof t === 'string' && t.trim()) : [];
  if (allowed.length > 0) args.push('--allowedTools', allowed.join(','));
  const lease = leaseOf(params);
  const mcpServers = {};
  if (lease) {
    // Claude Code fills in the header from the variable, so the capability is not in the arguments.
    mcpServers[LEASE_MCP_SERVER] = { type: 'http', url: lease.mcpUrl, headers: { Authorization: `Bearer \${${LEASE_VARIABLES.capability}}` } };
  }
  // The user's servers; their env values likewise come from the agent's environment.
  for (const server of userMcpServers(params).servers) {
    const env = Object.fromEntries(Object.entries(server.env).map(([key, variable]) => [key, `\${${variable}}`]));
    mcpServers[server.name] = { type: 'stdio', command: server.command, args: server.args, env };
  }
  if (memoryRecallOffered(params)) mcpServers[MEMORY_SERVER] = { type: 'sdk', name: MEMORY_SERVER };
  if (Object.keys(mcpServers).length) args.push('--mcp-config', JSON.stringify({ mcpServers }));
  return args;
}

// Claude Code's own MCP server list, by name and state only: its entries also hold each server's
// configuration with the headers filled in, which must reach no notification or log.
async function mcpStatusOf(session) {
  const reply = await session.control({ subtype: 'mcp_status' });
  const servers = (Array.isArray(reply?.mcpServers) ? reply.mcpServers : [])
    .filter((m) => typeof m?.name === 'string')
    .map((m) => ({ name: m.name, status: String(m.status ?? 'pending'), tools: Array.isArray(m.tools) ? m.tools.length : null }));
  session.mcpStatus = new Map(servers.map((m) => [m.name, m.status]));
  return servers;
}

const MCP_RECONNECTS = 2;
const MCP_SETTLE_MS = 20_000;
const MCP_POLL_MS = 250;

// Tavro's own server: once it settles, a failure or an empty tool list is retried, then reported
// as "mcp-degraded" so the thread says why its publisher tools are missing.
async function watchTavroMcp(session) {
  const settled = async () => {
    for (const deadline = Date.now() + MCP_SETTLE_MS; ; ) {
      const ours = (await mcpStatusOf(session)).find((m) => m.name === LEASE_MCP_SERVER);
      if (!ours || ours.status !== 'pending' || Date.now() > deadline) return ours;
      await new Promise((resolve) => setTimeout(resolve, MCP_POLL_MS).unref());
    }
  };
  const healthy = (ours) => ours?.status === 'connected' && ours.tools !== 0;
  try {
    let ours = await settled();
    let attempts = 0;
    while (!healthy(ours) && attempts < MCP_RECONNECTS && !session.exited) {
      attempts += 1;
      await session.control({ subtype: 'mcp_reconnect', serverName: LEASE_MCP_SERVER }).catch(() => {});
      ours = await settled();
    }
    if (!healthy(ours) && !session.exited) {
      session.emit('mcp-degraded', { serverName: LEASE_MCP_SERVER, lastStatus: ours?.status ?? 'failed', attempts });
    }
  } catch {
    // The session ended meanwhile: nobody is left to tell.
  }
}

const transcriptCall = (run) => {
  try {
    return run();
  } catch (error) {
    throw error instanceof TranscriptError ? new RpcError(error.message) : error;
  }
};

const serverNameOf = (params) => {
  if (typeof params?.name !== 'string' || !params.name.trim()) throw new RpcError('name must name an MCP server of the session');
  return params.name.trim();
};

export const claudeCodeAgent = {
  type: 'claude-code',
  modelVariable: 'ANTHROPIC_BASE_URL',
  stateFolder: claudeStateFolder,
  authenticated(environment = process.env) {
    return Boolean(environment.ANTHROPIC_API_KEY || environment.ANTHROPIC_AUTH_TOKEN || environment.CLAUDE_CODE_OAUTH_TOKEN);
  },

  async start({ id, cwd, params, notify, program, environment = process.env }) {
    const session = new ClaudeCodeSession({ id, agentType: 'claude-code', cwd, params, notify });
    const requested = typeof params.permissionMode === 'string' ? modeOf(params.permissionMode) : 'default';
    session.permissionMode = MODES.includes(requested) ? requested : 'default';
    session.availableModes = MODES.map((m) => ({ id: m, name: m }));
    session.stateFolder = claudeStateFolder(environment);
    const baseUrl = environment.ANTHROPIC_BASE_URL?.trim() || DEFAULT_BASE_URL;
    await session.launch({
      command: program,
      args: launchArgs(params, session.permissionMode),
      // File checkpoints make provider_rewind_files possible.
      // The user's MCP servers are connected before the first turn, so their tools are in it.
      // Its configuration names the user's env values by variable, so they are in its environment.
      env: {
        CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING: 'true',
        ...session.userServers.values,
        ...(session.userServers.servers.length ? { MCP_CONNECTION_NONBLOCKING: 'false' } : {}),
      },
      stateFolder: claudeStateFolder(environment),
      model: { baseUrl, variable: 'ANTHROPIC_BASE_URL' },
    });
    session.tavroMcpConfigured = session.lease !== null;
    readJsonLines(session.child.stdout, (message) => session.receive(message), undefined, () => session.cutOff());
    const init = await session.control({ subtype: 'initialize', hooks: null, ...(memoryRecallOffered(params) ? { sdkMcpServers: [MEMORY_SERVER] } : {}) });
    if (Array.isArray(init?.models)) {
      session.availableModels = modelEntries(init.models, (m) => m.value ?? m.id);
    }
    if (session.lease) watchTavroMcp(session);
    return session;
  },

  async prompt(session, params, text) {
    const turn = session.beginTurn(randomUUID());
    session.pendingUserMessageId = typeof params.clientMessageId === 'string' ? params.clientMessageId : null;
    const content = [{ type: 'text', text }];
    for (const item of Array.isArray(params.context) ? params.context : []) {
      if (item?.type === 'image' && typeof item.data === 'string') {
        content.push({ type: 'image', source: { type: 'base64', media_type: item.mimeType ?? 'image/png', data: item.data } });
      }
    }
    session.write({ type: 'user', message: { role: 'user', content }, parent_tool_use_id: null, session_id: session.agentSessionId ?? '' });
    session.emit('prompt-accepted', {});
    return turn.done;
  },

  async cancel(session) {
    if (!session.turn) return;
    session.turn.cancelled = true;
    await session.control({ subtype: 'interrupt' });
  },

  async setPermissionMode(session, mode) {
    const wanted = modeOf(mode);
    if (!MODES.includes(wanted)) throw new RpcError(`Unknown permission mode for claude-code: ${mode}`);
    await session.control({ subtype: 'set_permission_mode', mode: wanted });
    session.permissionMode = wanted;
    return { effectiveMode: wanted };
  },

  async setModel(session, modelId) {
    await session.control({ subtype: 'set_model', model: modelId });
    session.modelId = modelId;
    return {};
  },

  methods: {
    async provider_refresh_mcp_servers(session) {
      await mcpStatusOf(session);
      session.setStatus(session.status);
      return { mcpServers: session.mcpServerRecords() };
    },

    async provider_reconnect_mcp_server(session, params) {
      await session.control({ subtype: 'mcp_reconnect', serverName: serverNameOf(params) });
      await mcpStatusOf(session);
      session.setStatus(session.status);
      return { mcpServers: session.mcpServerRecords() };
    },

    async provider_update_mcp_server(session, params) {
      if (typeof params.enabled !== 'boolean') throw new RpcError('enabled must be true or false');
      await session.control({ subtype: 'mcp_toggle', serverName: serverNameOf(params), enabled: params.enabled });
      await mcpStatusOf(session);
      session.setStatus(session.status);
      return { mcpServers: session.mcpServerRecords() };
    },

    // Claude Code's own sign-in of a server that asks for one: the address to open.
    async provider_mcp_oauth_login(session, params) {
      const reply = await session.control({ subtype: 'mcp_authenticate', serverName: serverNameOf(params) });
      const url = [reply?.authUrl, reply?.authorizationUrl, reply?.url].find((u) => typeof u === 'string' && /^https?:\/\//.test(u));
      return { authorizationUrl: url ?? null };
    },

    // A new session file that starts from the page's summary and keeps the session's last user
    // turns; the standby or replacement session resumes it by the id answered.
    async provider_build_synthetic_transcript(session, params) {
      return transcriptCall(() => {
        const { summaryText, preserveCount } = checkedSummary(params);
        let conversation = [];
        if (isSessionId(session.agentSessionId)) {
          try {
            conversation = conversationOf(readSessionLines(sessionFilePath(session.stateFolder, session.cwd, session.agentSessionId)));
          } catch (error) {
            // A session that has had no turn yet has no file: the summary alone.
            if (!/no session file/.test(error.message)) throw error;
          }
        }
        const agentSessionId = newSessionId();
        const lines = syntheticLines({ summaryText, conversation, preserveCount, sessionId: agentSessionId, cwd: session.cwd, model: session.modelId ?? 'default' });
        writeNewSessionFile(sessionFilePath(session.stateFolder, session.cwd, agentSessionId), lines);
        return { agentSessionId };
      });
    },

    // A fork of the whole conversation under a new session id, in the project's own folder, where
    // a resume finds it.
    async provider_native_fork_session(session, params) {
      return transcriptCall(() => {
        if (session.turn) throw new TranscriptError('Wait for the current Claude turn to finish before forking it.');
        if (params.cwd !== undefined && params.cwd !== null && (typeof params.cwd !== 'string' || path.resolve(params.cwd) !== path.resolve(session.cwd))) {
          throw new TranscriptError("cwd must be the session's project folder");
        }
        const source = params.agentSessionId ?? session.agentSessionId;
        if (!isSessionId(source) || (session.agentSessionId && source !== session.agentSessionId)) {
          throw new TranscriptError("agentSessionId must be this session's Claude session id");
        }
        const agentSessionId = newSessionId();
        const lines = forkedLines(readSessionLines(sessionFilePath(session.stateFolder, session.cwd, source)), agentSessionId);
        writeNewSessionFile(sessionFilePath(session.stateFolder, session.cwd, agentSessionId), lines);
        return { agentSessionId };
      });
    },

    // Claude Code's file checkpoints, taken at each user message.
    async provider_rewind_files(session, params) {
      if (typeof params.userMessageId !== 'string' || !params.userMessageId) throw new RpcError('userMessageId must be a checkpoint id');
      if (session.turn) throw new RpcError('Wait for the current Claude turn to finish before rewinding files.');
      const rewind = (dryRun) => session.control({ subtype: 'rewind_files', user_message_id: params.userMessageId, dry_run: dryRun });
      let answer;
      try {
        // Claude Code counts the changes only in a dry run: the real rewind reports the preview's.
        answer = await rewind(true);
        if (params.dryRun !== true && answer.canRewind !== false) {
          const done = await rewind(false);
          if (done.canRewind === false) answer = done;
        }
      } catch (error) {
        return { canRewind: false, filesChanged: [], insertions: 0, deletions: 0, error: error.message };
      }
      return {
        canRewind: answer.canRewind !== false,
        filesChanged: Array.isArray(answer.filesChanged) ? answer.filesChanged : [],
        insertions: Number(answer.insertions ?? 0),
        deletions: Number(answer.deletions ?? 0),
        error: answer.error ?? null,
      };
    },
  },
};
