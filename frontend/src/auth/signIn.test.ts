import { afterEach, describe, expect, it, vi } from 'vitest';
import type { EventCallback } from '../bridge/invoke';
import { profile as makeProfile } from '../profiles/testProfiles';
import { createSignInFlows, kSignInTexts, SocialLoginCancelledError, type VerifiedLogin } from './signIn';

type Reply = { status: number; body: unknown; text: string };
const json = (status: number, body: unknown): Reply => ({ status, body, text: JSON.stringify(body) });
const kLogin = { access_token: 'a1', refresh_token: 'r1', session_id: 's1', default_organization_id: 'org-1', user: { id: 'u1' } };

function harness(options: { profile?: ReturnType<typeof makeProfile> | null } = {}) {
  const clock = { now: 1_000_000 };
  const commands: [string, Record<string, unknown>][] = [];
  const listeners = new Map<string, EventCallback>();
  const unlisten = vi.fn();
  const exchanges: URLSearchParams[] = [];
  const vendor = {
    login: async (): Promise<Reply> => json(200, { data: kLogin }),
    token: async (): Promise<Reply> => json(200, { data: { access_token: 'pa', refresh_token: 'pr', default_organization_id: 'org-p' } }),
  };
  const onStartSocial = { run: (_args: Record<string, unknown>) => {} };
  const flows = createSignInFlows({
    apiBase: 'http://127.0.0.1:9',
    request: async (_method, path, init) => {
      if (path === '/auth/login') return vendor.login();
      if (path === '/oauth2/token') {
        exchanges.push(new URLSearchParams(init?.form));
        return vendor.token();
      }
      return json(200, { data: {} });
    },
    invoke: async (command, args = {}) => {
      commands.push([command, args]);
      if (command === 'get_desktop_oauth_callback_url') return 'http://127.0.0.1:5555/auth/callback';
      if (command === 'start_social_login') onStartSocial.run(args);
      if (command === 'profiles_verify_session') {
        return { userId: 'u1', email: 'u@x', name: 'U', avatarUrl: null, workspaces: [{ id: 'org-1', name: 'W', isPersonal: true }] };
      }
      return null;
    },
    listen: async (event, callback) => {
      listeners.set(event, callback);
      return unlisten;
    },
    profiles: {
      activeProfile: () => options.profile ?? null,
      create: async () => makeProfile('new'),
      update: async () => null,
      refresh: async () => {},
      setActive: async () => {},
    },
    now: () => clock.now,
    warn: () => {},
  });
  const callback = (payload: unknown) => listeners.get('social-login-callback')?.({ event: 'social-login-callback', payload });
  const sentState = () => {
    const started = commands.find(([command]) => command === 'start_social_login');
    return new URL(String(started?.[1].authUrl)).searchParams.get('state');
  };
  return { flows, clock, commands, vendor, callback, sentState, unlisten, onStartSocial, exchanges };
}

afterEach(() => vi.useRealTimers());

describe('the password login', () => {
  it.each([
    { name: '401', reply: json(401, {}), message: 'Authentication failed (HTTP 401): Invalid email or password' },
    {
      name: '403 unverified email',
      reply: json(403, { error: 'email_verification_required' }),
      message: 'Authentication failed (HTTP 403): Confirm your email address. Tavro has emailed you a link; open it, then sign in again.',
    },
    { name: '403 with a message', reply: json(403, { message: 'Org locked' }), message: 'Authentication failed (HTTP 403): Tavro refused the sign-in: Org locked' },
    { name: '403 bare', reply: json(403, {}), message: 'Authentication failed (HTTP 403): Tavro refused the sign-in.' },
    { name: '429', reply: json(429, {}), message: 'Authentication failed (HTTP 429): Too many sign-in attempts. Wait a minute, then try again.' },
    { name: '503', reply: json(503, {}), message: 'Authentication failed (HTTP 503): Sign-in is temporarily unavailable. Try again shortly.' },
    { name: '500 with a nested message', reply: json(500, { error: { message: 'db down' } }), message: 'Authentication failed (HTTP 500): db down' },
    { name: '500 bare', reply: json(500, {}), message: 'Authentication failed (HTTP 500)' },
  ])('explains a $name', async ({ reply, message }) => {
    const { flows, vendor } = harness();
    vendor.login = async () => reply;
    await expect(flows.loginRequest('u@x', 'pw')).rejects.toThrow(new Error(message));
  });

  it('explains a transport failure with its collapsed text', async () => {
    const { flows, vendor } = harness();
    vendor.login = () => Promise.reject(new TypeError('fetch   failed\n  badly'));
    await expect(flows.loginRequest('u@x', 'pw')).rejects.toThrow(
      new Error('Authentication failed (network: TypeError: fetch failed badly)'),
    );
  });

  it('throttles after five failures and forgives after twice the back-off', async () => {
    const { flows, vendor, clock } = harness();
    vendor.login = async () => json(401, {});
    for (let attempt = 0; attempt < 5; attempt++) await flows.loginRequest('u@x', 'pw').catch(() => {});
    clock.now += 500;
    // Five failures doubled the back-off from 1 s to the 30 s ceiling.
    await expect(flows.loginRequest('u@x', 'pw')).rejects.toThrow('Too many login attempts. Please wait 30 seconds.');
    clock.now += 60_001;
    vendor.login = async () => json(200, { data: kLogin });
    await expect(flows.loginRequest('u@x', 'pw')).resolves.toMatchObject({ access_token: 'a1' });
  });

  it('stores the session under the legacy slot when no profile is active', async () => {
    const { flows, commands } = harness();
    await flows.signInWithPassword('u@x', 'pw');
    expect(commands).toEqual([
      ['store_token', { token: 'a1', profileId: null }],
      ['store_refresh_token', { token: 'r1', profileId: null }],
      ['store_user_session_id', { sessionId: 's1', profileId: null }],
      ['set_setting', { store: 'auth.json', key: 'default_organization_id', value: 'org-1' }],
    ]);
  });
});

