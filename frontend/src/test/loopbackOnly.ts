// Page tests may reach loopback only: a screen that fetches the vendor's real address on mount
// would otherwise go out to the network from a test run.
const kLoopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]']);

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

function guard(fetcher: typeof fetch): typeof fetch {
  return (input, init) => {
    const url = new URL(requestUrl(input), 'http://127.0.0.1/');
    if (!kLoopbackHosts.has(url.hostname)) {
      return Promise.reject(new TypeError(`page tests reach loopback only, not ${url.origin}`));
    }
    return fetcher(input, init);
  };
}

if (typeof globalThis.fetch === 'function') globalThis.fetch = guard(globalThis.fetch.bind(globalThis));
if (typeof window !== 'undefined' && window !== globalThis && typeof window.fetch === 'function') {
  window.fetch = guard(window.fetch.bind(window));
}
