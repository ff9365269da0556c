// Settings → Connectors → "MCP Servers": the configured local servers, switched on and off or
// removed here.
import { useStore } from 'zustand';
import { isUninstalledPlaywright, type McpServerSettings } from './settings';
import type { McpSettingsStore } from './settingsStore';
import { Icon } from '../frame/icons';
import './mcp.css';

export type Confirm = (text: string) => Promise<boolean>;

function serverDetail(server: McpServerSettings): string {
  if (server.type === 'local') return `Command: ${[server.command ?? '', ...(server.args ?? [])].join(' ')}`;
  if (server.type === 'builtin') return server.description || 'Built-in server';
  return 'Unknown type';
}

function report(what: string) {
  return (error: unknown) => console.warn(`[mcp] ${what} failed:`, error);
}

export function McpServersSection({ settings, confirm }: { settings: McpSettingsStore; confirm: Confirm }) {
  const servers = useStore(settings.store, (state) => state.servers);
  const loaded = useStore(settings.status, (state) => state.loaded);
  const remove = async (name: string) => {
    if (!(await confirm(`Remove MCP server "${name}"?`))) return;
    await settings.removeMcpServer(name).catch(report('Removing the server'));
  };
  return (
    <section className="settings-section mcp-servers" data-testid="mcp-servers">
      <h3>MCP Servers</h3>
      <p className="settings-hint">Local protocol servers available to agents in this profile.</p>
      {!loaded ? (
        <p className="settings-empty">Loading MCP servers…</p>
      ) : servers.length === 0 ? (
        <p className="settings-empty">No local MCP servers configured</p>
      ) : (
        <ul className="mcp-server-list">
          {servers.map((server) => (
            <li key={server.name} className="mcp-server-row" data-server={server.name}>
              <span className="mcp-server-name">{server.name}</span>
              <span className="mcp-server-detail">{serverDetail(server)}</span>
              {isUninstalledPlaywright(server) ? (
                <span className="mcp-server-state" title="Its script is not where the application ships it">
                  Not installed
                </span>
              ) : null}
              <button
                type="button"
                className={server.enabled ? 'mcp-toggle on' : 'mcp-toggle'}
                onClick={() => void settings.toggleMcpServer(server.name).catch(report('Switching the server'))}
              >
                {server.enabled ? 'On' : 'Off'}
              </button>
              <button type="button" className="mcp-remove" title="Remove server" aria-label="Remove server" onClick={() => void remove(server.name)}>
                <Icon name="close" />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
