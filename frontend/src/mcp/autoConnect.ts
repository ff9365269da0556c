// Connecting the local servers set to auto-connect, after sign-in.
import type { McpServerSettings, McpSettings } from './settings';
import { getAutoConnectMcpServers } from './settings';

export type ConnectionStatus = 'connecting' | 'connected' | 'error';

export interface AutoConnectClient {
  status: (serverName: string) => ConnectionStatus | undefined;
  isConnected: (serverName: string) => Promise<boolean>;
  connect: (serverName: string, command: string, args: string[], env: Record<string, string> | null) => Promise<unknown>;
}

export interface AutoConnectResult {
  serverName: string;
  success: boolean;
  error?: string;
}

async function needsConnect(client: AutoConnectClient, server: McpServerSettings): Promise<boolean> {
  const status = client.status(server.name);
  if (status === 'connecting') return false;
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
      try {
        await client.connect(server.name, server.command ?? '', server.args ?? [], server.env ?? null);
        return { serverName: server.name, success: true };
      } catch (error) {
        return { serverName: server.name, success: false, error: error instanceof Error ? error.message : String(error) };
      }
    }),
  );
}
