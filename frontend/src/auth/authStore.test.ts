import { describe, expect, it, vi } from 'vitest';
import type { EventCallback } from '../bridge/invoke';
import type { ProfileState } from '../profiles/types';
import { deferred } from '../test/deferred';
import { createAuthStore, type ApiReply, type AuthSideEffects, type ProvisioningFailure } from './authStore';

// A window with two profiles whose credentials live in maps, as the backend's store would keep them.
function harness(options: { me?: () => Promise<ApiReply>; refresh?: () => Promise<boolean>; profiles?: string[]; effects?: AuthSideEffects } = {}) {
  const tokens = new Map<string, string>([['a', 'token-a']]);
  const refreshTokens = new Map<string, string>([['a', 'refresh-a']]);
  const states = new Map<string, ProfileState>();
  const listeners = new Map<string, EventCallback>();
  const ids = options.profiles ?? ['a', 'b'];
  const world = {
    active: 'a' as string | null,
    organizationCleared: false,
    tokens,
    refreshTokens,
    states,
    provisioning: null as ProvisioningFailure | null,
    me: options.me ?? (async (): Promise<ApiReply> => ({ status: 200, data: { id: 'u1', email: 'u@x', name: 'U' } })),
    refreshSession: vi.fn(options.refresh ?? (async () => true)),
    report: vi.fn(),
  };
  const key = (id: string | null) => id ?? world.active ?? 'legacy';
  const auth = createAuthStore({
    get: async (path) => (path === '/auth/me' ? world.me() : { status: 200, data: { allowed: true } }),
    credentials: {
      getToken: async (id) => tokens.get(key(id)) ?? null,
      clearToken: async (id) => void tokens.delete(key(id)),
      getRefreshToken: async (id) => refreshTokens.get(key(id)) ?? null,
      clearRefreshToken: async (id) => void refreshTokens.delete(key(id)),
      clearSessionId: async () => {},
      clearApiKeys: async () => {},
      clearDefaultOrganization: async () => void (world.organizationCleared = true),
      revokeLeases: async () => {
        throw new Error('lease service down');
      },
      refreshSession: world.refreshSession,
    },
    profiles: {
      activeProfileId: () => world.active,
      activeOrganizationId: () => 'org-1',
      activeProfileState: () => (world.active === null ? null : (states.get(world.active) ?? 'ready')),
      profileCount: () => ids.length,
      updateState: async (id, state) => void states.set(id, state),
      retryPendingMigration: async () => {},
    },
    effects: { ensureApiKeys: async () => world.provisioning, ...options.effects },
    desktop: () => true,
    listen: async (event, callback) => {
      listeners.set(event, callback);
      return () => {};
    },
    report: world.report,
  });
  const fire = (event: string, payload: unknown) => listeners.get(event)?.({ event, payload });
  return { auth, world, fire };
}

describe('the stored session check', () => {
  const reply = (status: number, data: unknown = null) => async () => ({ status, data });
  it.each([
    { name: 'a good session signs in', me: reply(200, { id: 'u1' }), signedIn: true, tokenKept: true },
    { name: 'a server error keeps the session', me: reply(503), signedIn: true, tokenKept: true },
    { name: 'a network failure keeps the session', me: () => Promise.reject(new TypeError('offline')), signedIn: true, tokenKept: true },
    { name: 'a reply without data signs out', me: reply(200), signedIn: false, tokenKept: true },
  ])('$name', async ({ me, signedIn, tokenKept }) => {
    const { auth, world } = harness({ me });
    await auth.checkStoredSession();
    expect(auth.get()).toMatchObject({ isAuthenticated: signedIn, isLoading: false });
    expect(world.tokens.has('a')).toBe(tokenKept);
  });

  it('signs out and clears the access token on 401 without a refresh token', async () => {
    const { auth, world } = harness({ me: reply(401) });
    world.refreshTokens.clear();
    await auth.checkStoredSession();
    expect(auth.get().isAuthenticated).toBe(false);
    expect(world.tokens.has('a')).toBe(false);
    expect(world.refreshSession).not.toHaveBeenCalled();
  });

  it('recovers from a 401 through one refresh and a second look', async () => {
    let calls = 0;
    const user = { id: 'u2', email: '', name: '' };
    const { auth, world } = harness({ me: async () => (calls++ === 0 ? { status: 401, data: null } : { status: 200, data: user }) });
    await auth.checkStoredSession();
    expect(auth.get()).toMatchObject({ isAuthenticated: true, user: { id: 'u2' }, signInModalRequested: false });
    expect(world.refreshSession).toHaveBeenCalledTimes(1);
  });

  it('stays signed out with no stored token and asks nothing of the vendor', async () => {
    const me = vi.fn(reply(200, { id: 'u1' }));
    const { auth, world } = harness({ me });
    world.tokens.clear();
    await auth.checkStoredSession();
    expect(auth.get().isAuthenticated).toBe(false);
    expect(me).not.toHaveBeenCalled();
  });
});

