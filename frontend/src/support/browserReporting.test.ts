import { describe, expect, it, vi } from 'vitest';
import { browserInstallId, browserSessionHash, kInstallIdKey, textHash16, type BrowserSupportDeps } from './browserReporting';
import { createSupportReporter, sha256Hex, type Bundle } from './reporter';

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

const settleAll = async () => {
  for (let i = 0; i < 20; ++i) await new Promise((resolve) => setTimeout(resolve, 0));
};

type Posted = { url: string; headers: Headers; bundle: Bundle; signal: AbortSignal | null | undefined };

function browserReporter(overrides: Partial<BrowserSupportDeps> = {}) {
  const posted: Posted[] = [];
  const storage = memoryStorage();
  const browser: BrowserSupportDeps = {
    storage,
    sha256: sha256Hex,
    platform: 'Linux x86_64',
    randomBytes: (count) => new Uint8Array(count).fill(0xab),
    accessToken: async () => 'token-123',
    post: async (url, init) => {
      posted.push({ url, headers: new Headers(init.headers), bundle: JSON.parse(String(init.body)) as Bundle, signal: init.signal });
      return new Response('{}', { status: 200 });
    },
    apiBase: 'http://127.0.0.1:9/api',
    ...overrides,
  };
  const console = { error: vi.fn(), warn: vi.fn() };
  const invoke = vi.fn(async () => {
    throw new Error('no desktop shell');
  });
  const reporter = createSupportReporter({ invoke, console, sessionId: 'session-1', browser });
  return { reporter, posted, storage, console, invoke };
}

describe('identifiers kept in the browser', () => {
  it.each([
    ['missing', undefined],
    ['too short', 'abc123'],
    ['upper case', 'ABCDEF0123456789'],
    ['not hex', 'zzzzzzzzzzzzzzzz'],
    ['too long', '0123456789abcdef0'],
  ])('makes a new install id when the stored one is %s', (_, stored) => {
    const storage = memoryStorage(stored === undefined ? {} : { [kInstallIdKey]: stored });
    const id = browserInstallId({ storage, randomBytes: (count) => new Uint8Array(count).fill(0x1f) });
    expect(id).toBe('1f1f1f1f1f1f1f1f');
    expect(storage.items.get(kInstallIdKey)).toBe(id);
  });

  it('keeps a well-formed stored install id', () => {
    const storage = memoryStorage({ [kInstallIdKey]: '0123456789abcdef' });
    expect(browserInstallId({ storage, randomBytes: () => new Uint8Array(8) })).toBe('0123456789abcdef');
  });

  it('hashes the session with SHA-256, or with the 32-bit text hash where there is no digest', async () => {
    expect(await browserSessionHash('session-1', sha256Hex)).toBe((await sha256Hex('session-1')).slice(0, 16));
    let hash = 0;
    for (const character of 'session-1') hash = (hash * 31 + character.charCodeAt(0)) % 2 ** 32;
    expect(await browserSessionHash('session-1', null)).toBe(hash.toString(16).padStart(16, '0'));
    expect(textHash16('')).toBe('0000000000000000');
    expect(textHash16('x'.repeat(10_000))).toMatch(/^[0-9a-f]{16}$/);
  });
});

describe('a report sent from a browser', () => {
  it('posts the redacted bundle with the token in the header only', async () => {
    const { reporter, posted, invoke } = browserReporter();
    await reporter.setAutomaticReportsEnabled(true);
    await reporter.captureSupportError({ kind: 'TypeError', message: 'failed for alice@example.com', stack: ['at /home/alice/x.js:1:2'] });
    await settleAll();
    expect(posted).toHaveLength(1);
    const [sent] = posted;
    expect(sent!.url).toBe('http://127.0.0.1:9/api/support/report');
    expect(sent!.headers.get('authorization')).toBe('Bearer token-123');
    expect(sent!.headers.get('content-type')).toBe('application/json');
    expect(sent!.signal).toBeInstanceOf(AbortSignal);
    expect(sent!.bundle.install_id).toBe('abababababababab');
    expect(sent!.bundle.session_id_hash).toBe((await sha256Hex('session-1')).slice(0, 16));
    expect(sent!.bundle.app_version).toBe('dev');
    expect(sent!.bundle.shell_version).toBe('unknown');
    expect(sent!.bundle.os).toBe('linux');
    expect(sent!.bundle.error.message).toBe('failed for [REDACTED_EMAIL]');
    expect(sent!.bundle.error.stack).toEqual(['at $HOME/x.js:1:2']);
    expect(JSON.stringify(sent!.bundle)).not.toContain('token-123');
    // Nothing asked of a backend that is not there.
    expect(invoke).not.toHaveBeenCalled();
  });

  it.each([
    ['no token', { accessToken: async () => null }, 'no-session-token', 0],
    ['a 500', { post: async () => new Response('down', { status: 500 }) }, 'http-500', 1],
    [
      'a refused connection',
      { post: async () => Promise.reject(new TypeError('connect ECONNREFUSED for bob@example.com')) },
      'fetch: connect ECONNREFUSED for [REDACTED_EMAIL]',
      1,
    ],
  ])('gives its reason on %s', async (_, overrides, reason, attempts) => {
    const post = vi.fn((overrides as Partial<BrowserSupportDeps>).post ?? (async () => new Response('{}', { status: 200 })));
    const { reporter, console } = browserReporter({ ...overrides, post });
    await reporter.setAutomaticReportsEnabled(true);
    await reporter.captureSupportError({ kind: 'Error', message: 'boom', stack: ['at a'] });
    await settleAll();
    expect(post).toHaveBeenCalledTimes(attempts);
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining(`reason=${reason})`));
  });

  it('logs nothing on a 2xx', async () => {
    const { reporter, console, posted } = browserReporter({ post: async () => new Response(null, { status: 204 }) });
    await reporter.setAutomaticReportsEnabled(true);
    await reporter.captureSupportError({ kind: 'Error', message: 'boom', stack: ['at b'] });
    await settleAll();
    expect(posted).toHaveLength(0);
    expect(console.warn).not.toHaveBeenCalled();
  });
});
