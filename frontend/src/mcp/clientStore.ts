// The page's MCP client store: one connection record per server name, kept in memory and
// following the commands' answers. Local servers go over the stdio commands, remote ones over
// the HTTP commands; every call fails with a classified McpError.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { ConnectionStatus } from './autoConnect';
import { classifyMcpError } from './errors';

export type McpInvoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface McpTool {
  name: string;
  description?: string;
  inputSchema?: unknown;
  [member: string]: unknown;
}

export interface McpResource {
  uri: string;
  name?: string;
  [member: string]: unknown;
}

export interface McpConnection {
  serverName: string;
  status: ConnectionStatus;
  capabilities: Record<string, unknown> | null;
  tools: McpTool[];
  resources: McpResource[];
  error?: string;
  // On a server waiting for its first use, and while that connect runs: starts the connect (once)
  // and settles when it has, whichever way.
  firstUse?: () => Promise<void>;
}

export interface McpClientState {
  connections: Record<string, McpConnection>;
}

export interface CallOptions {
  authHandle?: string | null;
  // The conversation the handle was minted for; the dispatch refuses another.
  conversationId?: string | null;
  signal?: AbortSignal;
}

export interface ToolCall {
  name: string;
  arguments?: Record<string, unknown>;
}

function abortError(): Error {
  const error = new Error('Operation aborted');
  error.name = 'AbortError';
  return error;
}

// The command goes on when the signal fires; only the caller stops waiting.
function abortable<T>(work: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  if (signal === undefined) return work;
  if (signal.aborted) return Promise.reject(abortError());
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortError());
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        resolve(value);
      },
      (error: unknown) => {
        signal.removeEventListener('abort', onAbort);
        reject(error);
      },
    );
  });
}

function listOf<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function hasResources(capabilities: Record<string, unknown> | null): boolean {
  const inner = capabilities?.['capabilities'];
  return typeof inner === 'object' && inner !== null && 'resources' in inner;
}

export interface McpClientStore {
  store: StoreApi<McpClientState>;
  connect: (serverName: string, command: string, args: string[], env: Record<string, string> | null) => Promise<McpConnection>;
  // Readies a server to connect on its first use rather than now.
  connectOnFirstUse: (serverName: string, command: string, args: string[], env: Record<string, string> | null) => void;
  // The first use of every waiting server: each connects, and this settles when all have.
  connectWaiting: () => Promise<void>;
  disconnect: (serverName: string) => Promise<void>;
  connectHttp: (serverName: string, url: string, authToken: string | null) => Promise<McpConnection>;
  disconnectHttp: (serverName: string) => Promise<void>;
  callTool: (serverName: string, call: ToolCall, options?: CallOptions) => Promise<unknown>;
  callToolHttp: (serverName: string, call: ToolCall, options?: CallOptions) => Promise<unknown>;
  isConnected: (serverName: string) => Promise<boolean>;
  isConnectedHttp: (serverName: string) => Promise<boolean>;
  listTools: (serverName: string) => Promise<McpTool[]>;
  listToolsHttp: (serverName: string) => Promise<McpTool[]>;
  listResources: (serverName: string) => Promise<McpResource[]>;
  readResource: (serverName: string, uri: string) => Promise<unknown>;
  listConnected: () => Promise<string[]>;
  listConnectedHttp: () => Promise<string[]>;
  getConnection: (serverName: string) => McpConnection | undefined;
  getAllTools: () => { serverName: string; tool: McpTool }[];
  status: (serverName: string) => ConnectionStatus | undefined;
}

