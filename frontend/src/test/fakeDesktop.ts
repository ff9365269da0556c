// For tests only: the desktop shell and backend as the whole page sees them, for tests that render
// the root view inside the desktop. Credentials and settings live in maps keyed by profile, the
// profile registry is in memory, and vendor requests reach a scripted vendor through the gateway
// bridge's start command and events, as the backend carries them.
//   const desktop = vi.hoisted(() => ({ current: undefined as unknown as FakeDesktop }));
//   vi.mock('./bridge/native', async () => (await import('./test/fakeDesktop')).fakeDesktopModule(desktop));
import { vi } from 'vitest';
import type { GatewayHttpRequest } from '../bridge/gatewayFetch';
import type { Profile } from '../profiles/types';

export interface VendorAnswer {
  status: number;
  body?: unknown;
}

export interface VendorRequest extends GatewayHttpRequest {
  path: string;
  json: unknown;
}

type Callback = (event: { event: string; payload: unknown }) => void;

// The text every command without a built handler answers.
export const notAvailableYet = (command: string) => `command \`${command}\` is not available yet`;

export function createFakeDesktop() {
  const listeners = new Map<string, Set<Callback>>();
  const settings = new Map<string, string>();
  const secrets = new Map<string, string>();
  const registry = { profiles: [] as Profile[], activeId: null as string | null };
  const vendorRequests: VendorRequest[] = [];
  const slot = (kind: string, profileId: unknown) => `${kind}:${typeof profileId === 'string' ? profileId : registry.activeId ?? ''}`;
  const settingKey = (args: Record<string, unknown>) =>
    `${String(args.store)}/${String(args.key)}${typeof args.profileId === 'string' ? `:${args.profileId}` : ''}`;
  const deliver = (event: string, payload: unknown) => {
    for (const callback of [...(listeners.get(event) ?? [])]) callback({ event, payload });
  };

  const desktop = {
    registry,
    settings,
    secrets,
    vendorRequests,
    // What the vendor answers; unknown routes are 404.
    vendor: (_request: VendorRequest): VendorAnswer | Promise<VendorAnswer> => ({ status: 404, body: { error: 'not found' } }),
    handlers: new Map<string, (args: Record<string, unknown>) => unknown>(),
    emit: (event: string, payload: unknown) => deliver(event, payload),
    requestsTo: (path: string) => vendorRequests.filter((request) => request.path === path),
    // The bearer the backend would attach to a request for this profile (null: the active one).
    bearer: (profileId: string | null) => secrets.get(slot('token', profileId)) ?? null,
    calls: (command: string) => desktop.invoke.mock.calls.filter(([name]) => name === command),
    isNativeShell: () => true,
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}): Promise<unknown> => {
      const handler = desktop.handlers.get(command);
      if (handler === undefined) throw `command ${command} not found`;
      return handler(args);
    }),
    listen: async (event: string, callback: Callback) => {
      const set = listeners.get(event) ?? new Set();
      set.add(callback);
      listeners.set(event, set);
      return () => set.delete(callback);
    },
  };

  const on = (command: string, handler: (args: Record<string, unknown>) => unknown) => desktop.handlers.set(command, handler);
  const secret = (kind: string) => {
    on(`store_${kind}`, (args) => void secrets.set(slot(kind, args.profileId), String(args.token ?? args.sessionId)));
    on(`get_${kind}`, (args) => secrets.get(slot(kind, args.profileId)) ?? null);
    on(`clear_${kind}`, (args) => void secrets.delete(slot(kind, args.profileId)));
  };
  secret('token');
  secret('refresh_token');
  secret('user_session_id');
  on('get_setting', (args) => settings.get(settingKey(args)) ?? null);
  on('set_setting', (args) => void settings.set(settingKey(args), String(args.value)));
  on('profiles_list', () => registry.profiles.map((profile) => ({ ...profile })));
  on('profiles_get_active', () => registry.profiles.find((profile) => profile.id === registry.activeId) ?? null);
  on('profiles_set_active', (args) => {
    const found = registry.profiles.find((profile) => profile.id === args.profileId);
    if (found === undefined) throw 'Profile not found';
    registry.activeId = found.id;
    return found;
  });
  on('profiles_update', (args) => {
    const input = args.input as Partial<Profile> & { id: string };
    const index = registry.profiles.findIndex((profile) => profile.id === input.id);
    if (index < 0) throw 'Profile not found';
    registry.profiles[index] = { ...registry.profiles[index]!, ...input };
    return registry.profiles[index];
  });
  on('profiles_run_inaugural_migration', () => {
    throw notAvailableYet('profiles_run_inaugural_migration');
  });
  on('credential_lease_revoke_all', () => null);
  on('credential_lease_revoke_profile', () => null);
  on('credential_lease_refresh_mcp_oauth', () => {
    throw notAvailableYet('credential_lease_refresh_mcp_oauth');
  });
  on('gateway_http_cancel', () => null);
  on('gateway_http_start', async (args) => {
    const sent = args.request as GatewayHttpRequest;
    // The page sends bytes; tests read the body as the text those bytes spell.
    const record =
      sent.bodyBase64 === undefined || sent.bodyBase64 === null
        ? sent
        : { ...sent, body: new TextDecoder().decode(Uint8Array.from(atob(sent.bodyBase64), (char) => char.charCodeAt(0))) };
    let json: unknown = null;
    try {
      json = record.body === null ? null : JSON.parse(record.body);
    } catch {
      json = record.body;
    }
    const request = { ...record, path: new URL(record.url).pathname, json };
    vendorRequests.push(request);
    const answer = await desktop.vendor(request);
    const text = answer.body === undefined ? '' : JSON.stringify(answer.body);
    // The body pump runs after the start command has answered, as the backend's does.
    setTimeout(() => {
      if (text !== '') {
        const bytes = new TextEncoder().encode(text);
        deliver('gateway-http://event', {
          requestId: record.requestId,
          eventType: 'chunk',
          chunkBase64: btoa(String.fromCharCode(...bytes)),
          error: null,
        });
      }
      deliver('gateway-http://event', { requestId: record.requestId, eventType: 'end', chunkBase64: null, error: null });
    }, 0);
    return { status: answer.status, statusText: '', headers: { 'content-type': 'application/json' } };
  });
  return desktop;
}

export type FakeDesktop = ReturnType<typeof createFakeDesktop>;

export function fakeDesktopModule(current: { current: FakeDesktop }) {
  return {
    isNativeShell: () => current.current.isNativeShell(),
    invoke: (command: string, args?: Record<string, unknown>) => current.current.invoke(command, args),
    listen: (event: string, callback: Callback) => current.current.listen(event, callback),
    once: (event: string, callback: Callback) => current.current.listen(event, callback),
    emit: async (event: string, payload?: unknown) => current.current.emit(event, payload),
    log: async () => {},
    attachConsole: async () => () => {},
  };
}
