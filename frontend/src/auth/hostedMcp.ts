// The profile's second sign-in: OAuth with dynamic registration and PKCE against the hosted MCP
// service, through the backend's browser flow. The backend refreshes these tokens too, with no
// lock shared with the page, so a rejected refresh only clears what is still the token it used.
import { isNotAvailableYet, type EventCallback, type UnlistenFn } from '../bridge/invoke';

// Hands the profile's new hosted-MCP bearer to the credential broker's routes.
const kLeaseRefreshCommand = 'credential_lease_refresh_mcp_oauth';

export const kHostedMcpStore = 'mcp-oauth.json';
export const kHostedMcpClientName = 'Tavro Desktop';
export const kHostedMcpScope = 'api';
export const kRefreshMarginMs = 60_000;
export const kHostedMcpTexts = {
  cancelled: 'Sign-in was cancelled.',
  stateMismatch: 'State mismatch - possible CSRF attack',
} as const;

const kAccessKey = 'mcp_access_token';
const kRefreshKey = 'mcp_refresh_token';
const expiryKey = (profileId: string) => `mcp_token_expiry:${profileId}`;
const clientKey = (profileId: string) => `mcp_client_id:${profileId}`;

export interface TokenResponse {
  access_token: string;
  expires_in?: number;
  refresh_token?: string;
}

export interface HostedMcpDeps {
  baseUrl: string;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  readSetting: (key: string, profileId: string) => Promise<string | null>;
  writeSetting: (key: string, value: string, profileId: string) => Promise<void>;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  randomBytes?: (bytes: Uint8Array<ArrayBuffer>) => Uint8Array<ArrayBuffer>;
  sha256?: (data: Uint8Array<ArrayBuffer>) => Promise<ArrayBuffer>;
  now?: () => number;
  reconnectGateway?: (profileId: string) => Promise<void>;
  listen?: (event: string, callback: EventCallback) => Promise<UnlistenFn>;
}

export const kEndedSignInEvent = 'mcp-oauth://ended';

const kHexAlphabet = '0123456789abcdef';

// Characters drawn uniformly from the alphabet: bytes at or beyond the largest multiple of its
// length are thrown away, since a plain modulo would favour the first characters.
export function randomText(
  length: number,
  alphabet: string,
  fill: (bytes: Uint8Array<ArrayBuffer>) => Uint8Array<ArrayBuffer>,
): string {
  const limit = 256 - (256 % alphabet.length);
  let text = '';
  while (text.length < length) {
    for (const byte of fill(new Uint8Array(length * 2))) {
      if (byte >= limit) continue;
      text += alphabet[byte % alphabet.length];
      if (text.length === length) break;
    }
  }
  return text;
}

