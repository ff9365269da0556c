import { describe, expect, it, vi } from 'vitest';
import { memoryArea } from '../test/memoryArea';
import { initMcpAutoConnect, type AutoConnectClient, type ConnectionStatus } from './autoConnect';
import { classifyMcpError, McpConnectionError, McpError } from './errors';
import { pricingLabel, type PricedPublisher } from './pricing';
import { defaultMcpSettings, isUninstalledPlaywright, kDefaultPlaywrightScript, loadMcpSettings, type McpSettings } from './settings';

describe('MCP failure classification', () => {
  it.each([
    ['connect ECONNREFUSED 127.0.0.1', 'Connection refused to MCP server', 'MCP_CONNECTION_REFUSED', true],
    ["MCP 'tools/call' request to server 's' timed out after 120s", 'Connection timed out', 'MCP_CONNECTION_TIMEOUT', true],
    ['spawn uvx ENOENT', 'MCP server command not found', 'MCP_SERVER_NOT_FOUND', true],
    ["Failed to spawn MCP server 'x': No such file or directory", "Failed to spawn MCP server 'x': No such file or directory", 'MCP_UNKNOWN_ERROR', false],
    ['MCP process closed unexpectedly (exit code: 1) after it exited', 'MCP server process crashed', 'MCP_SERVER_CRASHED', true],
    ['Invalid JSON from server', 'Invalid response from MCP server', 'MCP_INVALID_RESPONSE', false],
    ['MCP error -32601: Method not found', 'MCP server command not found', 'MCP_SERVER_NOT_FOUND', true],
    ['MCP error -32000: boom', 'MCP error -32000: boom', 'MCP_UNKNOWN_ERROR', false],
  ])('%s', (text, message, code, recoverable) => {
    const classified = classifyMcpError(text, 'srv');
    expect(classified).toBeInstanceOf(McpError);
    expect(classified instanceof McpConnectionError).toBe(recoverable);
    expect([classified.message, classified.code, classified.recoverable, classified.serverName]).toEqual([
      message,
      code,
      recoverable,
      'srv',
    ]);
  });

  it('passes an McpError through unchanged', () => {
    const original = new McpError('already', 'MCP_TOOL_NOT_FOUND');
    expect(classifyMcpError(original)).toBe(original);
  });
});

