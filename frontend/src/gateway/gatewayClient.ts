// The page's client of the vendor's hosted MCP service: one connection per profile, named
// "tavro-gateway:{profileId}", the publishers and tools found on it, and the calls on them.
//
// Every initialization start and every reset raises the record's generation, so a reset wins over
// an initialization in flight: that one closes its connection instead of committing it. A new
// initialization waits for the previous one (and a reset's disconnect) to finish first, so a stale
// one never closes the connection a newer one opened under the same name.
import type { McpClientStore, McpTool } from '../mcp/clientStore';
import { callPublisherDirect, type DirectCallDeps } from './directCall';
import { discoverPublisherTools, emptySchema, toolEntry, type GatewayToolEntry } from './discovery';
import { errorMessage, isRetryableGatewayError, McpGatewayError } from './errors';
import { createPublisherHealth, type HealthReport, type PublisherHealthState } from './health';
import { paymentProxyOf, textItems, utf8Length, type McpToolResult, type ToolCallOutcome } from './outcome';

export const kGatewayConnectionPrefix = 'tavro-gateway';
export const kCacheLifetimeMs = 600_000;
export const kConnectRetryDelaysMs = [1_000, 2_000, 4_000] as const;
export const kCatalogConversationId = 'gateway-catalog';

export const gatewayConnectionName = (profileId: string) => `${kGatewayConnectionPrefix}:${profileId}`;

export function isGatewayConnectionName(name: string): boolean {
  return name === kGatewayConnectionPrefix || name.startsWith(`${kGatewayConnectionPrefix}:`);
}

// mcp__{publisher}__{tool}: the publisher has no "_" at all; the tool is anything non-empty.
export function publisherToolName(name: string): { publisher: string; tool: string } | null {
  const match = /^mcp__([^_]+)__(.+)$/s.exec(name);
  return match === null ? null : { publisher: match[1] as string, tool: match[2] as string };
}

