import { describe, expect, it } from 'vitest';
import type { SettingsArea } from '../bridge/settings';
import { createMcpSettingsStore } from './settingsStore';

// A stored file whose writes land only when the test lets them.
function slowArea() {
  let stored: string | null = null;
  const pending: Array<() => void> = [];
  const area: SettingsArea = {
    read: async () => stored,
    write: (text) =>
      new Promise<void>((resolve) => {
        pending.push(() => {
          stored = text;
          resolve();
        });
      }),
  };
  const land = async () => {
    while (pending.length > 0) {
      pending.shift()!();
      await Promise.resolve();
    }
  };
  return { area, land };
}

describe('MCP settings store', () => {
  it('reads a change back after a reload that starts while its save is still on its way', async () => {
    const { area, land } = slowArea();
    const mcp = createMcpSettingsStore(area, async () => '/res/mcp-servers/playwright-stealth/dist/index.js');
    await mcp.loadMcpSettings();
    const name = mcp.mcpSettings().servers[0]!.name;
    const before = mcp.mcpSettings().servers[0]!.enabled;
    const toggled = mcp.toggleMcpServer(name);
    const reloaded = mcp.loadMcpSettings();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await land();
    await toggled;
    const settings = await reloaded;
    expect(settings.servers.find((server) => server.name === name)!.enabled).toBe(!before);
    expect(mcp.mcpSettings().servers.find((server) => server.name === name)!.enabled).toBe(!before);
  });
});
