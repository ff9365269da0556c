import { describe, expect, it, vi } from 'vitest';
import { createHostedMcpSignIn, formBody, kHostedMcpTexts, randomText } from './hostedMcp';

const kBase = 'http://127.0.0.1:9/mcp';
const kNow = 1_000_000_000;

// The hosted MCP service and the profile's stored settings, as far as the page sees them.
function world() {
  const settings = new Map<string, string>();
  const requests: { path: string; body: string }[] = [];
  const state = {
    token: async (_body: URLSearchParams): Promise<Response> =>
      Response.json({ access_token: 'fresh', expires_in: 3600, refresh_token: 'r2' }),
    register: async (): Promise<Response> => Response.json({ client_id: 'client-1' }),
    leaseRefresh: async (): Promise<unknown> => null,
    browser: async (args: Record<string, unknown>): Promise<unknown> => {
      const sent = new URL(String(args.authUrl)).searchParams.get('state');
      return { code: 'c+d&e=f', state: sent };
    },
  };
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    if (command === 'get_oauth_callback_port') return 4321;
    if (command === 'start_oauth_browser_flow') return state.browser(args);
    if (command === 'credential_lease_refresh_mcp_oauth') return state.leaseRefresh();
    return null;
  });
  const reconnectGateway = vi.fn(async () => {});
  const mcp = createHostedMcpSignIn({
    baseUrl: kBase,
    invoke,
    readSetting: async (key) => settings.get(key) ?? null,
    writeSetting: async (key, value) => void settings.set(key, value),
    fetch: async (url, init) => {
      const path = url.slice(kBase.length);
      requests.push({ path, body: String(init.body ?? '') });
      if (path === '/register') return state.register();
      return state.token(new URLSearchParams(String(init.body)));
    },
    now: () => kNow,
    reconnectGateway,
  });
  const signedIn = (expiresInMs: number) => {
    settings.set('mcp_access_token', 'stored');
    settings.set('mcp_refresh_token', 'r1');
    settings.set('mcp_token_expiry:p1', String(kNow + expiresInMs));
    settings.set('mcp_client_id:p1', 'client-1');
  };
  return { mcp, settings, requests, state, invoke, signedIn, reconnectGateway };
}

describe('the hosted MCP access token', () => {
  it.each([
    { name: '30 s before expiry is refreshed', expiresInMs: 30_000, answer: 'fresh' },
    { name: '2 minutes before expiry is used as stored', expiresInMs: 120_000, answer: 'stored' },
  ])('$name', async ({ expiresInMs, answer }) => {
    const { mcp, signedIn } = world();
    signedIn(expiresInMs);
    expect(await mcp.currentHostedMcpAccessToken('p1')).toBe(answer);
  });

  it.each([
    { name: '400 invalid_grant clears the sign-in', reply: () => Response.json({ error: 'invalid_grant' }, { status: 400 }), kept: false },
    { name: '401 clears the sign-in', reply: () => new Response('', { status: 401 }), kept: false },
    { name: '400 for another reason keeps it', reply: () => Response.json({ error: 'invalid_request' }, { status: 400 }), kept: true },
    { name: '503 keeps it', reply: () => new Response('busy', { status: 503 }), kept: true },
  ])('a refresh answered $name', async ({ reply, kept }) => {
    const { mcp, settings, state, signedIn } = world();
    signedIn(0);
    state.token = async () => reply();
    expect(await mcp.currentHostedMcpAccessToken('p1')).toBeNull();
    expect(settings.get('mcp_access_token')).toBe(kept ? 'stored' : '');
    expect(settings.get('mcp_client_id:p1')).toBe('client-1');
  });

  it('clears nothing when the backend rotated the refresh token during a rejected refresh', async () => {
    const { mcp, settings, state, signedIn } = world();
    signedIn(0);
    state.token = async () => {
      settings.set('mcp_refresh_token', 'rotated-by-backend');
      settings.set('mcp_access_token', 'backend-access');
      return new Response('', { status: 401 });
    };
    await mcp.currentHostedMcpAccessToken('p1');
    expect(settings.get('mcp_refresh_token')).toBe('rotated-by-backend');
    expect(settings.get('mcp_access_token')).toBe('backend-access');
  });
});

