// The flows behind the sign-in screens: the password login with its throttle, the provider run
// (PKCE through the backend's browser sign-in), verifying a second account and turning it into a
// profile, and re-authenticating the active one. Tokens go straight to the credential commands.
import type { EventCallback, UnlistenFn } from '../bridge/invoke';
import type { CreateProfileInput, Profile } from '../profiles/types';
import { base64Url, formBody, randomText } from './hostedMcp';

export const kSignInTexts = {
  identityChanged: 'Authenticated identity changed during verification',
  cancelled: 'Social sign-in cancelled',
  timedOut: 'Social sign-in timed out. If Tavro emailed you a link, open it, confirm, then sign in again.',
  checkInbox: 'Check your inbox. Tavro emailed you a link; open it, confirm, then sign in again.',
  missingCode: 'OAuth callback missing authorization code',
  notObject: 'Token exchange response was not an object',
  missingTokens: 'Token exchange response missing tokens',
  noOrganization: 'Unable to determine default organization',
  workspaceNotVerified: 'Selected workspace was not present in the verified membership list',
  otherAccount: 'Those credentials belong to a different Tavro account',
  leftWorkspace: 'This account no longer belongs to the profile’s workspace',
} as const;

export const kClientId = 'tavro-desktop';
export const kSocialTimeoutMs = 600_000;
export const kPkceAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~';
export const kProviders = [
  { id: 'github', label: 'GitHub' },
  { id: 'google', label: 'Google' },
  { id: 'microsoft', label: 'Microsoft' },
] as const;
export type ProviderId = (typeof kProviders)[number]['id'];

export class SocialLoginCancelledError extends Error {
  constructor() {
    super(kSignInTexts.cancelled);
    this.name = 'SocialLoginCancelledError';
  }
}

export interface Workspace {
  id: string;
  name: string;
  isPersonal: boolean;
}

export interface VerifiedLogin {
  accessToken: string;
  refreshToken: string;
  sessionId: string | null;
  user: { id: string; email: string; name: string; avatarUrl: string | null };
  workspaces: Workspace[];
}

export interface SignInDeps {
  apiBase: string;
  // Vendor calls through the page's client; the reply body as parsed JSON (null when unreadable).
  request: (method: string, path: string, init?: { json?: unknown; form?: string }) => Promise<{ status: number; body: unknown; text: string }>;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, callback: EventCallback) => Promise<UnlistenFn>;
  profiles: {
    activeProfile: () => Profile | null;
    create: (input: CreateProfileInput) => Promise<Profile>;
    update: (input: { id: string; state: Profile['state'] }) => Promise<unknown>;
    refresh: () => Promise<void>;
    setActive: (id: string) => Promise<void>;
  };
  now?: () => number;
  randomBytes?: (bytes: Uint8Array<ArrayBuffer>) => Uint8Array<ArrayBuffer>;
  warn?: (tag: string, message: string, details: unknown) => void;
}

interface LoginResponse {
  access_token: string;
  refresh_token: string;
  session_id?: string | null;
  default_organization_id?: string | null;
  user: { id: string };
}

interface ProviderTokens {
  access_token: string;
  refresh_token: string;
  session_id?: string;
  default_organization_id?: string;
}

const record = (value: unknown): Record<string, unknown> | null =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

function bodyMessage(body: unknown): string | null {
  const fields = record(body);
  if (fields === null) return null;
  if (typeof fields.message === 'string' && fields.message !== '') return fields.message;
  const nested = record(fields.error);
  return typeof nested?.message === 'string' && nested.message !== '' ? nested.message : null;
}

export function loginFailureDetail(status: number, body: unknown): string | null {
  const fields = record(body);
  switch (status) {
    case 401:
      return 'Invalid email or password';
    case 403: {
      if (fields?.error === 'email_verification_required') {
        return 'Confirm your email address. Tavro has emailed you a link; open it, then sign in again.';
      }
      const message = typeof fields?.message === 'string' && fields.message !== '' ? fields.message : null;
      return message === null ? 'Tavro refused the sign-in.' : `Tavro refused the sign-in: ${message}`;
    }
    case 429:
      return 'Too many sign-in attempts. Wait a minute, then try again.';
    case 503:
      return 'Sign-in is temporarily unavailable. Try again shortly.';
    default:
      return bodyMessage(body);
  }
}

