import { describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { memoryArea } from '../test/memoryArea';
import { createMcpArea } from './area';

describe('MCP area', () => {
  it('after sign-in connects the stored auto-connect servers with the resolved script path', async () => {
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
    expect(results).toEqual([{ serverName: 'playwright', success: true }]);
    expect(calls.find(([command]) => command === 'mcp_connect')?.[1]).toEqual({
      serverName: 'playwright',
      command: 'node',
      args: ['/res/mcp-servers/playwright-stealth/dist/index.js'],
      env: {},
    });
    expect(mcp.client.getAllTools()).toEqual([{ serverName: 'playwright', tool: { name: 'browse' } }]);
  });

  it('connects a server once when two sign-ins come at once', async () => {
    let connects = 0;
    const invoke = async (command: string) => {
      if (command === 'resolve_playwright_mcp_script_path') return '/res/mcp-servers/playwright-stealth/dist/index.js';
      if (command === 'mcp_connect') {
        connects += 1;
        return { capabilities: {} };
      }
      if (command === 'mcp_list_tools') return [];
      if (command === 'mcp_is_connected') return true;
      throw new Error(`unexpected ${command}`);
    };
    const profiles = createStore(() => ({ profiles: [{}], activeProfileId: 'p1' as string | null }));
    const mcp = createMcpArea({ invoke, profiles, mcpArea: memoryArea(), toolsetArea: () => memoryArea(), fetch: async () => new Response('{}') });
    const [first, second] = await Promise.all([mcp.signedIn(), mcp.signedIn()]);
    expect(connects).toBe(1);
    expect(first).toEqual([{ serverName: 'playwright', success: true }]);
    expect(second).toEqual([]);
  });
});
