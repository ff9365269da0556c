// Settings → Connectors → "MCP Servers": the configured local servers, added, switched on and off
// or removed here.
import { useEffect, useState, type FormEvent } from 'react';
import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';
import { isUninstalledPlaywright, serverFromForm, type McpServerSettings, type NewServerForm } from './settings';
import type { McpSettingsStore } from './settingsStore';
import type { McpClientState, McpClientStore, McpConnection } from './clientStore';
import { Button } from '../frame/components/Button';
import { Field } from '../frame/components/Layout';
import { Icon } from '../frame/icons';
import './mcp.css';

export type Confirm = (text: string) => Promise<boolean>;

// The connections a newly added server joins at once while the user is signed in, as the servers
// set to auto-connect do at sign-in. Opening the section is a use of the servers waiting for
// their first: they connect, their rows showing it.
export interface McpConnector {
  client: Pick<McpClientStore, 'store' | 'connect' | 'connectWaiting' | 'disconnect' | 'isConnected'>;
  signedIn: () => boolean;
}

const kEmptyForm: NewServerForm = { name: '', command: '', args: '' };

function serverDetail(server: McpServerSettings): string {
  if (server.type === 'local') return `Command: ${[server.command ?? '', ...(server.args ?? [])].join(' ')}`;
  if (server.type === 'builtin') return server.description || 'Built-in server';
  return 'Unknown type';
}

function connectedText(tools: number): string {
  return `Connected · ${tools} ${tools === 1 ? 'tool' : 'tools'}`;
}

// A failed connection shows its error instead.
function statusText(connection: McpConnection | undefined): string | null {
  if (connection?.status === 'connected') return connectedText(connection.tools.length);
  if (connection?.status === 'connecting') return 'Connecting…';
  if (connection?.status === 'waiting') return 'Connects when first used';
  return null;
}

function report(what: string) {
  return (error: unknown) => console.warn(`[mcp] ${what} failed:`, error);
}

// A failure stays on the client's record, which the row shows.
async function connectServer(connector: McpConnector, server: McpServerSettings): Promise<void> {
  await connector.client
    .connect(server.name, server.command ?? '', server.args ?? [], server.env ?? null)
    .then(() => undefined, report('Connecting the server'));
}

// Without a client (a page outside the desktop) no row has a connection to show.
const kNoClient = createStore<McpClientState>()(() => ({ connections: {} }));

export function McpServersSection({
  settings,
  confirm,
  connector,
}: {
  settings: McpSettingsStore;
  confirm: Confirm;
  connector?: McpConnector;
}) {
  const servers = useStore(settings.store, (state) => state.servers);
  const loaded = useStore(settings.status, (state) => state.loaded);
  const connections = useStore(connector?.client.store ?? kNoClient, (state) => state.connections);
  // A server readied while the section is open (a sign-in finishing) connects too.
  const waiting = Object.values(connections).some((connection) => connection.status === 'waiting');
  useEffect(() => {
    if (waiting && connector?.signedIn() === true) void connector.client.connectWaiting();
  }, [waiting, connector]);
  const remove = async (name: string) => {
    if (!(await confirm(`Remove MCP server "${name}"?`))) return;
    await settings.removeMcpServer(name).catch(report('Removing the server'));
    if (connector === undefined) return;
    const { client } = connector;
    const known = client.store.getState().connections[name] !== undefined || (await client.isConnected(name).catch(() => false));
    if (known) await client.disconnect(name).catch(report('Disconnecting the server'));
  };
  // Off takes the server's tools out of the chat at once; On connects it (while signed in) as a
  // newly added server is, its row then showing the connect's progress or its error.
  const toggle = async (server: McpServerSettings) => {
    const turningOn = !server.enabled;
    try {
      await settings.toggleMcpServer(server.name);
    } catch (error) {
      report('Switching the server')(error);
      return;
    }
    if (connector === undefined) return;
    const { client } = connector;
    if (!turningOn) {
      if (client.store.getState().connections[server.name] !== undefined || (await client.isConnected(server.name).catch(() => false)))
        await client.disconnect(server.name).catch(report('Disconnecting the server'));
      return;
    }
    if (!connector.signedIn() || isUninstalledPlaywright(server)) return;
    await connectServer(connector, server);
    // Switched off while it connected: it ends disconnected.
    if (settings.store.getState().servers.find((entry) => entry.name === server.name)?.enabled !== true)
      await client.disconnect(server.name).catch(report('Disconnecting the server'));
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
                role="switch"
                aria-checked={server.enabled}
                aria-label={`${server.name} ${server.enabled ? 'On' : 'Off'}`}
                className={server.enabled ? 'mcp-toggle on' : 'mcp-toggle'}
                onClick={() => void toggle(server)}
              >
                {server.enabled ? 'On' : 'Off'}
              </button>
              <button
                type="button"
                className="mcp-remove"
                title={`Remove server ${server.name}`}
                aria-label={`Remove server ${server.name}`}
                onClick={() => void remove(server.name)}
              >
                <Icon name="close" />
              </button>
              {statusText(connections[server.name]) !== null ? (
                <span className="mcp-server-status" data-status={connections[server.name]?.status}>
                  {statusText(connections[server.name])}
                </span>
              ) : null}
              {connections[server.name]?.status === 'error' ? (
                <span className="mcp-server-error" role="status">
                  {connections[server.name]?.error ?? 'Could not connect'}
                </span>
              ) : null}
            </li>
          ))}
        </ul>
      )}
      {loaded ? <AddServerForm settings={settings} connector={connector} /> : null}
    </section>
  );
}

function AddServerForm({ settings, connector }: { settings: McpSettingsStore; connector: McpConnector | undefined }) {
  const [form, setForm] = useState<NewServerForm>(kEmptyForm);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = (key: keyof NewServerForm) => ({
    value: form[key],
    onChange: (event: { target: { value: string } }) => setForm((current) => ({ ...current, [key]: event.target.value })),
  });
  const add = async (event: FormEvent) => {
    event.preventDefault();
    const made = serverFromForm(form, settings.mcpSettings().servers);
    if ('error' in made) {
      setProblem(made.error);
      return;
    }
    setBusy(true);
    try {
      await settings.addMcpServer(made.server);
    } catch (error) {
      setProblem(`The server could not be saved: ${error instanceof Error ? error.message : String(error)}`);
      return;
    } finally {
      setBusy(false);
    }
    setProblem(null);
    setForm(kEmptyForm);
    const { server } = made;
    if (connector?.signedIn() === true) void connectServer(connector, server);
  };
  return (
    <form className="mcp-add-server" data-testid="mcp-add-server" aria-label="Add server" onSubmit={(event) => void add(event)}>
      <h4>Add server</h4>
      <Field label="Name">
        <input type="text" name="name" autoComplete="off" spellCheck={false} {...field('name')} />
      </Field>
      <Field label="Command" hint="The program that starts the server, such as node or npx.">
        <input type="text" name="command" autoComplete="off" spellCheck={false} {...field('command')} />
      </Field>
      <Field label="Arguments" hint="One per line, so a path with blanks stays one argument.">
        <textarea name="args" rows={3} spellCheck={false} {...field('args')} />
      </Field>
      {problem !== null ? (
        <p className="mcp-add-problem" role="alert">
          {problem}
        </p>
      ) : null}
      <Button type="submit" variant="primary" disabled={busy}>
        Add
      </Button>
    </form>
  );
}