describe('the token refresh', () => {
  it('shares one backend refresh among concurrent callers', async () => {
    const gate = deferred<boolean>();
    const { auth, world } = harness({ refresh: () => gate.promise });
    const calls = [auth.refreshAccessToken(), auth.refreshAccessToken()];
    gate.resolve(true);
    expect(await Promise.all(calls)).toEqual([true, true]);
    expect(world.refreshSession).toHaveBeenCalledTimes(1);
  });

  it.each([
    { name: 'a renewed session', refresh: async () => true, answer: true, signedOut: false, prompted: false },
    { name: 'an ended session', refresh: async () => false, answer: false, signedOut: true, prompted: true },
    { name: 'a transient failure', refresh: () => Promise.reject(new Error('down')), answer: false, signedOut: false, prompted: false },
  ])('after $name', async ({ refresh, answer, signedOut, prompted }) => {
    const { auth } = harness({ refresh });
    await auth.checkStoredSession();
    expect(await auth.refreshAccessToken()).toBe(answer);
    expect(auth.get().isAuthenticated).toBe(!signedOut);
    expect(auth.get().signInModalRequested).toBe(prompted);
  });

  it('only marks the old profile when its refresh ends after a switch', async () => {
    const gate = deferred<boolean>();
    const { auth, world } = harness({ refresh: () => gate.promise });
    await auth.checkStoredSession();
    const pending = auth.refreshAccessToken();
    await Promise.resolve();
    world.active = 'b';
    world.tokens.set('b', 'token-b');
    gate.resolve(false);
    expect(await pending).toBe(false);
    expect(world.states.get('a')).toBe('needs_reauth');
    expect(world.states.has('b')).toBe(false);
    expect(auth.get()).toMatchObject({ isAuthenticated: true, signInModalRequested: false });
  });
});

describe('the session events', () => {
  it('marks only a background profile whose session expired', async () => {
    const { auth, world, fire } = harness();
    await auth.bindAuthEvents();
    await auth.checkStoredSession();
    fire('auth:session-expired', { profileId: 'b' });
    await Promise.resolve();
    expect(world.states.get('b')).toBe('needs_reauth');
    expect(auth.get()).toMatchObject({ isAuthenticated: true, signInModalRequested: false });
  });

  it('signs the window out when the active session expired', async () => {
    const { auth, world, fire } = harness();
    await auth.bindAuthEvents();
    await auth.checkStoredSession();
    fire('auth:session-expired', { profileId: 'a' });
    await Promise.resolve();
    expect(world.states.get('a')).toBe('needs_reauth');
    expect(auth.get()).toMatchObject({ isAuthenticated: false, signInModalRequested: true, user: null });
  });

  it('restores the window when the active session was refreshed', async () => {
    const { auth, fire } = harness();
    await auth.bindAuthEvents();
    fire('auth:token-refreshed', { profileId: 'a' });
    await vi.waitFor(() => expect(auth.get().isAuthenticated).toBe(true));
  });
});

