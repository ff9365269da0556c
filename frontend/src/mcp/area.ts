// The MCP and publisher area as the shell mounts it: the client store, the settings, toolsets of
// the active profile, the catalog, and the auto-connect that follows each sign-in.
import type { StoreApi } from 'zustand/vanilla';
import { apiFetch } from '../api/apiFetch';
import { kVendorApiBase } from '../api/apiBase';
import { profileSettingsArea, settingsArea, type SettingsArea } from '../bridge/settings';
import { initMcpAutoConnect, type AutoConnectResult } from './autoConnect';
import { createPublisherCatalog, type CatalogFetch, type PublisherCatalog } from './catalog';
import { createMcpClientStore, type McpClientStore, type McpInvoke } from './clientStore';
import { createMcpSettingsStore, type McpSettingsStore } from './settingsStore';
import { createToolsetStore, type ToolsetStore } from './toolsets';

export interface McpAreaDeps {
  invoke: McpInvoke;
  profiles: StoreApi<{ profiles: unknown[]; activeProfileId: string | null }>;
  mcpArea?: SettingsArea;
  toolsetArea?: (profileId: string) => SettingsArea;
  fetch?: CatalogFetch;
  apiBase?: string;
}

export interface McpArea {
  client: McpClientStore;
  settings: McpSettingsStore;
  toolsets: ToolsetStore;
  catalog: PublisherCatalog;
  start: () => Promise<void>;
  // After sign-in: the enabled local servers set to connect by themselves; the browser-automation
  // server is readied to connect on its first use.
  signedIn: () => Promise<AutoConnectResult[]>;
}

export function createMcpArea(deps: McpAreaDeps): McpArea {
  const activeProfileId = () => deps.profiles.getState().activeProfileId;
  const client = createMcpClientStore(deps.invoke);
  const resolveScriptPath = async () => {
    const answer = await deps.invoke('resolve_playwright_mcp_script_path');
    return typeof answer === 'string' ? answer : null;
  };
  const settings = createMcpSettingsStore(deps.mcpArea ?? settingsArea('mcp'), resolveScriptPath);
  const toolsets = createToolsetStore({
    areaFor:
      deps.toolsetArea ??
      ((profileId) =>
        profileSettingsArea('toolsets', { profileId, profileCount: () => deps.profiles.getState().profiles.length })),
    activeProfileId,
  });
  const catalog = createPublisherCatalog({
    fetch: deps.fetch ?? ((input, init) => apiFetch(input, init)),
    apiBase: deps.apiBase ?? kVendorApiBase,
    scopedProfileId: activeProfileId,
  });
  deps.profiles.subscribe((state, previous) => {
    if (state.activeProfileId !== previous.activeProfileId) void toolsets.profileChanged();
  });
  let loaded: Promise<unknown> | null = null;
  const load = () => (loaded ??= settings.loadMcpSettings().catch((error: unknown) => console.warn('[mcp] settings:', error)));
  let signingIn: Promise<unknown> = Promise.resolve();
  return {
    client,
    settings,
    toolsets,
    catalog,
    start: async () => {
      await Promise.all([load(), toolsets.loadToolsetSettings()]);
    },
    // One sign-in's connecting at a time: two at once would each start the same server, the second
    // displacing the first's process while requests to it are on the way.
    signedIn: () => {
      const run = signingIn.then(async () => {
        await load();
        const results = await initMcpAutoConnect(settings.mcpSettings(), client);
        for (const result of results) {
          if (!result.success) console.warn(`[mcp] auto-connect of ${result.serverName} failed:`, result.error);
        }
        return results;
      });
      signingIn = run.catch(() => undefined);
      return run;
    },
  };
}
