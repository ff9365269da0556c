// The window's sign-in state. Credentials never live in the page: every token, session id and
// key goes through the backend into the credential store, named by profile. Asynchronous steps
// are ordered by a generation counter so a completion that outlived a switch or sign-out is dropped.
import { createStore } from 'zustand/vanilla';
import type { EventCallback, UnlistenFn } from '../bridge/invoke';
import { singleFlight } from '../api/apiFetch';
import type { ProfileState } from '../profiles/types';

export interface AuthUser {
  id: string;
  email: string;
  name: string;
}

export interface AuthState {
  user: AuthUser | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  isProfileSwitching: boolean;
  mcpConnected: boolean;
  privateChatPolicy: unknown;
  signInModalRequested: boolean;
  skillKeyEpoch: number;
}

// What a vendor call answered: the HTTP status and the reply's "data" (null when absent).
export interface ApiReply {
  status: number;
  data: unknown;
}

// Credential commands of one profile; null names the active profile.
export interface AuthCredentials {
  getToken: (profileId: string | null) => Promise<string | null>;
  clearToken: (profileId: string | null) => Promise<void>;
  getRefreshToken: (profileId: string | null) => Promise<string | null>;
  clearRefreshToken: (profileId: string | null) => Promise<void>;
  clearSessionId: (profileId: string | null) => Promise<void>;
  clearApiKeys: (profileId: string | null) => Promise<void>;
  clearDefaultOrganization: () => Promise<void>;
  revokeLeases: (profileId: string | null) => Promise<void>;
  // The backend's refresh of the active profile: true renewed, false ended for good.
  refreshSession: () => Promise<boolean>;
}

export interface AuthProfiles {
  activeProfileId: () => string | null;
  activeOrganizationId: () => string | null;
  activeProfileState: () => ProfileState | null;
  profileCount: () => number;
  updateState: (profileId: string, state: ProfileState) => Promise<void>;
  retryPendingMigration: () => Promise<void>;
}

// The failure of key provisioning, with the HTTP status when the vendor gave one.
export interface ProvisioningFailure {
  message: string;
  status?: number;
}

// One sign-in's key provisioning: whether that sign-in still stands, and the note that the skill
// key was (re)provisioned so its users pick up the new one.
export interface KeyProvisioningRun {
  profileId: string | null;
  isCurrent: () => boolean;
  skillKeyProvisioned: () => void;
}

// The other page areas the sign-in state starts and stops. Each is optional until its area exists.
export interface AuthSideEffects {
  ensureApiKeys?: (run: KeyProvisioningRun) => Promise<ProvisioningFailure | null>;
  forgetHostedMcp?: (profileId: string) => Promise<void>;
  connectMcpGateway?: () => Promise<boolean>;
  disconnectMcpGateways?: () => Promise<void>;
  // Awaited before a profile switch, a sign-out and an expired session's end.
  stopMemoryInterceptor?: () => Promise<void>;
  resetUserSessionState?: (options: { preserveAgentRuntime: boolean }) => void;
  resetTerminalProfileState?: () => void;
  resetSkillsCatalog?: () => void;
  afterProfileSwitch?: () => Promise<void>;
}

export interface AuthDeps {
  get: (path: string) => Promise<ApiReply>;
  // "/auth/me" without the vendor client's own refresh on 401: the session check refreshes once,
  // quietly, by itself. Defaults to `get`.
  getWithoutRefresh?: (path: string) => Promise<ApiReply>;
  credentials: AuthCredentials;
  profiles: AuthProfiles;
  effects?: AuthSideEffects;
  desktop: () => boolean;
  listen: (event: string, callback: EventCallback) => Promise<UnlistenFn>;
  report: (kind: string, message: string, error?: unknown) => void;
}

type RefreshOutcome = 'success' | 'terminal-failure' | 'transient-failure' | 'unauthenticated';

export const kProvisioningTransient =
  'API key provisioning failed transiently; keeping session, MCP + Claude memory will retry on next refresh';

function profileIdOf(payload: unknown): string | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const id = (payload as Record<string, unknown>).profileId;
  return typeof id === 'string' && id !== '' ? id : null;
}

