// The MCP settings as the screens change them: loaded once, every change saved at once.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { SettingsArea } from '../bridge/settings';
import { defaultMcpSettings, getAutoConnectMcpServers, loadMcpSettings } from './settings';
import type { McpServerSettings, McpSettings } from './settings';

export interface McpSettingsStore {
  store: StoreApi<McpSettings>;
  // Whether the stored settings have been read: until then the store holds the defaults, which a
  // screen must not show (or let the user change) as if they were the user's.
  status: StoreApi<{ loaded: boolean }>;
  loadMcpSettings: () => Promise<McpSettings>;
  mcpSettings: () => McpSettings;
  updateMcpSettings: (change: (settings: McpSettings) => McpSettings) => Promise<void>;
  addMcpServer: (server: McpServerSettings) => Promise<void>;
  removeMcpServer: (name: string) => Promise<void>;
  updateMcpServer: (name: string, fields: Partial<McpServerSettings>) => Promise<void>;
  toggleMcpServer: (name: string) => Promise<void>;
  getEnabledMcpServers: () => McpServerSettings[];
  getAutoConnectMcpServers: () => McpServerSettings[];
  setMcpDefaultTimeout: (milliseconds: number) => Promise<void>;
}

export function createMcpSettingsStore(area: SettingsArea, resolveScriptPath: () => Promise<string | null>): McpSettingsStore {
  const store = createStore<McpSettings>()(() => defaultMcpSettings(null));
  const status = createStore<{ loaded: boolean }>()(() => ({ loaded: false }));
  const servers = (change: (list: McpServerSettings[]) => McpServerSettings[]) => (settings: McpSettings) => ({
    ...settings,
    servers: change(settings.servers),
  });
  // Saves go out one after another, and a load waits for them: a load that read the file while a
  // save was still on its way would show (and later write back) the state before the change.
  let saving: Promise<unknown> = Promise.resolve();
  const mcp: McpSettingsStore = {
    store,
    status,
    loadMcpSettings: async () => {
      await saving;
      try {
        const settings = await loadMcpSettings(area, resolveScriptPath);
        store.setState(settings, true);
        return settings;
      } finally {
        status.setState({ loaded: true });
      }
    },
    mcpSettings: () => store.getState(),
    // The change shows at once; a failed save is logged and reaches the caller.
    updateMcpSettings: async (change) => {
      const next = change(store.getState());
      store.setState(next, true);
      const write = saving.then(() => area.write(JSON.stringify(next)));
      saving = write.catch(() => undefined);
      try {
        await write;
      } catch (error) {
        console.error('Failed to save MCP settings:', error);
        throw error;
      }
    },
    addMcpServer: (server) => mcp.updateMcpSettings(servers((list) => [...list, server])),
    removeMcpServer: (name) => mcp.updateMcpSettings(servers((list) => list.filter((server) => server.name !== name))),
    updateMcpServer: (name, fields) =>
      mcp.updateMcpSettings(servers((list) => list.map((server) => (server.name === name ? { ...server, ...fields } : server)))),
    toggleMcpServer: (name) =>
      mcp.updateMcpSettings(
        servers((list) => list.map((server) => (server.name === name ? { ...server, enabled: !server.enabled } : server))),
      ),
    getEnabledMcpServers: () => store.getState().servers.filter((server) => server.enabled),
    getAutoConnectMcpServers: () => getAutoConnectMcpServers(store.getState()),
    setMcpDefaultTimeout: (milliseconds) => mcp.updateMcpSettings((settings) => ({ ...settings, defaultTimeout: milliseconds })),
  };
  return mcp;
}
