// Support reports from a page running outside the desktop shell: the identifiers the backend would give
// are kept in the browser, and the bundle goes to the vendor's support route with the signed-in user's
// token in its Authorization header (never in the bundle).

export const kInstallIdKey = 'tavro_support_install_id';
// A report that the service takes no answer to within this ends as a transport failure.
export const kSubmitTimeoutMs = 30_000;

export interface BrowserSupportDeps {
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  // SHA-256 as lowercase hex, or null where the browser has no digest facility (an insecure origin).
  sha256: ((text: string) => Promise<string>) | null;
  platform: string;
  randomBytes: (count: number) => Uint8Array;
  accessToken: () => Promise<string | null>;
  post: (url: string, init: RequestInit) => Promise<Response>;
  apiBase: string;
}

const hex = (bytes: Uint8Array) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
const isInstallId = (text: string | null): text is string => text !== null && /^[0-9a-f]{16}$/.test(text);

export function browserInstallId(deps: Pick<BrowserSupportDeps, 'storage' | 'randomBytes'>): string {
  let stored: string | null = null;
  try {
    stored = deps.storage?.getItem(kInstallIdKey) ?? null;
  } catch {
    stored = null;
  }
  if (isInstallId(stored)) return stored;
  const made = hex(deps.randomBytes(8));
  try {
    deps.storage?.setItem(kInstallIdKey, made);
  } catch {
    // Storage refused (private mode, quota): this page load keeps the new id.
  }
  return made;
}

// The 32-bit text hash stands in for SHA-256 where the browser offers no digest.
export function textHash16(text: string): string {
  let hash = 0;
  for (let index = 0; index < text.length; index += 1) hash = (Math.imul(hash, 31) + text.charCodeAt(index)) | 0;
  return (hash >>> 0).toString(16).padStart(16, '0');
}

export async function browserSessionHash(sessionId: string, sha256: BrowserSupportDeps['sha256']): Promise<string> {
  if (sha256 === null) return textHash16(sessionId);
  return (await sha256(sessionId)).slice(0, 16);
}

export function browserBuildInfo(platform: string): Record<string, string> {
  return { app_version: 'dev', shell_version: 'unknown', os: platform || 'unknown' };
}

// "ok", or the reason the report was not taken.
export async function submitFromBrowser(
  deps: Pick<BrowserSupportDeps, 'accessToken' | 'post' | 'apiBase'>,
  bundle: unknown,
  scrub: (text: string) => string,
): Promise<string> {
  const token = await deps.accessToken().catch(() => null);
  if (!token) return 'no-session-token';
  try {
    const response = await deps.post(`${deps.apiBase}/support/report`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(bundle),
      signal: AbortSignal.timeout(kSubmitTimeoutMs),
    });
    return response.ok ? 'ok' : `http-${response.status}`;
  } catch (error) {
    return `fetch: ${scrub(error instanceof Error ? error.message : String(error))}`;
  }
}

// The browser's own facilities, for the page's one reporter.
export function browserFacilities(): Pick<BrowserSupportDeps, 'storage' | 'sha256' | 'platform' | 'randomBytes'> {
  const subtle = globalThis.crypto?.subtle;
  let storage: Storage | null = null;
  try {
    storage = globalThis.localStorage ?? null;
  } catch {
    storage = null;
  }
  return {
    storage,
    sha256:
      subtle === undefined
        ? null
        : async (text) => hex(new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(text)))),
    platform: globalThis.navigator?.platform ?? '',
    randomBytes: (count) => globalThis.crypto.getRandomValues(new Uint8Array(count)),
  };
}
