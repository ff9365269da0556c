// The local MCP server settings (the "mcp" settings area) and their load-time migration.
import type { SettingsArea } from '../bridge/settings';
import { parseStored } from '../bridge/settings';

export const kDefaultPlaywrightScript = 'mcp-servers/playwright-stealth/dist/index.js';

export interface McpServerSettings {
  name: string;
  type: 'local' | 'builtin';
  enabled: boolean;
  autoConnect: boolean;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  description?: string;
}

export interface McpSettings {
  servers: McpServerSettings[];
  defaultTimeout: number;
}

// Built-in entries of earlier versions that no longer exist.
const kRetiredBuiltins = new Set(['Tavro MCP', 'TavroDB']);

export function defaultMcpSettings(scriptPath: string): McpSettings {
  return {
    servers: [
      {
        name: 'playwright',
        type: 'local',
        enabled: true,
        autoConnect: true,
        command: 'node',
        args: [scriptPath],
        env: {},
      },
    ],
    defaultTimeout: 30000,
  };
}

// The backend's answer when it is not blank, else the relative default.
export function scriptPathOrDefault(resolved: string | null | undefined): string {
  return resolved && resolved.trim() !== '' ? resolved : kDefaultPlaywrightScript;
}

// The stored settings brought up to date; `changed` says whether they must be saved again.
export function migrateMcpSettings(stored: McpSettings, scriptPath: string): { settings: McpSettings; changed: boolean } {
  let changed = false;
  let servers = stored.servers.map((server) => {
    if (
      server.name === 'playwright' &&
      server.type === 'local' &&
      server.command === 'node' &&
      server.args?.[0] === kDefaultPlaywrightScript &&
      scriptPath !== kDefaultPlaywrightScript
    ) {
      changed = true;
      return { ...server, args: [scriptPath, ...server.args.slice(1)] };
    }
    return server;
  });
  if (!servers.some((server) => server.name === 'playwright')) {
    servers = [...defaultMcpSettings(scriptPath).servers, ...servers];
    changed = true;
  }
  const kept = servers.filter((server) => !(server.type === 'builtin' && kRetiredBuiltins.has(server.name)));
  if (kept.length !== servers.length) changed = true;
  return { settings: { ...stored, servers: kept }, changed };
}

function isMcpSettings(value: unknown): value is McpSettings {
  return typeof value === 'object' && value !== null && Array.isArray((value as McpSettings).servers);
}

// A failed read leaves the defaults in place; a failed save of the migration is logged and the
// migrated settings are still used.
export async function loadMcpSettings(area: SettingsArea, resolveScriptPath: () => Promise<string | null>): Promise<McpSettings> {
  let scriptPath = kDefaultPlaywrightScript;
  try {
    scriptPath = scriptPathOrDefault(await resolveScriptPath());
  } catch {
    // The relative default stands in.
  }
  let text: string | null;
  try {
    text = await area.read();
  } catch {
    return defaultMcpSettings(scriptPath);
  }
  const stored = parseStored(text);
  if (!isMcpSettings(stored)) return defaultMcpSettings(scriptPath);
  const { settings, changed } = migrateMcpSettings(
    { servers: stored.servers, defaultTimeout: stored.defaultTimeout ?? 30000 },
    scriptPath,
  );
  if (changed) {
    try {
      await area.write(JSON.stringify(settings));
    } catch (error) {
      console.error('Failed to save MCP settings:', error);
    }
  }
  return settings;
}

export function getAutoConnectMcpServers(settings: McpSettings): McpServerSettings[] {
  return settings.servers.filter((server) => server.enabled && server.autoConnect);
}
