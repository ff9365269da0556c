import { describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { memoryArea } from '../test/memoryArea';
import { createMcpArea } from './area';

describe('MCP area', () => {
  it('after sign-in starts no browser-automation server; its first use connects it once with the resolved script path', async () => {
    const calls: [string, unknown][] = [];
    const invoke = async (command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command === 'resolve_playwright_mcp_script_path') return '/res/mcp-servers/playwright-stealth/dist/index.js';
      if (command === 'mcp_connect') return { capabilities: {} };
      if (command === 'mcp_list_tools') return [{ name: 'browse' }];
      throw new Error(`unexpected ${command}`);
    };
    const profiles = createStore(() => ({ profiles: [{}], activeProfileId: 'p1' as string | null }));
    const mcp = createMcpArea({ invoke, profiles, mcpArea: memoryArea(), toolsetArea: () => memoryArea(), fetch: async () => new Response('{}') });
    const results = await mcp.signedIn();
    expect(results).toEqual([{ serverName: 'playwright', success: true, waiting: true }]);
    expect(calls.map(([command]) => command)).not.toContain('mcp_connect');
    expect(mcp.client.status('playwright')).toBe('waiting');
    expect(mcp.client.getAllTools()).toEqual([]);
    await Promise.all([mcp.client.connectWaiting(), mcp.client.connectWaiting()]);
    await mcp.client.connectWaiting();
    expect(calls.filter(([command]) => command === 'mcp_connect')).toEqual([
      ['mcp_connect', { serverName: 'playwright', command: 'node', args: ['/res/mcp-servers/playwright-stealth/dist/index.js'], env: {} }],
    ]);
    expect(mcp.client.getAllTools()).toEqual([{ serverName: 'playwright', tool: { name: 'browse' } }]);
    // A sign-in after it leaves the connected server as it is.
    await mcp.signedIn();
    expect(calls.filter(([command]) => command === 'mcp_connect')).toHaveLength(1);
  });

  it('a waiting server switched off is dropped without a command', async () => {
    const calls: string[] = [];
    const invoke = async (command: string) => {
      calls.push(command);
      if (command === 'resolve_playwright_mcp_script_path') return '/res/mcp-servers/playwright-stealth/dist/index.js';
      throw new Error(`unexpected ${command}`);
    };
    const profiles = createStore(() => ({ profiles: [{}], activeProfileId: 'p1' as string | null }));
    const mcp = createMcpArea({ invoke, profiles, mcpArea: memoryArea(), toolsetArea: () => memoryArea(), fetch: async () => new Response('{}') });
    await mcp.signedIn();
    await mcp.client.disconnect('playwright');
    expect(mcp.client.getConnection('playwright')).toBeUndefined();
    await mcp.client.connectWaiting();
    expect(calls).toEqual(['resolve_playwright_mcp_script_path']);
  });

  it('connects a server once when two sign-ins come at once', async () => {
    let connects = 0;
    const invoke = async (command: string) => {
      if (command === 'resolve_playwright_mcp_script_path') return null;
      if (command === 'mcp_connect') {
        connects += 1;
        return { capabilities: {} };
      }
      if (command === 'mcp_list_tools') return [];
      if (command === 'mcp_is_connected') return true;
      throw new Error(`unexpected ${command}`);
    };
    const stored = { servers: [{ name: 'files', type: 'local', enabled: true, autoConnect: true, command: 'node', args: ['/s/files.js'] }], defaultTimeout: 30000 };
    const profiles = createStore(() => ({ profiles: [{}], activeProfileId: 'p1' as string | null }));
    const mcp = createMcpArea({
      invoke,
      profiles,
      mcpArea: memoryArea(JSON.stringify(stored)),
      toolsetArea: () => memoryArea(),
      fetch: async () => new Response('{}'),
    });
    const [first, second] = await Promise.all([mcp.signedIn(), mcp.signedIn()]);
    expect(connects).toBe(1);
    expect(first).toEqual([{ serverName: 'files', success: true }]);
    expect(second).toEqual([]);
  });
});
