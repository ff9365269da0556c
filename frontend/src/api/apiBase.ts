// Where the vendor API lives for this page build. Its origin decides which requests the backend
// carries with the profile's credentials, so it is fixed at build time and never taken from data.
const kProductionApiBase = 'https://api.tavro.ai';

// A test build's backend writes the loopback stand-in's origin into the page it serves, so one build
// reaches a stand-in on any port; a release page never looks for it.
export function testServiceOrigin(testBuild: boolean = import.meta.env.VITE_TAVRO_TEST_BUILD === '1'): string | null {
  if (!testBuild || typeof document === 'undefined') return null;
  const origin = document.querySelector('meta[name="tavro-test-service-origin"]')?.getAttribute('content');
  return origin ? origin : null;
}

export const kVendorApiBase: string = testServiceOrigin() ?? (import.meta.env.VITE_TAVRO_API_BASE_URL || kProductionApiBase);

export const kAuthPaths = ['/auth/login', '/auth/refresh', '/auth/signup'] as const;

export type UrlInput = RequestInfo | URL;

export function urlText(input: UrlInput): string {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.toString();
  return input.url;
}

export function isVendorApiUrl(input: UrlInput, apiBase: string = kVendorApiBase): boolean {
  try {
    return new URL(urlText(input), apiBase).origin === new URL(apiBase).origin;
  } catch {
    return false;
  }
}

// The path with trailing slashes removed ("/" when nothing is left), or null when the URL cannot
// be resolved.
export function trimmedPath(input: UrlInput, apiBase: string = kVendorApiBase): string | null {
  try {
    const path = new URL(urlText(input), apiBase).pathname.replace(/\/+$/, '');
    return path === '' ? '/' : path;
  } catch {
    return null;
  }
}

export function isAuthEndpoint(input: UrlInput, apiBase: string = kVendorApiBase): boolean {
  const resolved = trimmedPath(input, apiBase);
  const path = resolved ?? (urlText(input).split(/[?#]/)[0] ?? '').replace(/\/+$/, '');
  return kAuthPaths.some((suffix) => path.endsWith(suffix));
}
