// The page's one WebSocket to the local agent runtime: JSON-RPC 2.0 text frames, `auth` first.
// Concurrent callers share one connection attempt; notification handlers live in a table of
// their own, so they survive every reconnect. A failed attempt forgets the configuration, so
// the next call asks the backend again (a restarted runtime may listen elsewhere). Nothing
// connects before a call needs the runtime: asking for the configuration is what starts it.
import type { RuntimeInfo } from '../bridge/runtime';
import type { EventCallback, UnlistenFn } from '../bridge/invoke';

export interface RuntimeConfig {
  mode: 'desktop-native' | 'browser-local';
  apiBaseUrl: string;
  wsBaseUrl: string;
  token: string | null;
  localProjectRoot: string | null;
}

// The parts of a browser WebSocket the client uses; the `ws` package's client has them too.
export interface SocketLike {
  readonly readyState: number;
  send: (data: string) => void;
  close: () => void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
}
export type SocketFactory = (url: string) => SocketLike;

export interface Timers {
  set: (callback: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

export interface RuntimeClientDeps {
  runtime: () => Pick<RuntimeInfo, 'mode' | 'capabilities' | 'apiBaseUrl' | 'wsBaseUrl' | 'localProjectRoot'>;
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, callback: EventCallback) => Promise<UnlistenFn>;
  openSocket?: SocketFactory;
  fetch?: typeof fetch;
  // The page's own origin: a browser-local runtime without a configured base serves the page.
  origin?: () => string;
  timers?: Timers;
}

export const kNotConfigured = 'Local provider runtime is not configured.';
export const kNotSupported = 'Agent runtime is not supported in this runtime.';
export const kConnectionClosed = 'Local provider runtime connection closed.';
export const kNotConnected = 'Local provider runtime is not connected.';
export const kDisconnected = 'Local provider runtime disconnected.';
export const kConnectTimeoutMs = 5_000;
export const kDefaultRequestTimeoutMs = 30_000;
const kOpen = 1;

// `null`: the request waits for its reply however long the turn takes.
export const kMethodTimeouts: Record<string, number | null> = {
  provider_spawn: 120_000,
  provider_prompt: null,
  provider_compact_thread: 210_000,
  provider_set_role_agent: 120_000,
  provider_get_model_catalog: 120_000,
  provider_get_permission_catalog: 20_000,
  provider_ensure_agent_cli: 600_000,
  provider_retry_cli_update: 600_000,
  provider_agent_account_sign_out: 45_000,
  provider_lmstudio_test_connection: 20_000,
  provider_lmstudio_start_server: 45_000,
  provider_plugin_catalog: 120_000,
  provider_plugin_details: 120_000,
  provider_plugin_change: 120_000,
};

export function methodTimeout(method: string, params?: Record<string, unknown>): number | null {
  // Installing LM Studio's "tool" is only a reachability check.
  if (method === 'provider_ensure_agent_cli' && params?.agentType === 'lmstudio') return kDefaultRequestTimeoutMs;
  return Object.hasOwn(kMethodTimeouts, method) ? kMethodTimeouts[method]! : kDefaultRequestTimeoutMs;
}

// Notification name → event key, for the agent-session notifications.
export const kAgentNotifications: Record<string, string> = {
  'paired-event': 'pairedEvent',
  'message-chunk': 'messageChunk',
  'tool-call': 'toolCall',
  'tool-result': 'toolResult',
  'guardian-review': 'guardianReview',
  diff: 'diff',
  'plan-update': 'planUpdate',
  'codex-subagent': 'codexSubagent',
  'prompt-complete': 'promptComplete',
  'prompt-accepted': 'promptAccepted',
  'permission-request': 'permissionRequest',
  'permission-resolved': 'permissionResolved',
  'question-request': 'questionRequest',
  'question-resolved': 'questionResolved',
  'elicitation-request': 'elicitationRequest',
  'elicitation-resolved': 'elicitationResolved',
  'plan-review-request': 'planReviewRequest',
  'plan-review-resolved': 'planReviewResolved',
  'memory-recall-request': 'memoryRecallRequest',
  'memory-recall-resolved': 'memoryRecallResolved',
  'diff-proposal': 'diffProposal',
  'diff-proposal-resolved': 'diffProposalResolved',
  'session-status': 'sessionStatus',
  'config-options-update': 'configOptionsUpdate',
  'user-message': 'userMessage',
  'file-checkpoint': 'fileCheckpoint',
  'mode-notice': 'modeNotice',
  'usage-update': 'usageUpdate',
  'review-update': 'reviewUpdate',
  'mcp-status': 'mcpStatus',
  compaction: 'compaction',
  error: 'error',
  'login-required': 'loginRequired',
  'oauth-account-selected': 'oauthAccountSelected',
  'mcp-degraded': 'mcpDegraded',
};

// The runtime as this page knows it: not started until a call needs it, starting while the
// first connection is made, and the last attempt's outcome after that.
export type RuntimeStatus = 'not-started' | 'starting' | 'ready' | 'failed';
export interface RuntimeStatusView {
  status: RuntimeStatus;
  error: string | null;
}

export interface AgentRuntimeEvent {
  type: string;
  data: Record<string, unknown>;
}

export interface RequestOptions {
  // Absent: the default; null: none.
  timeoutMs?: number | null;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: unknown;
}

const kDefaultTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

function textOr(value: unknown, fallback: string | null): string | null {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

export function createRuntimeClient(deps: RuntimeClientDeps) {
  const timers = deps.timers ?? kDefaultTimers;
  const openSocket: SocketFactory = deps.openSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
  const fetcher = deps.fetch ?? ((input, init) => fetch(input, init));
  let socket: SocketLike | null = null;
  let attempt: Promise<void> | null = null;
  let config: Promise<RuntimeConfig> | null = null;
  let nextId = 0;
  // Raised by every disconnect: an attempt that started before one must not install its socket.
  let epoch = 0;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<(params: unknown) => void>>();
  let view: RuntimeStatusView = { status: 'not-started', error: null };
  const statusWatchers = new Set<(view: RuntimeStatusView) => void>();
  const connectedWatchers = new Set<() => void>();
  const setStatus = (next: RuntimeStatusView) => {
    if (next.status === view.status && next.error === view.error) return;
    view = next;
    for (const watcher of [...statusWatchers]) watcher(view);
  };

  const localMode = () => {
    const { mode } = deps.runtime();
    return mode === 'desktop-native' || mode === 'browser-local';
  };

  const loadConfig = async (): Promise<RuntimeConfig> => {
    const info = deps.runtime();
    if (info.mode === 'browser-local') {
      const apiBaseUrl = info.apiBaseUrl ?? deps.origin?.() ?? location.origin;
      return {
        mode: 'browser-local',
        apiBaseUrl,
        wsBaseUrl: info.wsBaseUrl ?? apiBaseUrl.replace(/^http/i, 'ws'),
        token: null,
        localProjectRoot: info.localProjectRoot,
      };
    }
    if (info.mode !== 'desktop-native') throw new Error(kNotConfigured);
    const reply = await deps.invoke<Record<string, unknown>>('provider_runtime_get_config');
    return {
      mode: 'desktop-native',
      apiBaseUrl: textOr(reply?.apiBaseUrl, '')!,
      wsBaseUrl: textOr(reply?.wsBaseUrl, '')!,
      token: textOr(reply?.token, null),
      localProjectRoot: null,
    };
  };

  const getRuntimeConfig = (): Promise<RuntimeConfig> => {
    config ??= loadConfig();
    const current = config;
    // A configuration that failed to load is not kept either.
    current.catch(() => {
      if (config === current) config = null;
    });
    return current;
  };

  const rejectAll = (text: string) => {
    const entries = [...pending.values()];
    pending.clear();
    for (const entry of entries) {
      if (entry.timer !== undefined) timers.clear(entry.timer);
      entry.reject(new Error(text));
    }
  };

  const dispatch = (frame: string) => {
    let message: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(frame);
      if (typeof parsed !== 'object' || parsed === null) return;
      message = parsed as Record<string, unknown>;
    } catch {
      return;
    }
    if (message.id !== undefined && message.id !== null) {
      const id = Number(message.id);
      const entry = pending.get(id);
      if (entry) {
        pending.delete(id);
        if (entry.timer !== undefined) timers.clear(entry.timer);
        const error = message.error as { message?: unknown } | undefined;
        // An error without a message counts as an answer: the runtime's documented quirk.
        if (error && typeof error === 'object' && typeof error.message === 'string') entry.reject(new Error(error.message));
        else entry.resolve(message.result);
        return;
      }
    }
    if (typeof message.method === 'string') {
      const handlers = listeners.get(message.method);
      if (!handlers) return;
      for (const handler of [...handlers]) {
        try {
          handler(message.params);
        } catch (error) {
          console.error(`[local-provider-runtime] Handler for ${message.method} failed:`, error);
        }
      }
    }
  };

  const browserToken = async (apiBaseUrl: string): Promise<string> => {
    const reply = await fetcher(`${apiBaseUrl.replace(/\/+$/, '')}/__tavro/health`, {
      cache: 'no-store',
      credentials: 'same-origin',
    });
    if (!reply.ok) throw new Error(`Browser-local runtime health check failed: ${reply.status}`);
    const body = (await reply.json()) as { ok?: unknown; token?: unknown } | null;
    if (body?.ok !== true || typeof body.token !== 'string' || body.token === '') {
      throw new Error('Local provider runtime did not return an auth token.');
    }
    return body.token;
  };

  const connectOnce = async (): Promise<void> => {
    const startedIn = epoch;
    const current = await getRuntimeConfig();
    const token = current.token ?? (await browserToken(current.apiBaseUrl));
    const ws = openSocket(current.wsBaseUrl);
    const authId = ++nextId;
    await new Promise<void>((resolve, reject) => {
      let settled = false;
      const settle = (outcome: Error | null) => {
        if (settled) return;
        const error = outcome ?? (startedIn !== epoch ? new Error(kDisconnected) : null);
        settled = true;
        timers.clear(timer);
        pending.delete(authId);
        if (error) {
          try {
            ws.close();
          } catch {
            // Already closing.
          }
          reject(error);
        } else {
          socket = ws;
          resolve();
        }
      };
      const timer = timers.set(() => settle(new Error('Timed out connecting to local provider runtime.')), kConnectTimeoutMs);
      ws.onopen = () => {
        pending.set(authId, {
          resolve: () => settle(null),
          reject: (error) => settle(error),
          timer: undefined,
        });
        ws.send(JSON.stringify({ jsonrpc: '2.0', method: 'auth', params: { token }, id: authId }));
      };
      // Text frames only: a binary frame is not part of the protocol.
      ws.onmessage = (event) => {
        if (typeof event.data === 'string') dispatch(event.data);
      };
      ws.onerror = () => settle(new Error('Failed to connect to local provider runtime.'));
      ws.onclose = () => {
        if (!settled) {
          settle(new Error(kConnectionClosed));
          return;
        }
        if (socket === ws) {
          socket = null;
          rejectAll(kConnectionClosed);
        }
      };
    });
  };

  const ensureRuntimeConnection = async (): Promise<void> => {
    if (!localMode()) return;
    if (socket && socket.readyState === kOpen) return;
    if (!attempt) {
      if (view.status !== 'ready') setStatus({ status: 'starting', error: null });
      const started = connectOnce().catch((error: unknown) => {
        config = null;
        throw error;
      });
      attempt = started;
      started.then(
        () => {
          if (attempt !== started) return;
          attempt = null;
          setStatus({ status: 'ready', error: null });
          for (const watcher of [...connectedWatchers]) {
            try {
              watcher();
            } catch (error) {
              console.error('[local-provider-runtime] Connection watcher failed:', error);
            }
          }
        },
        (error: unknown) => {
          if (attempt !== started) return;
          attempt = null;
          setStatus({ status: 'failed', error: error instanceof Error ? error.message : String(error) });
        },
      );
    }
    await attempt;
  };

  const runtimeRequest = async (method: string, params?: Record<string, unknown>, options: RequestOptions = {}) => {
    await ensureRuntimeConnection();
    const ws = socket;
    if (!ws || ws.readyState !== kOpen) throw new Error(kNotConnected);
    const id = ++nextId;
    const timeoutMs = options.timeoutMs === undefined ? kDefaultRequestTimeoutMs : options.timeoutMs;
    return new Promise<unknown>((resolve, reject) => {
      const timer =
        timeoutMs === null
          ? undefined
          : timers.set(() => {
              if (!pending.delete(id)) return;
              reject(new Error(`Runtime RPC timed out: ${method}`));
            }, timeoutMs);
      pending.set(id, { resolve, reject, timer });
      ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params: params ?? {} }));
    });
  };

  const subscribeRuntimeNotification = (method: string, handler: (params: unknown) => void): (() => void) => {
    let handlers = listeners.get(method);
    if (!handlers) {
      handlers = new Set();
      listeners.set(method, handlers);
    }
    // A Set would fold the same function registered twice; wrap so each call counts.
    // Only a call connects: a handler hears the runtime once something uses it.
    const entry = (params: unknown) => handler(params);
    handlers.add(entry);
    return () => {
      listeners.get(method)?.delete(entry);
    };
  };

  const disconnectRuntime = () => {
    epoch += 1;
    const ws = socket;
    socket = null;
    // An attempt cut off here settles nothing; the next call starts a new one.
    if (attempt && view.status === 'starting') setStatus({ status: 'not-started', error: null });
    attempt = null;
    config = null;
    if (ws) {
      try {
        ws.close();
      } catch {
        // Already closed.
      }
    }
    rejectAll(kDisconnected);
  };

  const watchRuntimeRestarts = async (): Promise<void> => {
    if (deps.runtime().mode !== 'desktop-native') return;
    try {
      await deps.listen('provider-runtime://restarted', () => {
        console.info('[local-provider-runtime] Runtime restarted, invalidating cached config');
        disconnectRuntime();
      });
      await deps.listen('provider-runtime://failed', () => {
        console.info('[local-provider-runtime] Runtime failed, invalidating cached config');
        disconnectRuntime();
      });
    } catch {
      // Without the backend's events the next failed request still reconnects.
    }
  };

  const callAgentRuntime = async (method: string, params?: Record<string, unknown>, options?: RequestOptions) => {
    if (!deps.runtime().capabilities.agents) throw new Error(kNotSupported);
    if (!localMode()) throw new Error(kNotConfigured);
    const timeoutMs = options && 'timeoutMs' in options ? options.timeoutMs : methodTimeout(method, params);
    return runtimeRequest(method, params, timeoutMs === undefined ? {} : { timeoutMs });
  };

  const subscribeAgentEvents = async (handler: (event: AgentRuntimeEvent) => void): Promise<() => void> => {
    const results = await Promise.allSettled(
      Object.entries(kAgentNotifications).map(async ([name, type]) => {
        if (!localMode()) throw new Error(kNotConfigured);
        return subscribeRuntimeNotification(`provider://${name}`, (params) =>
          handler({ type, data: (params ?? {}) as Record<string, unknown> }),
        );
      }),
    );
    const done = results.flatMap((result) => (result.status === 'fulfilled' ? [result.value] : []));
    const failed = results.flatMap((result) => (result.status === 'rejected' ? [result.reason as unknown] : []));
    if (failed.length > 0) {
      for (const unsubscribe of done) unsubscribe();
      throw new AggregateError(failed, 'Failed to subscribe to runtime events');
    }
    return () => {
      for (const unsubscribe of done) unsubscribe();
    };
  };

  return {
    getRuntimeConfig,
    ensureRuntimeConnection,
    runtimeRequest,
    subscribeRuntimeNotification,
    disconnectRuntime,
    watchRuntimeRestarts,
    callAgentRuntime,
    subscribeAgentEvents,
    // For the store's logs and the tests: whether a socket is open now.
    connected: () => socket !== null && socket.readyState === kOpen,
    status: (): RuntimeStatusView => view,
    // Called with every change of `status`.
    watchStatus: (watcher: (view: RuntimeStatusView) => void) => {
      statusWatchers.add(watcher);
      return () => void statusWatchers.delete(watcher);
    },
    // Called after every connection made (the first one and each reconnect).
    onConnected: (watcher: () => void) => {
      connectedWatchers.add(watcher);
      return () => void connectedWatchers.delete(watcher);
    },
  };
}

export type RuntimeClient = ReturnType<typeof createRuntimeClient>;
