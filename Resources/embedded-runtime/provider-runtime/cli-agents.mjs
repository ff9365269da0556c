// The agents that run as their own CLI process: which exist, their sessions, and the runtime
// methods they answer. Each adapter module speaks its CLI's own machine interface; a method an
// agent does not offer answers an error naming the method and the agent.
import { homedir } from 'node:os';
import { claudeCodeAgent } from './claude-code-agent.mjs';
import { RpcError } from './cli-session.mjs';
import { CLI_PACKAGES, ensureCliInstalled, findCliProgram } from './cli-tools.mjs';
import { codexAgent } from './codex-agent.mjs';
import { geminiAgent } from './gemini-agent.mjs';
import { grokAgent } from './grok-agent.mjs';

const ADAPTERS = {
  'claude-code': claudeCodeAgent,
  codex: codexAgent,
  gemini: geminiAgent,
  grok: grokAgent,
};

// Agent types the page knows that this runtime cannot start, and why.
const UNAVAILABLE = {
  'claude-codex': 'Paired planner and executor sessions are not offered by this runtime.',
  'planner-runner': 'Paired planner and executor sessions are not offered by this runtime.',
};

// Methods of a session that every adapter answers through its own hooks.
const SESSION_METHODS = new Set([
  'provider_prompt',
  'provider_cancel',
  'provider_terminate',
  'provider_set_permission_mode',
  'provider_set_session_model',
  'provider_respond_to_permission',
  'provider_respond_to_question',
  'provider_respond_to_elicitation',
  'provider_respond_to_plan_review',
  'provider_respond_to_memory_recall',
]);
const ANSWERED_KINDS = {
  provider_respond_to_question: 'question',
  provider_respond_to_elicitation: 'elicitation',
  provider_respond_to_plan_review: 'planReview',
  provider_respond_to_memory_recall: 'memoryRecall',
};

function promptText(params) {
  const parts = [typeof params?.prompt === 'string' ? params.prompt : ''];
  if (Array.isArray(params?.context)) {
    for (const item of params.context) if (item?.type === 'text' && typeof item.text === 'string') parts.push(item.text);
  }
  return parts.filter((p) => p).join('\n\n');
}