export function createMcpClientStore(invoke: McpInvoke): McpClientStore {
  const store = createStore<McpClientState>()(() => ({ connections: {} }));
  const put = (connection: McpConnection) =>
    store.setState((state) => ({ connections: { ...state.connections, [connection.serverName]: connection } }));
  const drop = (serverName: string) =>
    store.setState((state) => {
      const { [serverName]: _removed, ...rest } = state.connections;
      return { connections: rest };
    });
  const call = async <T>(serverName: string | undefined, command: string, args?: Record<string, unknown>): Promise<T> => {
    try {
      return (await invoke(command, args)) as T;
    } catch (error) {
      throw classifyMcpError(error, serverName);
    }
  };

  // A failed connection keeps its record with the failure, and the failure still reaches the caller.
  const establish = async (
    serverName: string,
    steps: () => Promise<Omit<McpConnection, 'serverName' | 'status'>>,
    firstUse?: () => Promise<void>,
  ) => {
    put({ serverName, status: 'connecting', capabilities: null, tools: [], resources: [], ...(firstUse ? { firstUse } : {}) });
    try {
      const connection: McpConnection = { serverName, status: 'connected', ...(await steps()) };
      put(connection);
      return connection;
    } catch (error) {
      const classified = classifyMcpError(error, serverName);
      put({ serverName, status: 'error', capabilities: null, tools: [], resources: [], error: classified.message });
      throw classified;
    }
  };

  const connectLocal = (serverName: string, command: string, args: string[], env: Record<string, string> | null, firstUse?: () => Promise<void>) =>
    establish(
      serverName,
      async () => {
        const capabilities = (await call<Record<string, unknown>>(serverName, 'mcp_connect', { serverName, command, args, env })) ?? {};
        const tools = listOf<McpTool>(await call(serverName, 'mcp_list_tools', { serverName }));
        const resources = hasResources(capabilities)
          ? listOf<McpResource>(await call(serverName, 'mcp_list_resources', { serverName }))
          : [];
        return { capabilities, tools, resources };
      },
      firstUse,
    );

  const client: McpClientStore = {
    store,
    connect: (serverName, command, args, env) => connectLocal(serverName, command, args, env),
    connectOnFirstUse: (serverName, command, args, env) => {
      let started: Promise<void> | null = null;
      const firstUse = () =>
        (started ??= connectLocal(serverName, command, args, env, firstUse).then(
          () => undefined,
          (error: unknown) => console.warn(`[mcp] Connecting ${serverName} on its first use failed:`, error),
        ));
      put({ serverName, status: 'waiting', capabilities: null, tools: [], resources: [], firstUse });
    },
    connectWaiting: async () => {
      const waiting = Object.values(store.getState().connections).flatMap((connection) => (connection.firstUse ? [connection.firstUse()] : []));
      await Promise.all(waiting);
    },
    disconnect: async (serverName) => {
      // A server still waiting for its first use was never started.
      if (store.getState().connections[serverName]?.status === 'waiting') {
        drop(serverName);
        return;
      }
      try {
        await call(serverName, 'mcp_disconnect', { serverName });
      } finally {
        drop(serverName);
      }
    },
    connectHttp: (serverName, url, authToken) =>
      establish(serverName, async () => {
        const capabilities = (await call<Record<string, unknown>>(serverName, 'mcp_connect_http', { serverName, url, authToken })) ?? {};
        const tools = listOf<McpTool>(await call(serverName, 'mcp_list_tools_http', { serverName }));
        return { capabilities, tools, resources: [] };
      }),
    disconnectHttp: async (serverName) => {
      try {
        await call(serverName, 'mcp_disconnect_http', { serverName });
      } finally {
        drop(serverName);
      }
    },
    callTool: (serverName, toolCall, options = {}) =>
      abortable(
        call(serverName, 'mcp_call_tool', {
          serverName,
          toolName: toolCall.name,
          arguments: toolCall.arguments ?? {},
          authHandle: options.authHandle ?? null,
          conversationId: options.conversationId ?? null,
        }),
        options.signal,
      ),
    callToolHttp: (serverName, toolCall, options = {}) =>
      abortable(
        call(serverName, 'mcp_call_tool_http', {
          serverName,
          toolName: toolCall.name,
          arguments: toolCall.arguments ?? {},
          authHandle: options.authHandle ?? null,
          conversationId: options.conversationId ?? null,
        }),
        options.signal,
      ),
    isConnected: async (serverName) => (await call(serverName, 'mcp_is_connected', { serverName })) === true,
    isConnectedHttp: async (serverName) => (await call(serverName, 'mcp_is_connected_http', { serverName })) === true,
    listTools: async (serverName) => listOf<McpTool>(await call(serverName, 'mcp_list_tools', { serverName })),
    listToolsHttp: async (serverName) => listOf<McpTool>(await call(serverName, 'mcp_list_tools_http', { serverName })),
    listResources: async (serverName) => listOf<McpResource>(await call(serverName, 'mcp_list_resources', { serverName })),
    readResource: (serverName, uri) => call(serverName, 'mcp_read_resource', { serverName, uri }),
    listConnected: async () => listOf<string>(await call(undefined, 'mcp_list_connected')),
    listConnectedHttp: async () => listOf<string>(await call(undefined, 'mcp_list_connected_http')),
    getConnection: (serverName) => store.getState().connections[serverName],
    getAllTools: () =>
      Object.values(store.getState().connections)
        .filter((connection) => connection.status === 'connected')
        .flatMap((connection) => connection.tools.map((tool) => ({ serverName: connection.serverName, tool }))),
    status: (serverName) => store.getState().connections[serverName]?.status,
  };
  return client;
}
