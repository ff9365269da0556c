// The page's one fetch for the vendor API. Inside the desktop shell vendor-origin requests are
// carried by the backend with the profile's stored credentials; on top of the transport this
// refreshes the session once on 401 and lets the organization step-up approve a 403.
import { createGatewayFetch } from '../bridge/gatewayFetch';
import { fetch as shellFetch } from '../bridge/http';
import { invoke, isDesktop, listen } from '../bridge/invoke';
import { captureHttpFailure } from '../support/report';
import { isAuthEndpoint, isVendorApiUrl, kVendorApiBase, type UrlInput } from './apiBase';
import { isOtpRequiredResponse, shouldSkipOtp, type OtpDenial } from './otpService';

export type FetchFunction = (input: UrlInput, init?: RequestInit) => Promise<Response>;

export const kScopedProfileHeader = 'x-tavro-scoped-profile';
export const kExpectedStatusHeader = 'x-tavro-expected-status';
const kMaxApprovals = 2;

export interface ApiAuth {
  // True when the session was renewed; the page's auth area shares one refresh among callers.
  refreshAccessToken: () => Promise<boolean>;
  getAccessToken: () => Promise<string | null>;
}

export interface StepUp {
  requestApproval: (denial: OtpDenial) => Promise<boolean>;
}

export interface ApiFetchDeps {
  apiBase: string;
  // The routing fetch: where each request actually goes. `signal` is the caller's own: the web
  // view may collect a copied request's signal before it aborts, and an abort must still arrive.
  send: (request: Request, signal?: AbortSignal) => Promise<Response>;
  auth: ApiAuth;
  stepUp: StepUp;
  captureHttpFailure?: (request: Request, response: Response) => Promise<void>;
  // False for a caller that handles a 401 itself (the session check refreshes once, quietly).
  refreshOnUnauthorized?: boolean;
}

// Concurrent callers of the returned function share one run of `work` until it settles.
export function singleFlight<T>(work: () => Promise<T>): () => Promise<T> {
  let running: Promise<T> | null = null;
  return () => {
    running ??= work().finally(() => {
      running = null;
    });
    return running;
  };
}

async function discard(response: Response): Promise<void> {
  await response.body?.cancel().catch(() => {});
}

export function createApiFetch(deps: ApiFetchDeps): FetchFunction {
  const refresh = singleFlight(deps.auth.refreshAccessToken);
  return async (input, init) => {
    const request = new Request(input instanceof Request ? input : new URL(String(input), deps.apiBase), init);
    const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined) ?? undefined;
    const expectedText = request.headers.get(kExpectedStatusHeader);
    const expected = expectedText === null ? null : Number(expectedText);
    request.headers.delete(kExpectedStatusHeader);
    const vendor = isVendorApiUrl(request, deps.apiBase);
    const authEndpoint = isAuthEndpoint(request, deps.apiBase);

    let refreshed = deps.refreshOnUnauthorized === false;
    let approvals = 0;
    let response: Response;
    for (;;) {
      response = await deps.send(request.clone(), signal);
      if (response.status === 401 && vendor && !authEndpoint && !refreshed) {
        refreshed = true;
        let renewed = false;
        try {
          renewed = await refresh();
        } catch {
          renewed = false;
        }
        if (!renewed) break;
        const token = await deps.auth.getAccessToken().catch(() => null);
        if (token) request.headers.set('authorization', `Bearer ${token}`);
        await discard(response);
        continue;
      }
      if (response.status === 403 && !shouldSkipOtp(request, deps.apiBase) && approvals < kMaxApprovals) {
        const denial = await isOtpRequiredResponse(response);
        const approved = denial !== null && (await deps.stepUp.requestApproval(denial).catch(() => false));
        if (approved) {
          approvals += 1;
          await discard(response);
          continue;
        }
      }
      break;
    }

    const host = new URL(deps.apiBase).host;
    if (
      response.status >= 400 &&
      response.status !== expected &&
      request.url.includes(host) &&
      !request.url.includes('/support/report') &&
      deps.captureHttpFailure !== undefined
    ) {
      deps.captureHttpFailure(request, response.clone()).catch(() => {});
    }
    return response;
  };
}

// ---- The page's instance ----