export function createCliAgents({ notify, environment = process.env, claudeLimit: initialLimit = 10 }) {
  const sessions = new Map();
  const starting = new Map();

  // Claude sessions hold a slot each from their start to their end; a spawn past the limit waits
  // its turn, in order, told its place. A waiting spawn ended, or whose caller went away, leaves
  // the line and holds nothing; a lowered limit stops nobody, it only keeps the next one waiting.
  let claudeLimit = initialLimit;
  const claudeSlots = new Set();
  const claudeLine = [];
  const announceLine = () =>
    claudeLine.forEach((waiting, index) => {
      if (waiting.told === index + 1) return;
      waiting.told = index + 1;
      notify('provider://session-status', { sessionId: waiting.id, status: 'queued', queuePosition: index + 1 });
    });
  const admitWaiting = () => {
    let admitted = false;
    while (claudeLine.length && claudeSlots.size < claudeLimit) {
      const next = claudeLine.shift();
      claudeSlots.add(next.id);
      next.resolve();
      admitted = true;
    }
    if (admitted) announceLine();
  };
  const releaseSlot = (id) => {
    if (claudeSlots.delete(id)) admitWaiting();
  };
  const leaveLine = (predicate, reason) => {
    let left = false;
    for (let index = claudeLine.length - 1; index >= 0; index--) {
      if (!predicate(claudeLine[index])) continue;
      const [waiting] = claudeLine.splice(index, 1);
      notify('provider://session-status', { sessionId: waiting.id, status: 'terminated', reason });
      waiting.reject(new RpcError(`The Claude session ${waiting.id} was ended while it waited for a free slot`));
      left = true;
    }
    if (left) announceLine();
    return left;
  };
  const takeClaudeSlot = (id, caller) => {
    if (claudeSlots.size < claudeLimit && claudeLine.length === 0) {
      claudeSlots.add(id);
      return null;
    }
    return new Promise((resolve, reject) => {
      claudeLine.push({ id, caller, resolve, reject });
      announceLine();
    });
  };

  const unavailableReason = (agentType) => {
    if (UNAVAILABLE[agentType]) return UNAVAILABLE[agentType];
    if (!ADAPTERS[agentType]) return `Unsupported agent type: ${agentType}`;
    if (!findCliProgram(agentType, environment)) return `The ${CLI_PACKAGES[agentType].bin} command-line tool is not installed.`;
    return null;
  };

  const requireSession = (params) => {
    const session = sessions.get(params?.sessionId);
    if (!session) throw new RpcError(`Session not found: ${params?.sessionId}`);
    return session;
  };

  async function terminate(session) {
    sessions.delete(session.id);
    try {
      await session.stop();
    } finally {
      releaseSlot(session.id);
    }
  }

  async function spawn(params, caller) {
    const agentType = params?.agentType;
    const reason = unavailableReason(agentType);
    if (reason) throw new RpcError(reason);
    const adapter = ADAPTERS[agentType];
    const id = typeof params.localSessionId === 'string' && params.localSessionId ? params.localSessionId : crypto.randomUUID();
    if (sessions.has(id)) return sessions.get(id).record();
    if (starting.has(id)) return (await starting.get(id)).record();
    if (typeof params.cwd !== 'string' || !params.cwd.trim()) throw new RpcError('cwd must name the project folder');
    if (agentType === 'claude-code') {
      if (claudeLine.some((waiting) => waiting.id === id)) throw new RpcError(`The Claude session ${id} is already waiting for a free slot`);
      const waiting = takeClaudeSlot(id, caller);
      if (waiting) await waiting;
    }
    const start = adapter.start({ id, cwd: params.cwd, params, notify, program: findCliProgram(agentType, environment), environment });
    starting.set(id, start);
    let session;
    try {
      session = await start;
    } catch (error) {
      releaseSlot(id);
      throw new RpcError(`Could not start the ${agentType} agent: ${error.message}`);
    } finally {
      starting.delete(id);
    }
    sessions.set(id, session);
    session.onIdle = () => {
      if (sessions.get(id) !== session || session.turn) return;
      session.setStatus('terminated', { reason: 'idle-evicted' });
      terminate(session);
    };
    session.onUnexpectedExit = () => {
      sessions.delete(id);
      releaseSlot(id);
    };
    session.setStatus('ready');
    session.armIdleTimer();
    return session.record();
  }

  // A CLI's model list, read once per agent and account from a short session of its own.
  const catalogs = new Map();
  function modelCatalog(params) {
    const agentType = params.agentType;
    const reason = unavailableReason(agentType);
    if (reason) return Promise.reject(new RpcError(reason));
    const account = typeof params.agentAccountId === 'string' ? params.agentAccountId : '';
    const key = `${agentType}\n${account}`;
    if (!catalogs.has(key)) {
      const cwd = typeof params.cwd === 'string' && params.cwd.trim() ? params.cwd : homedir();
      const read = (async () => {
        const session = await ADAPTERS[agentType].start({
          id: `catalog-${crypto.randomUUID()}`,
          cwd,
          params: { agentType, cwd, sandboxMode: 'read-only', networkEnabled: true, approvalPolicy: 'on-request', mcpServers: [], timeoutSecs: 0 },
          notify: () => {},
          program: findCliProgram(agentType, environment),
          environment,
        });
        try {
          return session.availableModels;
        } finally {
          await session.stop();
        }
      })();
      catalogs.set(key, read);
      read.catch(() => catalogs.delete(key));
    }
    return catalogs.get(key).catch((error) => {
      throw new RpcError(`Could not read the ${agentType} agent's models: ${error.message}`);
    });
  }

  async function sessionCall(method, session, params) {
    const adapter = ADAPTERS[session.agentType];
    switch (method) {
      case 'provider_prompt':
        return adapter.prompt(session, params, promptText(params));
      case 'provider_cancel':
        await adapter.cancel(session);
        return {};
      case 'provider_terminate':
        await terminate(session);
        return {};
      case 'provider_set_permission_mode':
        if (typeof params.mode !== 'string' || !params.mode.trim()) throw new RpcError('mode must be a string');
        return adapter.setPermissionMode(session, params.mode);
      case 'provider_set_session_model':
        if (typeof params.modelId !== 'string' || !params.modelId.trim()) throw new RpcError('modelId must be a model id');
      {
        const answer = await adapter.setModel(session, params.modelId);
        // The page's model menu follows the session's status.
        session.setStatus(session.status);
        return answer;
      }
      case 'provider_respond_to_permission':
        if (typeof params.optionId !== 'string') throw new RpcError('optionId must be a string');
        session.answerPermission(params.requestId, params.optionId);
        return {};
      case 'provider_respond_to_question':
      case 'provider_respond_to_elicitation':
      case 'provider_respond_to_plan_review':
      case 'provider_respond_to_memory_recall':
        session.answerRequest(ANSWERED_KINDS[method], params.requestId, params);
        return {};
      default:
    }
    const own = adapter.methods?.[method];
    if (!own) throw new RpcError(`${method} is not offered by the ${session.agentType} agent`);
    return own(session, params);
  }

  return {
    types: [...Object.keys(ADAPTERS), ...Object.keys(UNAVAILABLE)],

    // The handler for a request this module answers, else undefined (the runtime's own table).
    // `caller` is the connection that asked: a spawn it leaves waiting goes when it closes.
    route(method, params, caller) {
      const sessionId = params?.sessionId;
      if (typeof sessionId === 'string' && sessions.has(sessionId)) {
        return () => sessionCall(method, requireSession(params), params ?? {});
      }
      if (method === 'provider_terminate' && claudeLine.some((waiting) => waiting.id === sessionId)) {
        return async () => (leaveLine((waiting) => waiting.id === sessionId, 'terminated-while-queued'), {});
      }
      if (method === 'provider_claude_capacity') {
        return async () => ({
          active: [...claudeSlots].map((id) => ({ sessionId: id })),
          pending: claudeLine.map((waiting, index) => ({ sessionId: waiting.id, position: index + 1 })),
          limit: claudeLimit,
        });
      }
      if (method === 'provider_set_claude_session_limit') {
        return async () => {
          const limit = Number(params?.limit);
          if (!Number.isInteger(limit) || limit < 1 || limit > 20) throw new RpcError('limit must be a whole number from 1 to 20');
          claudeLimit = limit;
          admitWaiting();
          return { limit };
        };
      }
      const agentType = params?.agentType;
      const ours = Object.hasOwn(ADAPTERS, agentType ?? '') || Object.hasOwn(UNAVAILABLE, agentType ?? '');
      if (!ours) return undefined;
      if (method === 'provider_spawn') return () => spawn(params, caller);
      if (method === 'provider_check_agent_available') {
        return async () => {
          const reason = unavailableReason(agentType);
          return reason ? { available: false, unavailableReason: reason } : { available: true };
        };
      }
      if (method === 'provider_get_model_catalog') return () => modelCatalog(params);
      if (method === 'provider_ensure_agent_cli') {
        return async () => {
          if (UNAVAILABLE[agentType]) throw new RpcError(`provider_ensure_agent_cli: ${UNAVAILABLE[agentType]}`);
          try {
            return await ensureCliInstalled(agentType, { environment, progress: (message) => notify('provider://cli-install-progress', { message }) });
          } catch (error) {
            throw new RpcError(error.message);
          }
        };
      }
      return undefined;
    },

    isSessionMethod: (method) => SESSION_METHODS.has(method),

    // The connection went: the spawns it left waiting leave the line.
    callerGone(caller) {
      leaveLine((waiting) => waiting.caller === caller, 'abandoned-while-queued');
    },

    listSessions: () => [...sessions.values()].map((s) => s.record()),

    availableAgents: () =>
      [...Object.keys(ADAPTERS), ...Object.keys(UNAVAILABLE)].map((type) => {
        const reason = unavailableReason(type);
        const entry = { type, available: !reason, authenticated: !reason && ADAPTERS[type].authenticated(environment) };
        if (reason) entry.unavailableReason = reason;
        return entry;
      }),

    async terminateAll() {
      leaveLine(() => true, 'runtime-stopped');
      await Promise.all([...sessions.values()].map((s) => terminate(s)));
    },
  };
}
