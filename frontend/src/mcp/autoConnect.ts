// Connecting the local servers set to auto-connect, after sign-in. The shipped browser-automation
// server is only readied then: it connects on its first use.
import type { McpServerSettings, McpSettings } from './settings';
import { connectsOnFirstUse, getAutoConnectMcpServers } from './settings';

// "waiting": readied at sign-in, connected by the first use that needs its tools.
export type ConnectionStatus = 'waiting' | 'connecting' | 'connected' | 'error';

export interface AutoConnectClient {
  status: (serverName: string) => ConnectionStatus | undefined;
  isConnected: (serverName: string) => Promise<boolean>;
  connect: (serverName: string, command: string, args: string[], env: Record<string, string> | null) => Promise<unknown>;
  connectOnFirstUse: (serverName: string, command: string, args: string[], env: Record<string, string> | null) => void;
}

export interface AutoConnectResult {
  serverName: string;
  success: boolean;
  // Readied to connect on its first use.
  waiting?: true;
  error?: string;
}

async function needsConnect(client: AutoConnectClient, server: McpServerSettings): Promise<boolean> {
  const status = client.status(server.name);
  if (status === 'connecting' || status === 'waiting') return false;
  if (status !== 'connected') return true;
  // A record the backend no longer knows (or cannot confirm) is connected again.
  try {
    return !(await client.isConnected(server.name));
  } catch {
    return true;
  }
}

export async function initMcpAutoConnect(settings: McpSettings, client: AutoConnectClient): Promise<AutoConnectResult[]> {
  const local = getAutoConnectMcpServers(settings).filter((server) => server.type === 'local');
  const checked = await Promise.all(local.map(async (server) => ((await needsConnect(client, server)) ? server : null)));
  const due = checked.filter((server): server is McpServerSettings => server !== null);
  return Promise.all(
    due.map(async (server): Promise<AutoConnectResult> => {
      if (connectsOnFirstUse(server)) {
        client.connectOnFirstUse(server.name, server.command ?? '', server.args ?? [], server.env ?? null);
        return { serverName: server.name, success: true, waiting: true };
      }
      try {
        await client.connect(server.name, server.command ?? '', server.args ?? [], server.env ?? null);
        return { serverName: server.name, success: true };
      } catch (error) {
        return { serverName: server.name, success: false, error: error instanceof Error ? error.message : String(error) };
      }
    }),
  );
}
