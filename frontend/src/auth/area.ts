// The auth area as the shell plugs it in: the store bound to the backend's credential commands
// and to the vendor client. Outside the desktop shell every credential read answers nothing and
// every write is dropped, so the page stays signed out in a plain browser.
import {
  apiFetch,
  apiFetchWithoutRefresh,
  backendAttachesAuth,
  configureApiRuntime,
  kScopedProfileHeader,
  type FetchFunction,
} from '../api/apiFetch';
import { fetch as shellFetch } from '../bridge/http';
import { invoke, isDesktop, isNotAvailableYet, listen, type InvokeArgs } from '../bridge/invoke';
import type { ProfileService } from '../profiles/profileService';
import { kInauguralMigrationCommand, type ProfileStore } from '../profiles/profileStore';
import { kVendorApiBase, testServiceOrigin } from '../api/apiBase';
import { createSignInFlows, type SignInFlows } from './signIn';
import { reportError } from '../support/report';
import { createApiKeyService, type ApiKeyService, type VendorReply } from './apiKeys';
import { createHostedMcpSignIn, kHostedMcpStore, type HostedMcpSignIn } from './hostedMcp';
import { createAuthStore, type ApiReply, type AuthCredentials, type AuthSideEffects, type AuthStore } from './authStore';

export const kAuthSettingsStore = 'auth.json';
export const kApiKeySetting = 'tavro_api_key';
export const kSkillApiKeySetting = 'tavro_skill_api_key';
export const kDefaultOrganizationSetting = 'default_organization_id';

async function command<T>(name: string, args: InvokeArgs, fallback: T): Promise<T> {
  if (!isDesktop()) return fallback;
  return (await invoke(name, args)) as T;
}

const textOrNull = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

export function desktopCredentials(): AuthCredentials {
  const clearSetting = (key: string, profileId: string | null) =>
    command('set_setting', { store: kAuthSettingsStore, key, value: '', profileId }, null);
  return {
    getToken: async (profileId) => textOrNull(await command('get_token', { profileId }, null)),
    clearToken: async (profileId) => void (await command('clear_token', { profileId }, null)),
    getRefreshToken: async (profileId) => textOrNull(await command('get_refresh_token', { profileId }, null)),
    clearRefreshToken: async (profileId) => void (await command('clear_refresh_token', { profileId }, null)),
    clearSessionId: async (profileId) => void (await command('clear_user_session_id', { profileId }, null)),
    clearApiKeys: async (profileId) => {
      await clearSetting(kApiKeySetting, profileId);
      await clearSetting(kSkillApiKeySetting, profileId);
    },
    clearDefaultOrganization: async () =>
      void (await command('set_setting', { store: kAuthSettingsStore, key: kDefaultOrganizationSetting, value: '' }, null)),
    revokeLeases: async (profileId) =>
      void (profileId === null
        ? await command('credential_lease_revoke_all', {}, null)
        : await command('credential_lease_revoke_profile', { profileId }, null)),
    refreshSession: async () => (await command('refresh_session', {}, false)) === true,
  };
}