function transportText(error: unknown): string {
  const text =
    error instanceof Error ? `${error.name}: ${error.message}`.replace(/\s+/g, ' ').trim() : String(error ?? '').trim();
  return text === '' ? 'unknown transport error' : text.slice(0, 200);
}

// Whatever settles first; the loser's outcome is ignored.
function raceAbort<T>(work: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  if (signal === undefined) return work;
  return new Promise<T>((resolve, reject) => {
    if (signal.aborted) return reject(new SocialLoginCancelledError());
    const onAbort = () => reject(new SocialLoginCancelledError());
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

export function createSignInFlows(deps: SignInDeps) {
  const now = deps.now ?? Date.now;
  const fill = deps.randomBytes ?? ((bytes: Uint8Array<ArrayBuffer>) => crypto.getRandomValues(bytes));
  const warn = deps.warn ?? ((tag, message, details) => console.warn(message, { tag, ...record(details) }));
  const throttle = { attempts: 0, last: 0, backoff: 1_000 };

  const loginRequest = async (email: string, password: string): Promise<LoginResponse> => {
    const at = now();
    if (throttle.attempts > 0 && at - throttle.last > 2 * throttle.backoff) {
      throttle.attempts = 0;
      throttle.backoff = 1_000;
    }
    if (throttle.attempts >= 5 && at - throttle.last < throttle.backoff) {
      const seconds = Math.ceil((throttle.backoff - (at - throttle.last)) / 1000);
      throw new Error(`Too many login attempts. Please wait ${seconds} seconds.`);
    }
    throttle.attempts += 1;
    throttle.last = at;
    let reply: { status: number; body: unknown } | null = null;
    let transport: unknown = null;
    try {
      reply = await deps.request('POST', '/auth/login', { json: { email, password } });
    } catch (error) {
      transport = error;
    }
    if (reply !== null && reply.status < 400) {
      throttle.attempts = 0;
      throttle.backoff = 1_000;
      return record(reply.body)?.data as LoginResponse;
    }
    throttle.backoff = Math.min(throttle.backoff * 2, 30_000);
    warn('auth.login', '[Auth] Login request failed', {
      url: `${deps.apiBase}/auth/login`,
      status: reply?.status ?? null,
      error: reply === null ? transportText(transport) : bodyMessage(reply.body),
    });
    const head =
      reply === null ? `Authentication failed (network: ${transportText(transport)})` : `Authentication failed (HTTP ${reply.status})`;
    const detail = reply === null ? null : loginFailureDetail(reply.status, reply.body);
    throw new Error(detail === null ? head : `${head}: ${detail}`);
  };

  const storeSession = async (
    profileId: string | null,
    tokens: { accessToken: string; refreshToken: string; sessionId: string | null },
    clearMissingSession: boolean,
  ) => {
    await deps.invoke('store_token', { token: tokens.accessToken, profileId });
    await deps.invoke('store_refresh_token', { token: tokens.refreshToken, profileId });
    if (tokens.sessionId) await deps.invoke('store_user_session_id', { sessionId: tokens.sessionId, profileId });
    else if (clearMissingSession) await deps.invoke('clear_user_session_id', { profileId });
  };
  const writeDefaultOrganization = (value: string) =>
    deps.invoke('set_setting', { store: 'auth.json', key: 'default_organization_id', value });

  const verifySession = async (accessToken: string, signal?: AbortSignal) => {
    const reply = record(await raceAbort(Promise.resolve(deps.invoke('profiles_verify_session', { accessToken })), signal)) ?? {};
    const workspaces = Array.isArray(reply.workspaces) ? (reply.workspaces as Workspace[]) : [];
    return {
      userId: String(reply.userId ?? ''),
      user: {
        id: String(reply.userId ?? ''),
        email: String(reply.email ?? ''),
        name: String(reply.name ?? ''),
        avatarUrl: typeof reply.avatarUrl === 'string' ? reply.avatarUrl : null,
      },
      workspaces,
    };
  };

  const providerRun = async (provider: ProviderId, signal?: AbortSignal): Promise<ProviderTokens & { redirectUri: string }> => {
    if (signal?.aborted) throw new SocialLoginCancelledError();
    const verifier = randomText(64, kPkceAlphabet, fill);
    const challenge = base64Url(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
    const state = randomText(32, kPkceAlphabet, fill);
    let redirectUri: string;
    try {
      redirectUri = String(await deps.invoke('get_desktop_oauth_callback_url', { path: '/auth/callback' }));
    } catch {
      redirectUri = 'http://127.0.0.1:8787/auth/callback';
    }
    const query = new URLSearchParams([
      ['client_id', kClientId],
      ['response_type', 'code'],
      ['redirect_uri', redirectUri],
      ['state', state],
      ['code_challenge', challenge],
      ['code_challenge_method', 'S256'],
      ['provider', provider],
    ]);
    const authUrl = `${deps.apiBase.replace(/\/+$/, '')}/oauth2/authorize?${query}`;

    let settle!: { resolve: (code: string) => void; reject: (error: Error) => void };
    const callback = new Promise<string>((resolve, reject) => (settle = { resolve, reject }));
    callback.catch(() => {});
    let timer: ReturnType<typeof setTimeout> | null = null;
    // Subscribed before the browser opens, so a fast callback is never missed.
    const unlisten = await deps.listen('social-login-callback', (event) => {
      const payload = record(event.payload) ?? {};
      if (payload.state !== state) return;
      if (payload.error === 'check_inbox') settle.reject(new Error(kSignInTexts.checkInbox));
      else if (typeof payload.error === 'string' && payload.error !== '') {
        const description = typeof payload.error_description === 'string' ? payload.error_description : '';
        settle.reject(new Error(description === '' ? payload.error : `${payload.error}: ${description}`));
      } else if (typeof payload.code === 'string' && payload.code !== '') settle.resolve(payload.code);
      else settle.reject(new Error(kSignInTexts.missingCode));
    });
    try {
      await raceAbort(Promise.resolve(deps.invoke('start_social_login', { provider, authUrl })), signal);
      const timeout = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(kSignInTexts.timedOut)), kSocialTimeoutMs);
      });
      const code = await raceAbort(Promise.race([callback, timeout]), signal);
      const reply = await raceAbort(
        deps.request('POST', '/oauth2/token', {
          form: formBody({
            grant_type: 'authorization_code',
            code,
            redirect_uri: redirectUri,
            client_id: kClientId,
            code_verifier: verifier,
          }),
        }),
        signal,
      );
      if (reply.status >= 400) {
        throw new Error(reply.text === '' ? 'Social login token exchange failed' : `Social login token exchange failed: ${reply.text}`);
      }
      const outer = record(reply.body);
      if (outer === null) throw new Error(kSignInTexts.notObject);
      const tokens = record(outer.data) ?? outer;
      if (typeof tokens.access_token !== 'string' || typeof tokens.refresh_token !== 'string') {
        throw new Error(kSignInTexts.missingTokens);
      }
      return {
        access_token: tokens.access_token,
        refresh_token: tokens.refresh_token,
        ...(typeof tokens.session_id === 'string' ? { session_id: tokens.session_id } : {}),
        ...(typeof tokens.default_organization_id === 'string' ? { default_organization_id: tokens.default_organization_id } : {}),
        redirectUri,
      };
    } finally {
      if (timer !== null) clearTimeout(timer);
      unlisten();
    }
  };

  const flows = {
    loginRequest,

    async verifyPasswordLogin(email: string, password: string): Promise<VerifiedLogin> {
      const login = await loginRequest(email, password);
      const verified = await verifySession(login.access_token);
      if (verified.userId !== login.user.id) throw new Error(kSignInTexts.identityChanged);
      return {
        accessToken: login.access_token,
        refreshToken: login.refresh_token,
        sessionId: login.session_id ?? null,
        user: verified.user,
        workspaces: verified.workspaces,
      };
    },

    async verifyProviderLogin(provider: ProviderId, signal?: AbortSignal): Promise<VerifiedLogin> {
      const tokens = await providerRun(provider, signal);
      const verified = await verifySession(tokens.access_token, signal);
      return {
        accessToken: tokens.access_token,
        refreshToken: tokens.refresh_token,
        sessionId: tokens.session_id ?? null,
        user: verified.user,
        workspaces: verified.workspaces,
      };
    },

    async signInWithPassword(email: string, password: string): Promise<void> {
      const active = deps.profiles.activeProfile();
      if (active !== null) {
        await flows.reauthenticateProfile(active, await flows.verifyPasswordLogin(email, password));
        return;
      }
      const login = await loginRequest(email, password);
      await storeSession(
        null,
        { accessToken: login.access_token, refreshToken: login.refresh_token, sessionId: login.session_id ?? null },
        true,
      );
      if (login.default_organization_id) await writeDefaultOrganization(login.default_organization_id);
    },

    async signInWithProvider(provider: ProviderId, signal?: AbortSignal): Promise<void> {
      const active = deps.profiles.activeProfile();
      if (active !== null) {
        await flows.reauthenticateProfile(active, await flows.verifyProviderLogin(provider, signal));
        return;
      }
      const tokens = await providerRun(provider, signal);
      await storeSession(
        null,
        { accessToken: tokens.access_token, refreshToken: tokens.refresh_token, sessionId: tokens.session_id ?? null },
        true,
      );
      let organization: string | null = null;
      const me = await deps.request('GET', '/auth/me').catch(() => null);
      const meData = record(record(me?.body)?.data);
      if (typeof meData?.default_organization_id === 'string' && meData.default_organization_id !== '') {
        organization = meData.default_organization_id;
      }
      organization ??= tokens.default_organization_id || null;
      if (organization === null) {
        const list = await deps.request('GET', '/organizations').catch(() => null);
        const organizations = (record(list?.body)?.data ?? []) as { id: string; is_personal?: boolean }[];
        organization =
          (Array.isArray(organizations) ? (organizations.find((o) => o.is_personal) ?? organizations[0])?.id : null) ?? null;
      }
      if (organization === null) throw new Error(kSignInTexts.noOrganization);
      await writeDefaultOrganization(organization);
    },

    async provisionVerifiedProfile(login: VerifiedLogin, workspace: Workspace, options: { activate?: boolean } = {}): Promise<Profile> {
      if (!login.workspaces.some((candidate) => candidate.id === workspace.id)) {
        throw new Error(kSignInTexts.workspaceNotVerified);
      }
      const profile = await deps.profiles.create({
        accountUserId: login.user.id,
        email: login.user.email,
        displayName: login.user.name,
        orgId: workspace.id,
        orgName: workspace.name,
        avatarUrl: login.user.avatarUrl,
        state: 'provisioning',
      });
      await storeSession(profile.id, login, true);
      await deps.profiles.update({ id: profile.id, state: 'ready' });
      await deps.profiles.refresh();
      if (options.activate ?? true) await deps.profiles.setActive(profile.id);
      return profile;
    },

    async reauthenticateProfile(profile: Profile, login: VerifiedLogin): Promise<void> {
      if (login.user.id !== profile.accountUserId) throw new Error(kSignInTexts.otherAccount);
      if (!login.workspaces.some((workspace) => workspace.id === profile.orgId)) throw new Error(kSignInTexts.leftWorkspace);
      // An old session id is left as it is when the login brought none.
      await storeSession(profile.id, login, false);
      await deps.profiles.update({ id: profile.id, state: 'ready' });
      await deps.profiles.refresh();
    },
  };
  return flows;
}

export type SignInFlows = ReturnType<typeof createSignInFlows>;