describe('api key provisioning failures', () => {
  it.each([
    { name: '401 signs out and asks to sign in', status: 401, signedIn: false, reported: false },
    { name: '403 signs out and asks to sign in', status: 403, signedIn: false, reported: false },
    { name: 'a 500 keeps the session unreported', status: 500, signedIn: true, reported: false },
    { name: 'a failure without status keeps the session and is reported', status: undefined, signedIn: true, reported: true },
  ])('$name', async ({ status, signedIn, reported }) => {
    const { auth, world } = harness();
    world.provisioning = { message: 'keys failed', ...(status === undefined ? {} : { status }) };
    await auth.checkStoredSession();
    expect(auth.get().isAuthenticated).toBe(signedIn);
    expect(auth.get().signInModalRequested).toBe(!signedIn);
    expect(world.report.mock.calls.length > 0).toBe(reported);
  });
});

describe('profile switches and sign-out', () => {
  it('drops a session check that finishes after a switch began', async () => {
    const gate = deferred<ApiReply>();
    let first = true;
    const { auth, world } = harness({
      me: () => {
        if (first) {
          first = false;
          return gate.promise;
        }
        return Promise.resolve({ status: 200, data: { id: 'user-b', email: '', name: '' } });
      },
    });
    const check = auth.checkStoredSession();
    world.active = 'b';
    world.tokens.set('b', 'token-b');
    await auth.switchAuthenticatedProfile();
    gate.resolve({ status: 200, data: { id: 'user-a', email: '', name: '' } });
    await check;
    expect(auth.get()).toMatchObject({ isAuthenticated: true, user: { id: 'user-b' }, isProfileSwitching: false });
  });

  it('marks a switched-to profile without a session and asks to sign in', async () => {
    const { auth, world } = harness();
    world.active = 'b';
    expect(await auth.switchAuthenticatedProfile()).toBe(false);
    expect(world.states.get('b')).toBe('needs_reauth');
    expect(auth.get()).toMatchObject({ isAuthenticated: false, signInModalRequested: true, isLoading: false });
  });

  it.each([
    { name: 'the only profile clears the default organization', profiles: ['a'], cleared: true },
    { name: 'one of several keeps the default organization', profiles: ['a', 'b'], cleared: false },
  ])('signing out of $name', async ({ profiles, cleared }) => {
    const { auth, world } = harness({ profiles });
    await auth.checkStoredSession();
    await auth.signOutActiveProfile();
    expect(world.organizationCleared).toBe(cleared);
    expect(world.tokens.has('a')).toBe(false);
    expect(world.refreshTokens.has('a')).toBe(false);
    expect(auth.get()).toMatchObject({ isAuthenticated: false, user: null, isLoading: false });
  });
});

describe('the memory interceptor', () => {
  it('is stopped, and the stop awaited, before a sign-out, a switch and an expired session end the session', async () => {
    let stop = deferred<void>();
    const stopMemoryInterceptor = vi.fn(() => stop.promise);
    const { auth, world, fire } = harness({ effects: { stopMemoryInterceptor } });
    await auth.checkStoredSession();
    await auth.bindAuthEvents();

    const signingOut = auth.signOutActiveProfile();
    // Everything else the sign-out does would be done by now.
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(stopMemoryInterceptor).toHaveBeenCalledTimes(1);
    expect(world.tokens.has('a')).toBe(true);
    stop.resolve();
    await signingOut;
    expect(world.tokens.has('a')).toBe(false);

    world.tokens.set('a', 'token-a');
    await auth.checkStoredSession();
    stop = deferred<void>();
    fire('auth:session-expired', { profileId: 'a' });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(auth.get().isAuthenticated).toBe(true);
    stop.resolve();
    await stop.promise;
    await Promise.resolve();
    expect(auth.get()).toMatchObject({ isAuthenticated: false, signInModalRequested: true });

    stop = deferred<void>();
    world.tokens.set('b', 'token-b');
    world.active = 'b';
    const switching = auth.switchAuthenticatedProfile();
    await Promise.resolve();
    expect(stopMemoryInterceptor).toHaveBeenCalledTimes(3);
    stop.resolve();
    expect(await switching).toBe(true);
  });
});