export interface ApiRuntime {
  activeProfileId: () => string | null;
  auth: ApiAuth;
  stepUp: StepUp;
  captureHttpFailure?: (request: Request, response: Response) => Promise<void>;
}

// Until the auth area registers itself, a refresh cannot renew anything and the 401 stands.
const runtimeHooks: ApiRuntime = {
  activeProfileId: () => null,
  auth: { refreshAccessToken: async () => false, getAccessToken: async () => null },
  stepUp: { requestApproval: async () => false },
  captureHttpFailure: (request, response) => captureHttpFailure(request, response),
};

export function configureApiRuntime(hooks: Partial<ApiRuntime>): void {
  Object.assign(runtimeHooks, hooks);
}

// The signed-in user's access token as the auth area gives it (null while nobody is signed in).
export function apiAccessToken(): Promise<string | null> {
  return runtimeHooks.auth.getAccessToken().catch(() => null);
}

export function apiActiveProfileId(): string | null {
  return runtimeHooks.activeProfileId();
}

export function shouldProxyThroughBackend(input: UrlInput): boolean {
  return isDesktop() && isVendorApiUrl(input);
}

export function backendAttachesAuth(input: UrlInput): boolean {
  return shouldProxyThroughBackend(input) && !isAuthEndpoint(input);
}

let routingFetch: ((request: Request, signal?: AbortSignal) => Promise<Response>) | null = null;

// Built once: outside the shell the web view's fetch; inside, vendor requests through the backend
// and every other origin through the shell's allow-listed HTTP client, since the web view's own
// network access is bound by the page's security policy.
export function getGatewayFetch(): (request: Request, signal?: AbortSignal) => Promise<Response> {
  if (routingFetch !== null) return routingFetch;
  const gateway = createGatewayFetch({
    apiBaseUrl: kVendorApiBase,
    activeProfileId: () => runtimeHooks.activeProfileId(),
    invoke,
    listen,
  });
  routingFetch = (request, signal) => {
    if (shouldProxyThroughBackend(request)) return gateway(request, signal === undefined ? undefined : { signal });
    return isDesktop() ? shellFetch(request) : globalThis.fetch(request);
  };
  return routingFetch;
}

function pageApiFetch(refreshOnUnauthorized: boolean): FetchFunction {
  return createApiFetch({
    apiBase: kVendorApiBase,
    send: (request, signal) => getGatewayFetch()(request, signal),
    auth: {
      refreshAccessToken: () => runtimeHooks.auth.refreshAccessToken(),
      getAccessToken: () => runtimeHooks.auth.getAccessToken(),
    },
    stepUp: { requestApproval: (denial) => runtimeHooks.stepUp.requestApproval(denial) },
    captureHttpFailure: (request, response) => runtimeHooks.captureHttpFailure?.(request, response) ?? Promise.resolve(),
    refreshOnUnauthorized,
  });
}

export const apiFetch: FetchFunction = pageApiFetch(true);

// For the session check, which decides itself whether a 401 is worth one quiet refresh.
export const apiFetchWithoutRefresh: FetchFunction = pageApiFetch(false);

// ---- Generated clients ----

export interface ApiClientConfig {
  baseUrl?: string;
  fetch?: FetchFunction;
}

export function configureApiClient<T extends ApiClientConfig>(config: T): T & { baseUrl: string; fetch: FetchFunction } {
  const baseUrl = config.baseUrl === undefined ? kVendorApiBase : new URL(config.baseUrl, kVendorApiBase).toString();
  return { ...config, baseUrl, fetch: apiFetch };
}

export interface InterceptableClient {
  interceptors?: { request?: { use: (fn: (request: Request) => Request | Promise<Request>) => unknown } };
}

export function attachApiAuth(client: InterceptableClient): void {
  const request = client.interceptors?.request;
  if (request === undefined) {
    console.warn('[API] Client missing request interceptors — auth will not be attached');
    return;
  }
  request.use(async (outgoing) => {
    if (backendAttachesAuth(outgoing)) return outgoing;
    outgoing.headers.delete(kScopedProfileHeader);
    const token = await runtimeHooks.auth.getAccessToken().catch(() => null);
    if (token) outgoing.headers.set('authorization', `Bearer ${token}`);
    return outgoing;
  });
}