function userOf(data: unknown): AuthUser | null {
  if (typeof data !== 'object' || data === null) return null;
  const fields = data as Record<string, unknown>;
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  return { id: text(fields.id), email: text(fields.email), name: text(fields.name) };
}

// An organization's private-models policy, fetched fresh through `get` (which carries the
// credentials of whoever asks); null without an organization. A failed fetch throws: the caller
// decides whether a missing policy may pass.
export async function fetchOrganizationPolicy(get: (path: string) => Promise<ApiReply>, organizationId: string | null): Promise<unknown> {
  if (organizationId === null || organizationId === '') return null;
  const reply = await get(`/organizations/${encodeURIComponent(organizationId)}/private-models-policy`);
  if (reply.status >= 400) throw new Error(`HTTP ${reply.status}`);
  return reply.data ?? null;
}

const logged = (what: string) => (error: unknown) => console.warn(what, error);

export function createAuthStore(deps: AuthDeps) {
  const store = createStore<AuthState>()(() => ({
    user: null,
    isLoading: true,
    isAuthenticated: false,
    isProfileSwitching: false,
    mcpConnected: false,
    privateChatPolicy: null,
    signInModalRequested: false,
    skillKeyEpoch: 0,
  }));
  const effects = deps.effects ?? {};
  const { credentials, profiles } = deps;
  let generation = 0;
  let eventsBound = false;

  const getMe = () => (deps.getWithoutRefresh ?? deps.get)('/auth/me');

  const fetchUser = async (): Promise<AuthUser | null> => {
    try {
      const reply = await getMe();
      return reply.status < 400 ? userOf(reply.data) : null;
    } catch {
      return null;
    }
  };

  const loadPolicy = async (): Promise<unknown> => {
    const organization = profiles.activeOrganizationId();
    try {
      return await fetchOrganizationPolicy(deps.get, organization);
    } catch (error) {
      console.warn('[Auth] Failed to load the private-models policy:', error);
      return null;
    }
  };

  const resetSignedOut = (preserveAgentRuntime: boolean) => {
    effects.resetSkillsCatalog?.();
    effects.resetUserSessionState?.({ preserveAgentRuntime });
    effects.resetTerminalProfileState?.();
    store.setState({
      user: null,
      isAuthenticated: false,
      isLoading: false,
      mcpConnected: false,
      privateChatPolicy: null,
    });
  };

  const runRefresh = async (): Promise<RefreshOutcome> => {
    const refreshToken = await credentials.getRefreshToken(null).catch(() => null);
    if (!refreshToken) return 'unauthenticated';
    try {
      return (await credentials.refreshSession()) ? 'success' : 'terminal-failure';
    } catch {
      return 'transient-failure';
    }
  };

  // Concurrent callers share one refresh and its outcome; each applies its own prompt choice.
  const sharedRefresh = singleFlight(async () => {
    const startedFor = profiles.activeProfileId();
    const outcome = await runRefresh();
    return { startedFor, outcome };
  });

  const api = {
    store,
    get: () => store.getState(),
    generation: () => generation,

    markUnauthenticated(): void {
      generation += 1;
      effects.resetSkillsCatalog?.();
      store.setState({ isAuthenticated: false, user: null, privateChatPolicy: null });
    },
    requestSignIn: () => store.setState({ signInModalRequested: true }),
    dismissSignInRequest: () => store.setState({ signInModalRequested: false }),

    async refreshAccessToken(options: { promptOnFailure?: boolean } = {}): Promise<boolean> {
      const prompt = options.promptOnFailure ?? true;
      const { startedFor, outcome } = await sharedRefresh();
      if (profiles.activeProfileId() !== startedFor) {
        // The window moved on; the old profile keeps its ended session for later.
        if (outcome === 'terminal-failure' && startedFor !== null) {
          await profiles.updateState(startedFor, 'needs_reauth').catch(logged('[Auth] Failed to mark profile:'));
        }
        return false;
      }
      if (outcome === 'terminal-failure') {
        api.markUnauthenticated();
        if (prompt) api.requestSignIn();
      } else if (outcome === 'unauthenticated') {
        api.markUnauthenticated();
      }
      return outcome === 'success';
    },

    async validateStoredSession(): Promise<boolean> {
      const token = await credentials.getToken(null).catch(() => null);
      if (!token) return false;
      let reply: ApiReply;
      try {
        reply = await getMe();
      } catch {
        // Unreachable vendor: keep the session rather than sign out over a network blip.
        return true;
      }
      if (reply.status === 401) {
        const refreshToken = await credentials.getRefreshToken(null).catch(() => null);
        if (refreshToken && (await api.refreshAccessToken({ promptOnFailure: false }))) {
          const again = await getMe().catch(() => null);
          if (again !== null && again.status < 400 && again.data != null) return true;
        }
        await credentials.clearToken(null).catch(logged('[Auth] Failed to clear the access token:'));
        return false;
      }
      if (reply.status >= 400) return true;
      return reply.data != null;
    },

    async bindAuthenticatedState(user: AuthUser | null, atGeneration: number): Promise<boolean> {
      const policy = await loadPolicy();
      if (atGeneration !== generation) return false;
      const profileId = profiles.activeProfileId();
      let failure: ProvisioningFailure | null = null;
      if (effects.ensureApiKeys !== undefined) {
        try {
          failure = await effects.ensureApiKeys({
            profileId,
            isCurrent: () => atGeneration === generation,
            skillKeyProvisioned: () => store.setState((state) => ({ skillKeyEpoch: state.skillKeyEpoch + 1 })),
          });
        } catch (error) {
          failure = { message: error instanceof Error ? error.message : String(error) };
        }
        if (atGeneration !== generation) return false;
      }
      if (failure !== null) {
        if (failure.status === undefined || failure.status < 400) {
          deps.report('auth.api_key_provisioning_failure', failure.message);
        }
        if (failure.status === 401 || failure.status === 403) {
          api.markUnauthenticated();
          api.requestSignIn();
          return false;
        }
        console.warn(kProvisioningTransient, failure.message);
      }
      store.setState({
        ...(user === null ? {} : { user }),
        isAuthenticated: true,
        privateChatPolicy: policy,
        signInModalRequested: false,
      });
      if (profileId !== null && profiles.activeProfileState() === 'needs_reauth') {
        await profiles.updateState(profileId, 'ready').catch(logged('[Auth] Failed to mark profile ready:'));
      }
      if (effects.connectMcpGateway !== undefined) {
        const connect = effects.connectMcpGateway;
        void (async () => {
          let connected = false;
          try {
            connected = await connect();
          } catch (error) {
            console.warn('[Auth] MCP gateway connection failed:', error);
          }
          if (atGeneration === generation) store.setState({ mcpConnected: connected });
        })();
      }
      return true;
    },

    async checkStoredSession(): Promise<void> {
      store.setState({ isLoading: true });
      const atGeneration = generation;
      try {
        if (await api.validateStoredSession()) {
          await api.bindAuthenticatedState(await fetchUser(), atGeneration);
        } else if (atGeneration === generation) {
          store.setState({ isAuthenticated: false });
        }
      } finally {
        store.setState({ isLoading: false });
      }
    },

    async completeSignIn(user: AuthUser): Promise<boolean> {
      store.setState({ isLoading: true });
      try {
        return await api.bindAuthenticatedState(user, generation);
      } finally {
        store.setState({ isLoading: false });
      }
    },

    async restoreAfterRefresh(atGeneration: number): Promise<boolean> {
      const token = await credentials.getToken(null).catch(() => null);
      if (!token) return false;
      return api.bindAuthenticatedState(await fetchUser(), atGeneration);
    },

    async switchAuthenticatedProfile(): Promise<boolean> {
      generation += 1;
      const atGeneration = generation;
      const profileId = profiles.activeProfileId();
      if (profileId === null) throw new Error('No active profile to switch to');
      store.setState({
        isLoading: true,
        isAuthenticated: false,
        isProfileSwitching: true,
        user: null,
        mcpConnected: false,
        privateChatPolicy: null,
      });
      await effects.stopMemoryInterceptor?.().catch(logged('[Auth] Failed to stop the memory interceptor:'));
      effects.resetUserSessionState?.({ preserveAgentRuntime: true });
      effects.resetTerminalProfileState?.();
      try {
        if (!(await api.validateStoredSession())) {
          await profiles.updateState(profileId, 'needs_reauth').catch(logged('[Auth] Failed to mark profile:'));
          if (profiles.activeProfileId() === profileId) api.requestSignIn();
          return false;
        }
        const bound = await api.bindAuthenticatedState(await fetchUser(), atGeneration);
        if (bound) void effects.afterProfileSwitch?.().catch(logged('[Auth] Reloading after the switch failed:'));
        return bound;
      } finally {
        if (atGeneration === generation) store.setState({ isLoading: false, isProfileSwitching: false });
      }
    },

    async signOutActiveProfile(): Promise<void> {
      generation += 1;
      const profileId = profiles.activeProfileId();
      await effects.disconnectMcpGateways?.().catch(logged('[Auth] Failed to disconnect MCP gateways:'));
      await effects.stopMemoryInterceptor?.().catch(logged('[Auth] Failed to stop the memory interceptor:'));
      await credentials.clearApiKeys(profileId).catch(logged('[Auth] Failed to clear API keys:'));
      if (profileId !== null && effects.forgetHostedMcp !== undefined) {
        await effects.forgetHostedMcp(profileId).catch(logged('[Auth] Failed to forget Hosted MCP sign-in'));
      }
      await credentials
        .revokeLeases(profileId)
        .catch(logged('Failed to revoke session credential leases during logout:'));
      await credentials.clearToken(profileId).catch(logged('[Auth] Failed to clear the access token:'));
      await credentials.clearRefreshToken(profileId).catch(logged('[Auth] Failed to clear the refresh token:'));
      await credentials.clearSessionId(profileId).catch(logged('[Auth] Failed to clear the session id:'));
      // The default organization belongs to the device while other profiles still use it.
      if (profileId === null || profiles.profileCount() <= 1) {
        await credentials.clearDefaultOrganization().catch(logged('[Auth] Failed to clear the organization:'));
      }
      resetSignedOut(false);
    },

    async signOutAfterLastProfileRemoved(): Promise<void> {
      generation += 1;
      await effects.disconnectMcpGateways?.().catch(logged('[Auth] Failed to disconnect MCP gateways:'));
      await effects.stopMemoryInterceptor?.().catch(logged('[Auth] Failed to stop the memory interceptor:'));
      resetSignedOut(false);
    },

    async refreshPrivateChatPolicy(): Promise<unknown> {
      if (!store.getState().isAuthenticated) return null;
      const policy = await loadPolicy();
      store.setState({ privateChatPolicy: policy });
      return policy;
    },

    async bindAuthEvents(): Promise<void> {
      if (eventsBound || !deps.desktop()) return;
      eventsBound = true;
      await deps.listen('auth:session-expired', (event) => {
        const expired = profileIdOf(event.payload);
        const active = profiles.activeProfileId();
        if (expired !== null && expired !== active) {
          void profiles.updateState(expired, 'needs_reauth').catch(logged('[Auth] Failed to mark profile:'));
          return;
        }
        if (expired !== null) {
          void profiles.updateState(expired, 'needs_reauth').catch(logged('[Auth] Failed to mark profile:'));
        }
        const stopped = effects.stopMemoryInterceptor?.().catch(logged('[Auth] Failed to stop the memory interceptor:'));
        const end = () => {
          api.markUnauthenticated();
          api.requestSignIn();
        };
        if (stopped === undefined) end();
        else void stopped.then(end);
      });
      await deps.listen('auth:token-refreshed', (event) => {
        void profiles.retryPendingMigration().catch(logged('[Auth] Migration retry failed:'));
        const refreshed = profileIdOf(event.payload);
        if (refreshed !== null && refreshed !== profiles.activeProfileId()) return;
        void api.restoreAfterRefresh(generation).catch(logged('[Auth] Restoring after refresh failed:'));
      });
    },
  };
  return api;
}

export type AuthStore = ReturnType<typeof createAuthStore>;