describe('the hosted MCP authorization', () => {
  it('exchanges the code with the verifier whose challenge was sent, percent-encoded', async () => {
    const { mcp, settings, requests, invoke } = world();
    await mcp.signInToHostedMcp('p1');
    const authUrl = new URL(String(invoke.mock.calls.find(([c]) => c === 'start_oauth_browser_flow')?.[1]?.authUrl));
    const exchange = requests.find((r) => r.path === '/token');
    const form = new URLSearchParams(exchange?.body);
    expect(form.get('code')).toBe('c+d&e=f');
    expect(exchange?.body).toContain('code=c%2Bd%26e%3Df');
    const verifier = form.get('code_verifier') ?? '';
    expect(verifier).toMatch(/^[0-9a-f]{64}$/);
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
    const challenge = btoa(String.fromCharCode(...new Uint8Array(digest))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    expect(authUrl.searchParams.get('code_challenge')).toBe(challenge);
    expect(authUrl.searchParams.get('redirect_uri')).toBe('http://127.0.0.1:4321/oauth/callback');
    expect(settings.get('mcp_access_token')).toBe('fresh');
    expect(settings.get('mcp_token_expiry:p1')).toBe(String(kNow + 3_600_000));
    expect(invoke).toHaveBeenCalledWith('credential_lease_refresh_mcp_oauth', { profileId: 'p1' });
  });

  it('reports a sign-in whose tokens are saved as a success while the lease refresh is not built', async () => {
    const { mcp, settings, state, reconnectGateway } = world();
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    // The backend's own answer for a command whose handler is not built.
    state.leaseRefresh = async () => {
      throw 'command `credential_lease_refresh_mcp_oauth` is not available yet';
    };
    await expect(mcp.signInToHostedMcp('p1')).resolves.toBeUndefined();
    expect(settings.get('mcp_access_token')).toBe('fresh');
    expect(reconnectGateway).toHaveBeenCalledWith('p1');
    expect(info).toHaveBeenCalledWith(expect.stringContaining('[MCP OAuth]'));
    info.mockRestore();
  });

  it('still fails the sign-in when the lease refresh itself fails', async () => {
    const { mcp, state, reconnectGateway } = world();
    state.leaseRefresh = async () => {
      throw 'Credential broker is not running';
    };
    await expect(mcp.signInToHostedMcp('p1')).rejects.toBe('Credential broker is not running');
    expect(reconnectGateway).not.toHaveBeenCalled();
  });

  it('refuses a callback with a foreign state and stores nothing', async () => {
    const { mcp, settings, state } = world();
    state.browser = async () => ({ code: 'x', state: 'someone-else' });
    await expect(mcp.runHostedMcpAuthorization('p1')).rejects.toThrow(kHostedMcpTexts.stateMismatch);
    expect(settings.size).toBe(0);
  });

  it('ends with the cancellation once the registration answers, never opening the browser', async () => {
    const { mcp, state, invoke } = world();
    let answerRegistration!: () => void;
    state.register = () => new Promise((done) => (answerRegistration = () => done(Response.json({ client_id: 'c' }))));
    const running = mcp.runHostedMcpAuthorization('p1');
    await vi.waitFor(() => expect(answerRegistration).toBeDefined());
    await mcp.cancelHostedMcpAuthorization('p1');
    answerRegistration();
    await expect(running).rejects.toThrow(kHostedMcpTexts.cancelled);
    expect(invoke).toHaveBeenCalledWith('cancel_oauth_browser_flow', { port: 4321 });
    expect(invoke.mock.calls.some(([command]) => command === 'start_oauth_browser_flow')).toBe(false);
  });
});

describe('the random texts', () => {
  it('throws away bytes that a modulo would skew', () => {
    // 255 is past the largest multiple of 3 below 256, so it must never map to a character.
    const bytes = [255, 0, 255, 1, 2, 254];
    const text = randomText(4, 'abc', (buffer) => buffer.map((_, i) => bytes[i] ?? 0));
    expect(text).toBe('abcc');
  });

  it('percent-encodes every form field', () => {
    expect(formBody({ 'a b': 'x+y/z=&' })).toBe('a%20b=x%2By%2Fz%3D%26');
  });
});

describe('watching ended hosted MCP sign-ins', () => {
  function watched(listenResults: ('ok' | 'fail')[]) {
    const handlers: ((event: { event: string; id: number; payload: unknown }) => void)[] = [];
    const listen = vi.fn(async (_event: string, callback: (event: { event: string; id: number; payload: unknown }) => void) => {
      if (listenResults.shift() === 'fail') throw new Error('bridge down');
      handlers.push(callback);
      return () => {};
    });
    const reconnectGateway = vi.fn(async () => {});
    const mcp = createHostedMcpSignIn({
      baseUrl: kBase,
      invoke: async () => null,
      readSetting: async () => null,
      writeSetting: async () => {},
      fetch: async () => new Response(''),
      listen,
      reconnectGateway,
    });
    const end = (payload: unknown) => {
      for (const handler of handlers) handler({ event: 'mcp-oauth://ended', id: 1, payload });
    };
    return { mcp, listen, reconnectGateway, end };
  }
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('subscribes once, reconnects the profile and tells every watcher', async () => {
    const { mcp, listen, reconnectGateway, end } = watched(['ok']);
    const first = vi.fn();
    const second = vi.fn();
    mcp.watchEndedHostedMcpSignIns(first);
    const stop = mcp.watchEndedHostedMcpSignIns(second);
    await flush();
    expect(listen).toHaveBeenCalledTimes(1);
    expect(listen.mock.calls[0]![0]).toBe('mcp-oauth://ended');

    end({ profileId: 'p1' });
    expect(reconnectGateway).toHaveBeenCalledWith('p1');
    expect(first).toHaveBeenCalledWith('p1');
    expect(second).toHaveBeenCalledWith('p1');

    stop();
    end({ profileId: 'p2' });
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).toHaveBeenLastCalledWith('p2');
  });

  it('ignores an event without a profile id', async () => {
    const { mcp, reconnectGateway, end } = watched(['ok']);
    const watcher = vi.fn();
    mcp.watchEndedHostedMcpSignIns(watcher);
    await flush();
    end({});
    expect(watcher).not.toHaveBeenCalled();
    expect(reconnectGateway).not.toHaveBeenCalled();
  });

  it('lets the next watcher try again after a failed subscription', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { mcp, listen, end } = watched(['fail', 'ok']);
    const early = vi.fn();
    mcp.watchEndedHostedMcpSignIns(early);
    await flush();
    expect(warn).toHaveBeenCalledWith('[MCP OAuth] Could not watch for ended sign-ins', expect.any(Error));

    mcp.watchEndedHostedMcpSignIns(vi.fn());
    await flush();
    expect(listen).toHaveBeenCalledTimes(2);
    end({ profileId: 'p1' });
    expect(early).toHaveBeenCalledWith('p1');
    warn.mockRestore();
  });
});