export interface GatewayClientDeps {
  mcp: Pick<McpClientStore, 'connectHttp' | 'disconnectHttp' | 'callToolHttp' | 'getConnection'>;
  // `authorize_tool_operation`.
  authorize: (request: Record<string, unknown>) => Promise<unknown>;
  activeProfileId: () => string | null;
  hostedMcpToken: (profileId: string) => Promise<string | null>;
  apiKey: (profileId: string) => Promise<string | null>;
  // The hosted MCP endpoint: the service's base followed by "/mcp".
  endpoint: string;
  direct: Omit<DirectCallDeps, 'apiKey'>;
  report: HealthReport;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

interface GatewayRecord {
  profileId: string;
  cachedTools: GatewayToolEntry[];
  cachedPublisherSlugs: string[];
  nativeMcpTools: Map<string, string>;
  lastFetchedAt: number | null;
  loadingPromise: Promise<void> | null;
  isConnected: boolean;
  generation: number;
  // Settles when the last initialization and reset have finished with the connection.
  settled: Promise<void>;
}

const noop = () => undefined;
const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function createGatewayClient(deps: GatewayClientDeps) {
  const now = deps.now ?? Date.now;
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const health = createPublisherHealth(now, deps.report);
  const records = new Map<string, GatewayRecord>();

  const recordOf = (profileId: string): GatewayRecord => {
    let record = records.get(profileId);
    if (record === undefined) {
      record = {
        profileId,
        cachedTools: [],
        cachedPublisherSlugs: [],
        nativeMcpTools: new Map(),
        lastFetchedAt: null,
        loadingPromise: null,
        isConnected: false,
        generation: 0,
        settled: Promise.resolve(),
      };
      records.set(profileId, record);
    }
    return record;
  };
  const profileOf = (profileId?: string | null): string | null => profileId || deps.activeProfileId() || null;
  const cacheValid = (record: GatewayRecord) =>
    record.lastFetchedAt !== null && record.cachedTools.length > 0 && now() - record.lastFetchedAt < kCacheLifetimeMs;
  const isReady = (profileId: string | null) => {
    const record = profileId === null ? undefined : records.get(profileId);
    return record !== undefined && cacheValid(record) && record.isConnected;
  };
  const notConnected = () => new McpGatewayError('MCP Gateway not connected', 503);

  const disconnect = (name: string) =>
    deps.mcp.disconnectHttp(name).catch((error: unknown) => console.warn('[MCP Gateway] Error disconnecting:', error));

  const authorizeCatalogRead = async (profileId: string, tool: string, args: Record<string, unknown>): Promise<string> => {
    const refused = new McpGatewayError(`Gateway catalog read ${tool} was not authorized`, 403);
    let decision: unknown;
    try {
      decision = await deps.authorize({
        profileId,
        route: 'tavro',
        publisherSlug: 'tavro',
        toolName: tool,
        conversationId: kCatalogConversationId,
        context: {},
        callArgs: args,
      });
    } catch (error) {
      console.warn(`[MCP Gateway] Authorizing ${tool} failed:`, error);
      throw refused;
    }
    if (!isRecord(decision) || decision.decision !== 'allow' || typeof decision.handle !== 'string' || decision.handle === '') {
      throw refused;
    }
    return decision.handle;
  };

  const callOn = async (name: string, tool: string, args: Record<string, unknown>, handle: string | null, conversationId: string | null) =>
    ((await deps.mcp.callToolHttp(name, { name: tool, arguments: args }, { authHandle: handle, conversationId })) ?? {}) as McpToolResult;

  // Connected, or false once a reset made this initialization stale.
  const connectWithRetries = async (name: string, credential: string, stale: () => boolean): Promise<boolean> => {
    const attempts = kConnectRetryDelaysMs.length + 1;
    for (let attempt = 1; ; attempt += 1) {
      try {
        await deps.mcp.connectHttp(name, deps.endpoint, credential);
        return true;
      } catch (error) {
        if (stale()) return false;
        const delay = kConnectRetryDelaysMs[attempt - 1];
        if (delay === undefined || !isRetryableGatewayError(error)) throw error;
        console.warn(
          `[MCP Gateway] POST ${deps.endpoint} attempt ${attempt}/${attempts} failed with retryable error; retrying in ${delay}ms:`,
          error,
        );
        await sleep(delay);
        if (stale()) return false;
      }
    }
  };

  const initialize = async (record: GatewayRecord, generation: number, previous: Promise<void>): Promise<void> => {
    const stale = () => record.generation !== generation;
    const name = gatewayConnectionName(record.profileId);
    await previous;
    if (stale()) return;
    try {
      const token = await deps.hostedMcpToken(record.profileId).catch((error: unknown) => {
        console.warn('[MCP Gateway] Hosted MCP sign-in unreadable; using the API key:', error);
        return null;
      });
      const credential = token || (await deps.apiKey(record.profileId));
      if (!credential) {
        console.warn('[MCP Gateway] No credential - user needs to log in');
        throw new McpGatewayError('Tavro sign-in required - please log in', 401);
      }
      if (stale()) return;
      const connected = await connectWithRetries(name, credential, stale);
      if (!connected || stale()) {
        await disconnect(name);
        return;
      }

      const connection = deps.mcp.getConnection(name);
      if (connection === undefined || connection.status !== 'connected') throw new Error('Connection not found after connecting');
      const native = new Map<string, string>();
      const tools: GatewayToolEntry[] = [];
      const listed = new Set<string>();
      for (const tool of connection.tools) {
        const parsed = publisherToolName(tool.name);
        if (parsed === null) continue;
        native.set(`${parsed.publisher}:${parsed.tool}`, tool.name);
        tools.push(toolEntry(parsed.publisher, parsed.tool, tool.description, tool.inputSchema));
        listed.add(`${parsed.publisher}:${parsed.tool}`);
      }

      let publishers: string[] = [];
      try {
        const discovered = await discoverPublisherTools({
          call: async (tool, args) => callOn(name, tool, args, await authorizeCatalogRead(record.profileId, tool, args), kCatalogConversationId),
          report: (kind, message) => deps.report(kind, message),
        });
        publishers = discovered.publishers;
        // Two publishers may both have a tool of one name; only a publisher's own repeat is dropped.
        const added = discovered.tools.filter((entry) => !listed.has(`${entry.publisher}:${entry.tool.name}`));
        if (added.length > 0) console.debug(`[MCP Gateway] Discovered ${added.length} additional publisher tools`);
        tools.push(...added);
      } catch (error) {
        console.warn('[MCP Gateway] Failed to discover publisher tools:', error);
      }

      if (stale()) {
        await disconnect(name);
        return;
      }
      record.cachedTools = tools;
      record.cachedPublisherSlugs = publishers;
      record.nativeMcpTools = native;
      record.lastFetchedAt = now();
      record.isConnected = true;
    } catch (error) {
      console.warn('[MCP Gateway] Failed to connect:', error);
      if (!stale()) record.isConnected = false;
      throw error;
    }
  };

  const outcomeOf = (result: McpToolResult, started: number): ToolCallOutcome => ({
    result: result.content,
    is_error: result.isError === true,
    execution_time_ms: now() - started,
    response_bytes: utf8Length(JSON.stringify(result.content ?? null)),
  });

  const api = {
    initializeGateway(profileId?: string | null): Promise<void> {
      const id = profileOf(profileId);
      if (id === null) {
        console.warn('[MCP Gateway] No credential - user needs to log in');
        return Promise.reject(new McpGatewayError('Tavro sign-in required - please log in', 401));
      }
      const record = recordOf(id);
      if (cacheValid(record) && record.isConnected) {
        console.debug('[MCP Gateway] Using cached tools (still valid)');
        return Promise.resolve();
      }
      if (record.loadingPromise !== null) return record.loadingPromise;
      record.generation += 1;
      const loading: Promise<void> = initialize(record, record.generation, record.settled).finally(() => {
        if (record.loadingPromise === loading) record.loadingPromise = null;
      });
      record.loadingPromise = loading;
      record.settled = loading.then(noop, noop);
      return loading;
    },

    async resetGateway(profileId?: string | null): Promise<void> {
      const id = profileOf(profileId);
      const record = id === null ? undefined : records.get(id);
      if (record === undefined) return;
      record.generation += 1;
      record.cachedTools = [];
      record.cachedPublisherSlugs = [];
      record.nativeMcpTools = new Map();
      record.lastFetchedAt = null;
      record.loadingPromise = null;
      record.isConnected = false;
      const closing = disconnect(gatewayConnectionName(record.profileId)).then(noop);
      record.settled = Promise.all([record.settled, closing]).then(noop);
      await closing;
    },

    async resetAllGateways(): Promise<void> {
      await Promise.all([...records.keys()].map((id) => api.resetGateway(id)));
    },

    getGatewayTools(profileId?: string | null): GatewayToolEntry[] {
      const id = profileOf(profileId);
      const record = id === null ? undefined : records.get(id);
      if (record === undefined || id === null) return [];
      return record.cachedTools.filter((entry) => health.state(id, entry.publisher) !== 'degraded');
    },

    getGatewayNativeTools(profileId?: string | null): { name: string; description: string | undefined; inputSchema: unknown }[] {
      const id = profileOf(profileId);
      if (id === null || records.get(id)?.isConnected !== true) return [];
      const tools: McpTool[] = deps.mcp.getConnection(gatewayConnectionName(id))?.tools ?? [];
      return tools
        .filter((tool) => publisherToolName(tool.name) === null)
        .map((tool) => ({ name: tool.name, description: tool.description, inputSchema: tool.inputSchema ?? emptySchema() }));
    },

    getGatewayPublisherSlugs(profileId?: string | null): string[] {
      const id = profileOf(profileId);
      return id === null ? [] : [...(records.get(id)?.cachedPublisherSlugs ?? [])];
    },

    isGatewayReady: (profileId?: string | null) => isReady(profileOf(profileId)),

    isGatewayConnected(profileId?: string | null): boolean {
      const id = profileOf(profileId);
      return id !== null && records.get(id)?.isConnected === true;
    },

    isGatewayLoading(profileId?: string | null): boolean {
      const id = profileOf(profileId);
      return id !== null && (records.get(id)?.loadingPromise ?? null) !== null;
    },

    async waitForGatewayReady(timeoutMs: number, profileId?: string | null): Promise<boolean> {
      const id = profileOf(profileId);
      if (isReady(id)) return true;
      if (id === null) return false;
      const ready = api.initializeGateway(id).then(
        () => isReady(id),
        () => false,
      );
      let timer: ReturnType<typeof setTimeout> | undefined;
      const timeout = new Promise<boolean>((resolve) => {
        timer = setTimeout(() => resolve(false), timeoutMs);
      });
      try {
        return await Promise.race([ready, timeout]);
      } finally {
        clearTimeout(timer);
      }
    },

    // `conversationId`: the conversation the handle was minted for; the dispatch refuses another.
    async callGatewayTool(
      tool: string,
      args: Record<string, unknown>,
      handle: string | null,
      profileId?: string | null,
      conversationId: string | null = null,
    ): Promise<ToolCallOutcome> {
      const id = profileOf(profileId);
      if (id === null || records.get(id)?.isConnected !== true) throw notConnected();
      const started = now();
      return outcomeOf(await callOn(gatewayConnectionName(id), tool, args, handle, conversationId), started);
    },

    async callPublisherTool(
      publisher: string,
      tool: string,
      args: Record<string, unknown>,
      handle: string | null,
      profileId?: string | null,
      conversationId: string | null = null,
    ): Promise<ToolCallOutcome> {
      const id = profileOf(profileId);
      const record = id === null ? undefined : records.get(id);
      if (id === null || record === undefined || !record.isConnected) throw notConnected();
      const started = now();
      const { _x402_payment: payment, connection_id: connectionId, ...rest } = args;
      const paid = payment !== undefined && payment !== null && payment !== '';
      try {
        if (typeof connectionId === 'string' && connectionId !== '') {
          return await callPublisherDirect(
            { ...deps.direct, apiKey: deps.apiKey },
            { profileId: id, publisher, tool, args: rest, connectionId, handle, conversationId, payment },
            now,
          );
        }
        const name = gatewayConnectionName(id);
        const native = record.nativeMcpTools.get(`${publisher}:${tool}`);
        // A native tool has no place for the payment; a paid retry goes through call_publisher,
        // whose dispatch identity and binding are the same.
        const result =
          native !== undefined && !paid
            ? await callOn(name, native, rest, handle, conversationId)
            : await callOn(
                name,
                'call_publisher',
                { publisher, tool, tool_args: rest, ...(paid ? { _x402_payment: payment } : {}) },
                handle,
                conversationId,
              );
        const outcome = outcomeOf(result, started);
        if (!outcome.is_error) {
          health.clear(id, publisher);
          return outcome;
        }
        const proxy = paymentProxyOf(result.content);
        if (proxy !== null) return { ...outcome, payment_proxy: proxy };
        health.recordFailure(id, publisher, 'mcp_call', textItems(result.content).join('\n'));
        return outcome;
      } catch (error) {
        const message = errorMessage(error);
        health.recordFailure(id, publisher, 'mcp_call', message, error instanceof McpGatewayError ? error.status : undefined);
        console.warn(`[MCP Gateway] Tool call failed: ${message}`);
        return { result: message, is_error: true, execution_time_ms: now() - started, response_bytes: 0 };
      }
    },

    publisherHealth(publisher: string, profileId?: string | null): PublisherHealthState {
      const id = profileOf(profileId);
      return id === null ? 'healthy' : health.state(id, publisher);
    },
  };
  return api;
}

export type GatewayClient = ReturnType<typeof createGatewayClient>;