describe('MCP settings loading', () => {
  const resolved = async () => '/opt/res/mcp-servers/playwright-stealth/dist/index.js';

  it('gives the defaults with the resolved script path when nothing is stored', async () => {
    const area = memoryArea(null);
    const settings = await loadMcpSettings(area, resolved);
    expect(settings).toEqual(defaultMcpSettings('/opt/res/mcp-servers/playwright-stealth/dist/index.js'));
    expect(area.writes).toEqual([]);
  });

  it.each([
    ['null', async () => null],
    ['blank', async () => '  '],
    ['the bare relative path', async () => kDefaultPlaywrightScript],
    ['a failure', async (): Promise<string | null> => Promise.reject(new Error('no backend'))],
  ])('offers no browser-automation server when the backend answers %s', async (_label, answer) => {
    const fresh = memoryArea(null);
    expect(await loadMcpSettings(fresh, answer)).toEqual({ servers: [], defaultTimeout: 30000 });
    const mine = { servers: [{ name: 'mine', type: 'local' as const, enabled: true, autoConnect: true, command: 'uvx' }], defaultTimeout: 5000 };
    const stored = memoryArea(JSON.stringify(mine));
    expect(await loadMcpSettings(stored, answer)).toEqual(mine);
    expect([...fresh.writes, ...stored.writes]).toEqual([]);
  });

  it('keeps a stored entry with the relative path while no script is found, and never connects it', async () => {
    const relative = defaultMcpSettings(kDefaultPlaywrightScript);
    const area = memoryArea(JSON.stringify(relative));
    const settings = await loadMcpSettings(area, async () => null);
    expect(settings).toEqual(relative);
    expect(area.writes).toEqual([]);
    expect(isUninstalledPlaywright(settings.servers[0]!)).toBe(true);
    const client: AutoConnectClient = { status: () => undefined, isConnected: async () => false, connect: vi.fn(), connectOnFirstUse: vi.fn() };
    expect(await initMcpAutoConnect(settings, client)).toEqual([]);
    expect(client.connect).not.toHaveBeenCalled();
    expect(client.connectOnFirstUse).not.toHaveBeenCalled();
  });

  it('adds a missing playwright server, drops retired built-ins and saves', async () => {
    const stored: McpSettings = {
      servers: [
        { name: 'mine', type: 'local', enabled: true, autoConnect: false, command: 'uvx', args: ['srv'], env: {} },
        { name: 'TavroDB', type: 'builtin', enabled: true, autoConnect: true },
      ],
      defaultTimeout: 5000,
    };
    const area = memoryArea(JSON.stringify(stored));
    const settings = await loadMcpSettings(area, resolved);
    expect(settings.servers.map((server) => server.name)).toEqual(['playwright', 'mine']);
    expect(settings.defaultTimeout).toBe(5000);
    expect(JSON.parse(area.writes[0] ?? 'null')).toEqual(settings);
  });

  it('moves the default relative path to the resolved one but leaves an edited entry alone', async () => {
    const relative = defaultMcpSettings(kDefaultPlaywrightScript);
    const area = memoryArea(JSON.stringify(relative));
    expect((await loadMcpSettings(area, resolved)).servers[0]?.args).toEqual([
      '/opt/res/mcp-servers/playwright-stealth/dist/index.js',
    ]);
    const edited = defaultMcpSettings('/home/me/other.js');
    const untouched = memoryArea(JSON.stringify(edited));
    expect(await loadMcpSettings(untouched, resolved)).toEqual(edited);
    expect(untouched.writes).toEqual([]);
  });

  it.each([
    ['found elsewhere now: repaired to the found script', async () => '/opt/res/mcp-servers/playwright-stealth/dist/index.js', '/opt/res/mcp-servers/playwright-stealth/dist/index.js', true],
    ['found nowhere: not installed, never started', async () => null, kDefaultPlaywrightScript, true],
  ])('a stored absolute path of the shipped script from a moved build is %s', async (_case, answer, expected, saved) => {
    const moved = defaultMcpSettings('/old/build/Resources/mcp-servers/playwright-stealth/dist/index.js');
    moved.servers[0]!.args = [...(moved.servers[0]!.args ?? []), '--headed'];
    const area = memoryArea(JSON.stringify(moved));
    const settings = await loadMcpSettings(area, answer);
    expect(settings.servers[0]?.args).toEqual([expected, '--headed']);
    expect(area.writes.length > 0).toBe(saved);
    const client: AutoConnectClient = {
      status: () => undefined,
      isConnected: async () => false,
      connect: vi.fn(async () => null),
      connectOnFirstUse: vi.fn(),
    };
    await initMcpAutoConnect(settings, client);
    // The browser-automation server is readied for its first use, never started at sign-in.
    expect(client.connect).not.toHaveBeenCalled();
    expect(client.connectOnFirstUse).toHaveBeenCalledTimes(expected === kDefaultPlaywrightScript ? 0 : 1);
  });

  it('keeps the defaults when the read fails', async () => {
    const area = memoryArea(null);
    area.failReads = true;
    expect(await loadMcpSettings(area, resolved)).toEqual(
      defaultMcpSettings('/opt/res/mcp-servers/playwright-stealth/dist/index.js'),
    );
  });
});