export function base64Url(bytes: ArrayBuffer): string {
  let binary = '';
  for (const byte of new Uint8Array(bytes)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function formBody(fields: Record<string, string>): string {
  return Object.entries(fields)
    .map(([name, value]) => `${encodeURIComponent(name)}=${encodeURIComponent(value)}`)
    .join('&');
}

function isDefinitiveRejection(status: number, text: string): boolean {
  if (status === 401) return true;
  if (status !== 400) return false;
  try {
    return (JSON.parse(text) as { error?: unknown }).error === 'invalid_grant';
  } catch {
    return false;
  }
}

export function createHostedMcpSignIn(deps: HostedMcpDeps) {
  const now = deps.now ?? Date.now;
  const fill = deps.randomBytes ?? ((bytes: Uint8Array<ArrayBuffer>) => crypto.getRandomValues(bytes));
  const sha256 = deps.sha256 ?? ((data: Uint8Array<ArrayBuffer>) => crypto.subtle.digest('SHA-256', data));
  const pending = new Map<string, { port: number; cancelled: boolean }>();
  const endedWatchers = new Set<(profileId: string) => void>();
  let watchingEnded = false;
  const clientIds = new Map<string, string>();
  const url = (path: string) => `${deps.baseUrl.replace(/\/+$/, '')}${path}`;
  const read = async (key: string, profileId: string) => {
    const value = await deps.readSetting(key, profileId);
    return value === null || value === '' ? null : value;
  };

  const saveTokens = async (profileId: string, tokens: TokenResponse) => {
    await deps.writeSetting(kAccessKey, tokens.access_token, profileId);
    await deps.writeSetting(expiryKey(profileId), String(now() + (tokens.expires_in ?? 0) * 1000), profileId);
    if (tokens.refresh_token) await deps.writeSetting(kRefreshKey, tokens.refresh_token, profileId);
  };

  const clearTokens = async (profileId: string) => {
    try {
      await deps.writeSetting(kAccessKey, '', profileId);
      await deps.writeSetting(kRefreshKey, '', profileId);
      await deps.writeSetting(expiryKey(profileId), '', profileId);
    } catch (error) {
      console.warn('[MCP OAuth] Failed to clear tokens:', error);
    }
  };

  const refresh = async (profileId: string): Promise<TokenResponse | null> => {
    const refreshToken = await read(kRefreshKey, profileId);
    const clientId = clientIds.get(profileId) ?? (await read(clientKey(profileId), profileId));
    if (refreshToken === null || clientId === null) return null;
    let response: Response;
    try {
      response = await deps.fetch(url('/token'), {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: formBody({ grant_type: 'refresh_token', client_id: clientId, refresh_token: refreshToken }),
      });
    } catch {
      console.warn('[MCP OAuth] Token refresh unreachable; keeping sign-in');
      return null;
    }
    const text = await response.text().catch(() => '');
    if (!response.ok) {
      if (!isDefinitiveRejection(response.status, text)) {
        console.warn(`[MCP OAuth] Token refresh failed transiently (${response.status}); keeping sign-in`);
        return null;
      }
      console.warn(`[MCP OAuth] Refresh token rejected (${response.status}); sign-in required`);
      // The backend may have rotated the token while ours was in flight; its new sign-in stays.
      if ((await read(kRefreshKey, profileId)) === refreshToken) await clearTokens(profileId);
      return null;
    }
    let tokens: TokenResponse;
    try {
      tokens = JSON.parse(text) as TokenResponse;
      if (typeof tokens.access_token !== 'string') throw new Error('no access_token');
    } catch {
      console.warn('[MCP OAuth] Token refresh reply unreadable; keeping sign-in');
      return null;
    }
    await saveTokens(profileId, tokens);
    return tokens;
  };

  const api = {
    async runHostedMcpAuthorization(profileId: string): Promise<TokenResponse> {
      const port = Number(await deps.invoke('get_oauth_callback_port'));
      const redirectUri = `http://127.0.0.1:${port}/oauth/callback`;
      const flow = { port, cancelled: false };
      pending.set(profileId, flow);
      try {
        const registration = await deps.fetch(url('/register'), {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({
            client_name: kHostedMcpClientName,
            redirect_uris: [redirectUri],
            response_types: ['code'],
            grant_types: ['authorization_code', 'refresh_token'],
            scope: kHostedMcpScope,
            token_endpoint_auth_method: 'none',
          }),
        });
        const registrationText = await registration.text().catch(() => '');
        if (!registration.ok) throw new Error(`Client registration failed: ${registration.status} ${registrationText}`);
        if (flow.cancelled) throw new Error(kHostedMcpTexts.cancelled);
        const clientId = String((JSON.parse(registrationText) as { client_id?: unknown }).client_id ?? '');

        const verifier = randomText(64, kHexAlphabet, fill);
        const challenge = base64Url(await sha256(new TextEncoder().encode(verifier)));
        const state = randomText(32, kHexAlphabet, fill);
        const nonce = randomText(32, kHexAlphabet, fill);
        const query = new URLSearchParams([
          ['response_type', 'code'],
          ['client_id', clientId],
          ['redirect_uri', redirectUri],
          ['scope', kHostedMcpScope],
          ['state', state],
          ['nonce', nonce],
          ['code_challenge', challenge],
          ['code_challenge_method', 'S256'],
        ]);
        let answer: { code?: unknown; state?: unknown };
        try {
          answer = (await deps.invoke('start_oauth_browser_flow', { authUrl: `${url('/authorize')}?${query}` })) as typeof answer;
        } catch (error) {
          if (flow.cancelled) throw new Error(kHostedMcpTexts.cancelled);
          throw error instanceof Error ? error : new Error(String(error));
        }
        if (answer?.state !== state) throw new Error(kHostedMcpTexts.stateMismatch);

        const exchange = await deps.fetch(url('/token'), {
          method: 'POST',
          headers: { 'content-type': 'application/x-www-form-urlencoded' },
          body: formBody({
            grant_type: 'authorization_code',
            client_id: clientId,
            code: String(answer.code ?? ''),
            redirect_uri: redirectUri,
            code_verifier: verifier,
          }),
        });
        const exchangeText = await exchange.text().catch(() => '');
        if (!exchange.ok) throw new Error(`Token exchange failed: ${exchange.status} ${exchangeText}`);
        const tokens = JSON.parse(exchangeText) as TokenResponse;
        clientIds.set(profileId, clientId);
        await deps.writeSetting(clientKey(profileId), clientId, profileId);
        await saveTokens(profileId, tokens);
        return tokens;
      } finally {
        if (pending.get(profileId) === flow) pending.delete(profileId);
      }
    },

    async cancelHostedMcpAuthorization(profileId: string): Promise<void> {
      const flow = pending.get(profileId);
      if (flow === undefined) return;
      flow.cancelled = true;
      await deps
        .invoke('cancel_oauth_browser_flow', { port: flow.port })
        .catch((error: unknown) => console.warn('[MCP OAuth] Failed to cancel browser flow:', error));
    },

    async currentHostedMcpAccessToken(profileId: string): Promise<string | null> {
      const token = await read(kAccessKey, profileId);
      if (token === null) return null;
      const expiry = Number(await read(expiryKey(profileId), profileId));
      if (Number.isFinite(expiry) && expiry > 0 && now() >= expiry - kRefreshMarginMs) {
        return (await refresh(profileId))?.access_token ?? null;
      }
      return token;
    },

    async hasHostedMcpSignIn(profileId: string): Promise<boolean> {
      return (await api.currentHostedMcpAccessToken(profileId)) !== null;
    },

    async signInToHostedMcp(profileId: string): Promise<void> {
      await api.runHostedMcpAuthorization(profileId);
      try {
        await deps.invoke(kLeaseRefreshCommand, { profileId });
      } catch (error) {
        // The tokens are saved; until the lease subsystem is built there are no broker routes
        // to hand them to, and a failure here would send the user to register another client.
        if (!isNotAvailableYet(error, kLeaseRefreshCommand)) throw error;
        console.info('[MCP OAuth] Credential leases are not available yet; skipped refreshing their hosted MCP bearer');
      }
      await deps.reconnectGateway?.(profileId).catch(() => {});
    },

    // The backend ends a sign-in on its own when its refresh is rejected for good. One backend
    // subscription serves every watcher; a failed one is tried again by the next watcher.
    watchEndedHostedMcpSignIns(callback: (profileId: string) => void): () => void {
      endedWatchers.add(callback);
      if (!watchingEnded && deps.listen !== undefined) {
        watchingEnded = true;
        deps
          .listen(kEndedSignInEvent, (event) => {
            const payload = event.payload as { profileId?: unknown } | null;
            const profileId = typeof payload?.profileId === 'string' ? payload.profileId : null;
            if (profileId === null) return;
            void deps.reconnectGateway?.(profileId).catch(() => {});
            for (const watcher of [...endedWatchers]) watcher(profileId);
          })
          .catch((error: unknown) => {
            watchingEnded = false;
            console.warn('[MCP OAuth] Could not watch for ended sign-ins', error);
          });
      }
      return () => {
        endedWatchers.delete(callback);
      };
    },

    async forgetHostedMcpSignIn(profileId: string): Promise<void> {
      await clearTokens(profileId);
      await deps
        .invoke(kLeaseRefreshCommand, { profileId })
        .catch(() => console.warn('[MCP OAuth] Broker routes kept a stale bearer after sign-out'));
    },
  };
  return api;
}

export type HostedMcpSignIn = ReturnType<typeof createHostedMcpSignIn>;
