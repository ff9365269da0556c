import { describe, expect, it, vi } from 'vitest';
import type { EventCallback } from '../bridge/invoke';
import { createHostedMcpSignIn } from '../auth/hostedMcp';
import { createMcpClientStore } from '../mcp/clientStore';
import { createGatewayArea, startGatewayAfterSignIn } from './area';
import { text } from './testGateway';

function world() {
  const calls: [string, Record<string, unknown>][] = [];
  const settings = new Map<string, string>([['auth.json/tavro_api_key/p1', 'tavro_k1_secret']]);
  const invoke = async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    switch (command) {
      case 'get_setting':
        return settings.get(`${String(args.store)}/${String(args.key)}/${String(args.profileId)}`) ?? null;
      case 'mcp_connect_http':
        return {};
      case 'mcp_list_tools_http':
        return [{ name: 'mcp__weather__forecast' }];
      case 'mcp_disconnect_http':
        return null;
      case 'authorize_tool_operation':
        return { decision: 'allow', handle: 'h' };
      case 'mcp_call_tool_http':
        return text({ publishers: [] });
      default:
        throw new Error(`unexpected ${command}`);
    }
  };
  let ended: EventCallback | null = null;
  let gateway: ReturnType<typeof createGatewayArea> | null = null;
  const hostedMcp = createHostedMcpSignIn({
    baseUrl: 'https://mcp.test',
    invoke,
    readSetting: async (key, profileId) => settings.get(`mcp-oauth.json/${key}/${profileId}`) ?? null,
    writeSetting: async (key, value, profileId) => void settings.set(`mcp-oauth.json/${key}/${profileId}`, value),
    fetch: () => Promise.reject(new Error('no network in this test')),
    listen: async (_event, callback) => {
      ended = callback;
      return () => undefined;
    },
    reconnectGateway: (profileId) => gateway?.reconnectGateway(profileId) ?? Promise.resolve(),
  });
  gateway = createGatewayArea({
    invoke,
    mcp: createMcpClientStore(invoke),
    activeProfileId: () => 'p1',
    hostedMcpToken: (profileId) => hostedMcp.currentHostedMcpAccessToken(profileId),
    hostedMcpBase: 'https://mcp.test/',
    report: () => undefined,
    send: () => Promise.reject(new Error('no direct calls here')),
    bridged: () => true,
  });
  const end = (profileId: string) => ended?.({ event: 'mcp-oauth://ended', payload: { profileId } });
  return { gateway, hostedMcp, settings, calls, end };
}

describe('gateway area', () => {
  it('prefers the hosted-MCP sign-in and falls back to the API key once it ends', async () => {
    vi.spyOn(console, 'debug').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const w = world();
    w.settings.set('mcp-oauth.json/mcp_access_token/p1', 'hosted-token');
    await w.gateway.initializeGateway();
    expect(w.calls.find(([command]) => command === 'mcp_connect_http')?.[1]).toEqual({
      serverName: 'tavro-gateway:p1',
      url: 'https://mcp.test/mcp',
      authToken: 'hosted-token',
    });

    // The backend ended the sign-in: its tokens are cleared and the page hears of it.
    const seen: string[] = [];
    w.hostedMcp.watchEndedHostedMcpSignIns((profileId) => seen.push(profileId));
    w.settings.set('mcp-oauth.json/mcp_access_token/p1', '');
    const before = w.calls.length;
    w.end('p1');
    await vi.waitFor(() => expect(w.gateway.isGatewayReady()).toBe(true));
    await vi.waitFor(() => expect(w.calls.slice(before).some(([command]) => command === 'mcp_connect_http')).toBe(true));
    const after = w.calls.slice(before).map(([command, args]) => (command === 'mcp_connect_http' ? `connect ${String(args.authToken)}` : command));
    expect(after.filter((step) => step === 'mcp_disconnect_http' || step.startsWith('connect'))).toEqual([
      'mcp_disconnect_http',
      'connect tavro_k1_secret',
    ]);
    expect(seen).toEqual(['p1']);
  });

  it('starts the gateway before the local auto-connect and answers whether it connected', async () => {
    vi.spyOn(console, 'debug').mockImplementation(() => undefined);
    const w = world();
    const order: string[] = [];
    const connected = await startGatewayAfterSignIn(w.gateway, async () => {
      order.push(`auto-connect after ${w.calls.filter(([command]) => command === 'mcp_connect_http').length} gateway connect`);
    });
    expect(connected).toBe(true);
    expect(order).toEqual(['auto-connect after 1 gateway connect']);
  });

  it('a failed start is logged, leaves the gateway disconnected and still auto-connects', async () => {
    vi.spyOn(console, 'debug').mockImplementation(() => undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const w = world();
    w.settings.delete('auth.json/tavro_api_key/p1');
    const autoConnect = vi.fn(async () => undefined);
    expect(await startGatewayAfterSignIn(w.gateway, autoConnect)).toBe(false);
    expect(autoConnect).toHaveBeenCalledOnce();
    expect(warn.mock.calls.find(([line]) => line === '[Auth Store] Failed to initialize MCP:')?.[1]).toMatchObject({ status: 401 });
    expect(w.calls.some(([command]) => command === 'mcp_connect_http')).toBe(false);
  });
});