describe('auto-connect after sign-in', () => {
  function settingsWith(names: string[]): McpSettings {
    return {
      servers: [
        ...names.map((name) => ({ name, type: 'local' as const, enabled: true, autoConnect: true, command: 'node', args: [name] })),
        { name: 'off', type: 'local', enabled: false, autoConnect: true, command: 'node' },
        { name: 'manual', type: 'local', enabled: true, autoConnect: false, command: 'node' },
        { name: 'builtin', type: 'builtin', enabled: true, autoConnect: true },
      ],
      defaultTimeout: 30000,
    };
  }

  it('skips a connecting and a confirmed server, reconnects one the backend lost, and reports each', async () => {
    const statuses: Record<string, ConnectionStatus> = { busy: 'connecting', live: 'connected', lost: 'connected' };
    const client: AutoConnectClient = {
      status: (name) => statuses[name],
      isConnected: async (name) => name === 'live',
      connect: vi.fn(async (name: string) => {
        if (name === 'broken') throw new Error('Failed to spawn');
      }),
      connectOnFirstUse: vi.fn(),
    };
    const results = await initMcpAutoConnect(settingsWith(['busy', 'live', 'lost', 'fresh', 'broken']), client);
    expect(vi.mocked(client.connect).mock.calls.map((call) => call[0])).toEqual(['lost', 'fresh', 'broken']);
    expect(results).toEqual([
      { serverName: 'lost', success: true },
      { serverName: 'fresh', success: true },
      { serverName: 'broken', success: false, error: 'Failed to spawn' },
    ]);
  });

  it.each([
    ['the shipped browser-automation server waits for its first use', 'playwright', ['/opt/res/mcp-servers/playwright-stealth/dist/index.js'], true],
    ['a server of the user named "playwright" connects at sign-in', 'playwright', ['/home/me/mine.js'], false],
    ['another name running the shipped script connects at sign-in', 'browser', ['/opt/res/mcp-servers/playwright-stealth/dist/index.js'], false],
  ])('%s', async (_what, name, args, waits) => {
    const client: AutoConnectClient = { status: () => undefined, isConnected: async () => false, connect: vi.fn(async () => null), connectOnFirstUse: vi.fn() };
    const settings: McpSettings = { servers: [{ name, type: 'local', enabled: true, autoConnect: true, command: 'node', args }], defaultTimeout: 30000 };
    expect(await initMcpAutoConnect(settings, client)).toEqual([{ serverName: name, success: true, ...(waits ? { waiting: true } : {}) }]);
    expect([vi.mocked(client.connect).mock.calls.length, vi.mocked(client.connectOnFirstUse).mock.calls.length]).toEqual(waits ? [0, 1] : [1, 0]);
  });

  it('answers an empty list when nothing is set to auto-connect', async () => {
    const client: AutoConnectClient = { status: () => undefined, isConnected: async () => false, connect: vi.fn(), connectOnFirstUse: vi.fn() };
    expect(await initMcpAutoConnect({ servers: [], defaultTimeout: 30000 }, client)).toEqual([]);
    expect(client.connect).not.toHaveBeenCalled();
  });
});

describe('publisher pricing labels', () => {
  const base: PricedPublisher = {
    billing_model: null,
    publisher_type: 'api',
    price_per_call: null,
    base_price_per_1000_rows: null,
    price_per_execution: null,
  };
  it.each([
    [{ price_per_call: 0.00005 }, '$0.000050/call'],
    [{ price_per_call: 0.005 }, '$0.00500/call'],
    [{ price_per_call: 0.5 }, '$0.5000/call'],
    [{ price_per_call: 2.5 }, '$2.50/call'],
    [{ price_per_call: 0 }, 'Free'],
    [{}, 'Contact for pricing'],
    [{ billing_model: 'prepaid_credits' as const, price_per_execution: 0 }, 'Pay per execution'],
    [{ billing_model: 'prepaid_credits' as const, price_per_execution: 1.25 }, '$1.25/execution'],
    [{ publisher_type: 'database' as const, base_price_per_1000_rows: 0.02, price_per_call: 9 }, '$0.0200/1K rows'],
  ])('%j reads %s', (fields, label) => {
    expect(pricingLabel({ ...base, ...fields })).toBe(label);
  });
});
