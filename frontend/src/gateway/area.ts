// The gateway client as the shell mounts it: bound to the MCP client store's HTTP commands, the
// gate, the profile's hosted-MCP sign-in and desktop API key, and the page's bridged fetch; and the
// background start after each sign-in, ahead of the local servers' auto-connect.
import { getGatewayFetch, shouldProxyThroughBackend } from '../api/apiFetch';
import { kVendorApiBase } from '../api/apiBase';
import type { McpClientStore } from '../mcp/clientStore';
import { createGatewayClient, type GatewayClient, type GatewayClientDeps } from './gatewayClient';

export interface GatewayAreaDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  mcp: McpClientStore;
  activeProfileId: () => string | null;
  hostedMcpToken: (profileId: string) => Promise<string | null>;
  hostedMcpBase: string;
  report: GatewayClientDeps['report'];
  apiBase?: string;
  send?: (request: Request) => Promise<Response>;
  bridged?: (url: string) => boolean;
}

export interface GatewayArea extends GatewayClient {
  // Reset, then initialize again: after a new hosted-MCP sign-in or an ended one.
  reconnectGateway: (profileId: string) => Promise<void>;
}

const kAuthStore = 'auth.json';
const kApiKeySetting = 'tavro_api_key';

export function createGatewayArea(deps: GatewayAreaDeps): GatewayArea {
  const client = createGatewayClient({
    mcp: deps.mcp,
    authorize: (request) => deps.invoke('authorize_tool_operation', request),
    activeProfileId: deps.activeProfileId,
    hostedMcpToken: deps.hostedMcpToken,
    apiKey: async (profileId) => {
      const key = await deps.invoke('get_setting', { store: kAuthStore, key: kApiKeySetting, profileId });
      return typeof key === 'string' && key !== '' ? key : null;
    },
    endpoint: `${deps.hostedMcpBase.replace(/\/+$/, '')}/mcp`,
    direct: {
      apiBase: deps.apiBase ?? kVendorApiBase,
      send: deps.send ?? ((request) => getGatewayFetch()(request)),
      bridged: deps.bridged ?? ((url) => shouldProxyThroughBackend(url)),
    },
    report: deps.report,
  });
  return {
    ...client,
    reconnectGateway: async (profileId) => {
      await client.resetGateway(profileId);
      await client.initializeGateway(profileId);
    },
  };
}

// After sign-in: the gateway comes up in the background and then the local servers connect.
// Answers whether the gateway connected.
export async function startGatewayAfterSignIn(gateway: GatewayClient, autoConnect: () => Promise<unknown>): Promise<boolean> {
  let connected = false;
  try {
    console.debug('[Auth Store] Initializing MCP Gateway (background)...');
    await gateway.initializeGateway();
    connected = gateway.isGatewayConnected();
  } catch (error) {
    console.warn('[Auth Store] Failed to initialize MCP:', error);
  }
  await autoConnect().catch((error: unknown) => console.warn('[mcp] auto-connect failed:', error));
  return connected;
}
