// A scripted hosted MCP service behind the backend's HTTP MCP commands, for the gateway client's
// tests: the real MCP client store runs over it, every command is recorded, and a test replaces
// any command's answer.
import { vi } from 'vitest';
import { createMcpClientStore } from '../mcp/clientStore';
import { createGatewayClient, type GatewayClientDeps } from './gatewayClient';

export type Handler = (args: Record<string, unknown>) => unknown;

export { deferred, type Deferred } from '../test/deferred';

export const text = (value: unknown) => ({ content: [{ type: 'text', text: typeof value === 'string' ? value : JSON.stringify(value) }] });

export interface Options {
  token?: string | null;
  apiKey?: string | null;
  bridged?: boolean;
  profileId?: string | null;
  send?: (request: Request) => Promise<Response>;
}

export function gatewayHarness(options: Options = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  let handle = 0;
  // Publisher pages by offset, tools by publisher; a test changes them or the handlers.
  const service = {
    nativeTools: [
      { name: 'mcp__weather__forecast', description: 'Forecast', inputSchema: { type: 'object', properties: { city: {} } } },
      { name: 'list_projects', description: 'Projects' },
    ] as { name: string; description?: string; inputSchema?: unknown }[],
    pages: { 0: text({ publishers: [{ slug: 'weather' }, { name: 'crm' }] }) } as Record<number, unknown>,
    tools: {
      weather: text({ tools: [{ name: 'forecast' }, { name: 'alerts', description: 'Alerts' }] }),
      crm: text([{ name: 'search', inputSchema: { type: 'object', properties: { q: {} } } }]),
    } as Record<string, unknown>,
  };
  const handlers: Record<string, Handler> = {
    mcp_connect_http: () => ({ protocolVersion: '2025-03-26', capabilities: { tools: {} } }),
    mcp_list_tools_http: () => service.nativeTools,
    mcp_disconnect_http: () => null,
    authorize_tool_operation: () => ({ decision: 'allow', handle: `h-${++handle}` }),
    mcp_call_tool_http: (args) => {
      const call = args.arguments as Record<string, unknown>;
      if (args.toolName === 'list_agent_publishers') return service.pages[call.offset as number] ?? text({ publishers: [] });
      if (args.toolName === 'list_mcp_tools') return service.tools[call.publisher as string] ?? text({ tools: [] });
      return text(`answer of ${String(args.toolName)}`);
    },
  };
  const invoke = async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    const handler = handlers[command];
    if (handler === undefined) throw new Error(`unexpected ${command}`);
    return handler(args);
  };
  const reports: [string, string, unknown][] = [];
  const requests: Request[] = [];
  const send =
    options.send ??
    (async (request: Request) => {
      requests.push(request);
      return new Response('{"ok":true}', { status: 200 });
    });
  const sleeps: number[] = [];
  const deps: GatewayClientDeps = {
    mcp: createMcpClientStore(invoke),
    authorize: (request) => invoke('authorize_tool_operation', request),
    activeProfileId: () => (options.profileId === undefined ? 'p1' : options.profileId),
    hostedMcpToken: async () => options.token ?? null,
    apiKey: async () => (options.apiKey === undefined ? 'tavro_k1_secret' : options.apiKey),
    endpoint: 'https://mcp.test/mcp',
    direct: {
      apiBase: 'https://api.test',
      send: async (request) => {
        requests.push(request);
        return send(request);
      },
      bridged: () => options.bridged ?? true,
    },
    report: (kind, message, detail) => reports.push([kind, message, detail]),
    sleep: (ms) => {
      sleeps.push(ms);
      return new Promise((resolve) => setTimeout(resolve, ms));
    },
  };
  const client = createGatewayClient(deps);
  const commands = (name?: string) => calls.filter(([command]) => name === undefined || command === name);
  const toolCalls = () => commands('mcp_call_tool_http').map(([, args]) => args);
  const warnings = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
  return { client, deps, calls, commands, toolCalls, handlers, service, reports, requests, sleeps, warnings };
}
