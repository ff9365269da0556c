// The local MCP server settings (the "mcp" settings area) and their load-time migration.
import type { SettingsArea } from '../bridge/settings';
import { parseStored } from '../bridge/settings';

// The script's place relative to an installation. Earlier versions stored it as the server's
// argument when no copy was found, and node then ran it from whatever folder the app was started
// in: an entry still holding it is the server not installed, never connected.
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

function playwrightServer(scriptPath: string): McpServerSettings {
  return { name: 'playwright', type: 'local', enabled: true, autoConnect: true, command: 'node', args: [scriptPath], env: {} };
}

// The browser-automation server is offered only when the backend found its script.
export function defaultMcpSettings(scriptPath: string | null): McpSettings {
  return { servers: scriptPath === null ? [] : [playwrightServer(scriptPath)], defaultTimeout: 30000 };
}

// The backend's answer, or null when it found no script (blank, or the bare relative path).
export function foundScriptPath(resolved: string | null | undefined): string | null {
  if (typeof resolved !== 'string' || resolved.trim() === '' || resolved === kDefaultPlaywrightScript) return null;
  return resolved;
}

// The stored "playwright" entry of a version that found no script: not installed.
export function isUninstalledPlaywright(server: McpServerSettings): boolean {
  return (
    server.name === 'playwright' &&
    server.type === 'local' &&
    server.command === 'node' &&
    server.args?.[0] === kDefaultPlaywrightScript
  );
}

// The "playwright" entry running the script the application ships, wherever it was found then.
function isShippedPlaywright(server: McpServerSettings): boolean {
  const script = server.args?.[0] ?? '';
  return (
    server.name === 'playwright' &&
    server.type === 'local' &&
    server.command === 'node' &&
    (script === kDefaultPlaywrightScript || script.endsWith(`/${kDefaultPlaywrightScript}`))
  );
}

// The browser-automation server starts a browser-driving process of some size, and most sessions
// never drive a browser: it connects when a turn first needs its tools, not at sign-in.
export function connectsOnFirstUse(server: McpServerSettings): boolean {
  return isShippedPlaywright(server) && !isUninstalledPlaywright(server);
}

// The stored settings brought up to date; `changed` says whether they must be saved again.
export function migrateMcpSettings(
  stored: McpSettings,
  scriptPath: string | null,
): { settings: McpSettings; changed: boolean } {
  let changed = false;
  let servers = stored.servers.map((server) => {
    // The shipped script stored at another place (an earlier build, since moved) is the found one
    // now, or, with none found, the server not installed.
    const shipped = isShippedPlaywright(server) && server.args?.[0] !== scriptPath;
    if (!shipped) return server;
    const replacement = scriptPath ?? kDefaultPlaywrightScript;
    if (server.args?.[0] === replacement) return server;
    changed = true;
    return { ...server, args: [replacement, ...(server.args ?? []).slice(1)] };
  });
  if (scriptPath !== null && !servers.some((server) => server.name === 'playwright')) {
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
  let scriptPath: string | null = null;
  try {
    scriptPath = foundScriptPath(await resolveScriptPath());
  } catch {
    // As if no script was found.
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

// Never the browser-automation server while it is not installed.
export function getAutoConnectMcpServers(settings: McpSettings): McpServerSettings[] {
  return settings.servers.filter((server) => server.enabled && server.autoConnect && !isUninstalledPlaywright(server));
}

export interface NewServerForm {
  name: string;
  command: string;
  // One argument a line, so an argument with blanks in it stays whole.
  args: string;
}

// The local server a filled-in add form describes, or why it cannot be added. It starts enabled
// and connecting by itself; no environment is asked for (keys typed here would sit in plain
// settings).
export function serverFromForm(
  form: NewServerForm,
  existing: readonly McpServerSettings[],
): { server: McpServerSettings } | { error: string } {
  const name = form.name.trim();
  const command = form.command.trim();
  if (name === '') return { error: 'Enter a name for the server.' };
  // Names differ by more than case, as a screen reader or a quick reading sees them.
  if (existing.some((server) => server.name.toLowerCase() === name.toLowerCase()))
    return { error: `A server named "${name}" already exists.` };
  if (command === '') return { error: 'Enter the command that starts the server.' };
  const args = form.args
    .split('\n')
    .map((line) => line.replace(/\r$/, '').trim())
    .filter((line) => line !== '');
  return { server: { name, type: 'local', enabled: true, autoConnect: true, command, args } };
}