// A body that is empty or not JSON reads as null.
function jsonOrNull(text: string): unknown {
  try {
    return text === '' ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

// A vendor GET through the page's client, read as the vendor's {data, error} envelope.
export async function vendorGet(path: string, fetch: FetchFunction = apiFetch): Promise<ApiReply> {
  const response = await fetch(path, { method: 'GET' });
  const body = jsonOrNull(await response.text());
  const data = typeof body === 'object' && body !== null ? (body as Record<string, unknown>).data : undefined;
  return { status: response.status, data: data ?? null };
}

// `profileId` names whose credentials the backend attaches; without one, the active profile's.
export async function vendorRequest(method: string, path: string, body?: unknown, profileId?: string): Promise<VendorReply> {
  const headers: Record<string, string> = {};
  if (body !== undefined) headers['content-type'] = 'application/json';
  if (profileId !== undefined && backendAttachesAuth(path)) headers[kScopedProfileHeader] = profileId;
  const response = await apiFetch(path, {
    method,
    headers,
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });
  return { status: response.status, body: jsonOrNull(await response.text()) };
}

// Build settings, so test builds can point at a loopback stand-in.
export const kHostedMcpBase: string = testServiceOrigin() ?? (import.meta.env.VITE_TAVRO_MCP_BASE_URL || 'https://mcp.tavro.ai');
export const kConsoleBase: string = testServiceOrigin() ?? (import.meta.env.VITE_TAVRO_CONSOLE_URL || 'https://console.tavro.ai');

// A page of the vendor's console ("/signup", "/forgot-password"), opened in the user's browser.
export function consoleUrl(path: string): string {
  return `${kConsoleBase.replace(/\/+$/, '')}${path}`;
}

// `reconnectGateway` starts the profile's gateway connection again with its new credential.
export function desktopHostedMcp(reconnectGateway?: (profileId: string) => Promise<void>): HostedMcpSignIn {
  return createHostedMcpSignIn({
    baseUrl: kHostedMcpBase,
    invoke: (name, args = {}) => command(name, args, null),
    readSetting: async (key, profileId) =>
      textOrNull(await command('get_setting', { store: kHostedMcpStore, key, profileId }, null)),
    writeSetting: async (key, value, profileId) =>
      void (await command('set_setting', { store: kHostedMcpStore, key, value, profileId }, null)),
    // The window's own network access is bound by the page's security policy; the shell's client
    // reaches the hosted MCP service through its allow-list instead.
    fetch: (url, init) => (isDesktop() ? shellFetch(url, init) : globalThis.fetch(url, init)),
    listen: (event, callback) => (isDesktop() ? listen(event, callback) : Promise.resolve(() => {})),
    ...(reconnectGateway === undefined ? {} : { reconnectGateway }),
  });
}

// What the account panel works with besides the auth store.
export interface AccountServices {
  keys: ApiKeyService;
  hostedMcp: HostedMcpSignIn;
  // The shell's end of a successful sign-in form.
  completeSignIn: () => Promise<void>;
  // Reconnects the profile's hosted gateway with the stored key (after a repair replaced it).
  reconnectGateway?: (profileId: string) => Promise<void>;
}

export interface AuthArea {
  auth: AuthStore;
  keys: ApiKeyService;
  hostedMcp: HostedMcpSignIn;
}

// One key service and one hosted-MCP sign-in per window: their single-flight runs are per
// instance, so the sign-in binding and the settings' repair button must share them.
export function createAuthArea(
  profiles: ProfileStore,
  given: AuthSideEffects = {},
  reconnectGateway?: (profileId: string) => Promise<void>,
): AuthArea {
  const keys = createApiKeyService({
    request: vendorRequest,
    context: () => {
      const profile = profiles.activeProfile();
      return profile === null ? null : { profileId: profile.id, organizationId: profile.orgId };
    },
    readSetting: async (key, profileId) =>
      textOrNull(await command('get_setting', { store: kAuthSettingsStore, key, profileId }, null)),
    writeSetting: async (key, value, profileId) =>
      void (await command('set_setting', { store: kAuthSettingsStore, key, value, profileId }, null)),
    report: reportError,
  });
  const hostedMcp = desktopHostedMcp(reconnectGateway);
  const effects: AuthSideEffects = {
    ensureApiKeys: (run) => keys.ensureDesktopApiKey(run),
    forgetHostedMcp: (profileId) => hostedMcp.forgetHostedMcpSignIn(profileId),
    ...given,
  };
  const auth = createAuthStore({
    get: (path) => vendorGet(path),
    getWithoutRefresh: (path) => vendorGet(path, apiFetchWithoutRefresh),
    credentials: desktopCredentials(),
    profiles: {
      activeProfileId: () => profiles.get().activeProfileId,
      activeOrganizationId: () => profiles.activeProfile()?.orgId ?? null,
      activeProfileState: () => profiles.activeProfile()?.state ?? null,
      profileCount: () => profiles.get().profiles.length,
      updateState: async (id, state) => void (await profiles.update({ id, state })),
      retryPendingMigration: () => profiles.retryPendingMigration(),
    },
    effects,
    desktop: isDesktop,
    listen,
    report: reportError,
  });
  configureApiRuntime({
    auth: {
      refreshAccessToken: () => auth.refreshAccessToken(),
      getAccessToken: () => desktopCredentials().getToken(null),
    },
  });
  return { auth, keys, hostedMcp };
}

// The sign-in flows bound to the page's vendor client and the backend's commands.
export function createDesktopSignInFlows(profiles: ProfileStore, service: ProfileService): SignInFlows {
  return createSignInFlows({
    apiBase: kVendorApiBase,
    request: async (method, path, init = {}) => {
      const headers: Record<string, string> = {};
      let body: string | undefined;
      if (init.json !== undefined) {
        headers['content-type'] = 'application/json';
        body = JSON.stringify(init.json);
      } else if (init.form !== undefined) {
        headers['content-type'] = 'application/x-www-form-urlencoded';
        body = init.form;
      }
      const response = await apiFetch(path, { method, headers, ...(body === undefined ? {} : { body }) });
      const text = await response.text();
      return { status: response.status, body: jsonOrNull(text), text };
    },
    invoke: (name, args = {}) => command(name, args, null),
    listen,
    profiles: {
      activeProfile: () => profiles.activeProfile(),
      create: (input) => service.create(input),
      update: (input) => profiles.update(input),
      refresh: () => profiles.refresh(),
      setActive: (id) => profiles.setActive(id),
    },
  });
}

// What the shell runs after a successful sign-in form: a pre-profile installation is migrated
// once, the list is read again, and the window binds the session the form stored.
export async function completeShellSignIn(service: ProfileService, profiles: ProfileStore, auth: AuthStore): Promise<void> {
  try {
    await service.runInauguralMigration();
  } catch (error) {
    // As at start-up: the tokens are stored, so a migration that cannot finish now must not
    // undo the sign-in; the profile store runs it again at the next start.
    if (!isNotAvailableYet(error, kInauguralMigrationCommand)) console.warn('[profiles] Inaugural migration deferred:', error);
  }
  await profiles.refresh();
  await auth.completeSignIn({ id: '', email: '', name: '' });
}
