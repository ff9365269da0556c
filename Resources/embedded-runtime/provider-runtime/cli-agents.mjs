// The agents that run as their own CLI process: which exist, their sessions, and the runtime
// methods they answer. Each adapter module speaks its CLI's own machine interface; a method an
// agent does not offer answers an error naming the method and the agent.
import { homedir } from 'node:os';
import { claudeCodeAgent } from './claude-code-agent.mjs';
import { RpcError } from './cli-session.mjs';
import { CLI_PACKAGES, ensureCliInstalled, findCliProgram } from './cli-tools.mjs';
import { codexAgent } from './codex-agent.mjs';
import { geminiAgent } from './gemini-agent.mjs';

const ADAPTERS = {
  'claude-code': claudeCodeAgent,
  codex: codexAgent,
  gemini: geminiAgent,
};

// Agent types the page knows that this runtime cannot start, and why.
const UNAVAILABLE = {
  grok: 'The Grok CLI is not published on the npm registry, so this runtime cannot install or start it.',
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

export function createCliAgents({ notify, environment = process.env }) {
  const sessions = new Map();
  const starting = new Map();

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
    await session.stop();
  }

  async function spawn(params) {
    const agentType = params?.agentType;
    const reason = unavailableReason(agentType);
    if (reason) throw new RpcError(reason);
    const adapter = ADAPTERS[agentType];
    const id = typeof params.localSessionId === 'string' && params.localSessionId ? params.localSessionId : crypto.randomUUID();
    if (sessions.has(id)) return sessions.get(id).record();
    if (starting.has(id)) return (await starting.get(id)).record();
    if (typeof params.cwd !== 'string' || !params.cwd.trim()) throw new RpcError('cwd must name the project folder');
    const start = adapter.start({ id, cwd: params.cwd, params, notify, program: findCliProgram(agentType, environment), environment });
    starting.set(id, start);
    let session;
    try {
      session = await start;
    } catch (error) {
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
    session.onUnexpectedExit = () => sessions.delete(id);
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
    route(method, params) {
      const sessionId = params?.sessionId;
      if (typeof sessionId === 'string' && sessions.has(sessionId)) {
        return () => sessionCall(method, requireSession(params), params ?? {});
      }
      const agentType = params?.agentType;
      const ours = Object.hasOwn(ADAPTERS, agentType ?? '') || Object.hasOwn(UNAVAILABLE, agentType ?? '');
      if (!ours) return undefined;
      if (method === 'provider_spawn') return () => spawn(params);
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

    listSessions: () => [...sessions.values()].map((s) => s.record()),

    availableAgents: () =>
      [...Object.keys(ADAPTERS), ...Object.keys(UNAVAILABLE)].map((type) => {
        const reason = unavailableReason(type);
        const entry = { type, available: !reason, authenticated: !reason && ADAPTERS[type].authenticated(environment) };
        if (reason) entry.unavailableReason = reason;
        return entry;
      }),

    async terminateAll() {
      await Promise.all([...sessions.values()].map((s) => terminate(s)));
    },
  };
}