describe('the provider run', () => {
  it('ignores a callback with a foreign state and takes the matching one', async () => {
    const { flows, callback, sentState, onStartSocial, exchanges, commands } = harness();
    onStartSocial.run = () => {
      queueMicrotask(() => {
        callback({ state: 'forged', code: 'evil' });
        callback({ state: sentState(), code: 'good' });
      });
    };
    await flows.signInWithProvider('github');
    expect(exchanges.map((form) => form.get('code'))).toEqual(['good']);
    expect(exchanges[0]?.get('redirect_uri')).toBe('http://127.0.0.1:5555/auth/callback');
    expect(commands).toContainEqual(['store_token', { token: 'pa', profileId: null }]);
  });

  it('times out after 600 s with the guidance text', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { flows, unlisten, onStartSocial } = harness();
    const started = new Promise<void>((done) => (onStartSocial.run = () => done()));
    let settled = false;
    const running = flows.signInWithProvider('google').finally(() => (settled = true));
    const outcome = expect(running).rejects.toThrow(kSignInTexts.timedOut);
    await started;
    await vi.advanceTimersByTimeAsync(599_999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
    expect(unlisten).toHaveBeenCalled();
  });

  it('ends with the cancellation when aborted while waiting', async () => {
    const { flows, unlisten, onStartSocial } = harness();
    const abort = new AbortController();
    onStartSocial.run = () => queueMicrotask(() => abort.abort());
    await expect(flows.signInWithProvider('microsoft', abort.signal)).rejects.toBeInstanceOf(SocialLoginCancelledError);
    expect(unlisten).toHaveBeenCalled();
  });

  it.each([
    { name: 'check_inbox', payload: { error: 'check_inbox' }, message: kSignInTexts.checkInbox },
    { name: 'an error with a description', payload: { error: 'denied', error_description: 'nope' }, message: 'denied: nope' },
    { name: 'no code', payload: {}, message: kSignInTexts.missingCode },
  ])('fails on a callback with $name', async ({ payload, message }) => {
    const { flows, callback, sentState, onStartSocial } = harness();
    onStartSocial.run = () => queueMicrotask(() => callback({ ...payload, state: sentState() }));
    await expect(flows.signInWithProvider('github')).rejects.toThrow(new Error(message));
  });
});

describe('re-authentication', () => {
  const login = (userId: string, workspace: string): VerifiedLogin => ({
    accessToken: 'a',
    refreshToken: 'r',
    sessionId: null,
    user: { id: userId, email: '', name: '', avatarUrl: null },
    workspaces: [{ id: workspace, name: 'W', isPersonal: false }],
  });
  it.each([
    { name: 'another account', given: login('someone', 'org-1'), message: kSignInTexts.otherAccount },
    { name: 'a workspace the account left', given: login('u1', 'org-2'), message: kSignInTexts.leftWorkspace },
  ])('refuses $name and stores nothing', async ({ given, message }) => {
    const profile = makeProfile('p1', { accountUserId: 'u1', orgId: 'org-1' });
    const { flows, commands } = harness({ profile });
    await expect(flows.reauthenticateProfile(profile, given)).rejects.toThrow(new Error(message));
    expect(commands).toEqual([]);
  });
});
