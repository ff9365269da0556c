// @vitest-environment happy-dom
// The origins the page calls: a test build's come from the backend-written <meta> when there is
// one, a release page's never do.
import { afterEach, describe, expect, it, vi } from 'vitest';

const kStandIn = 'http://127.0.0.1:40999';

function setMeta(content: string | null) {
  document.head.querySelector('meta[name="tavro-test-service-origin"]')?.remove();
  if (content === null) return;
  const meta = document.createElement('meta');
  meta.name = 'tavro-test-service-origin';
  meta.content = content;
  document.head.prepend(meta);
}

async function freshOrigins() {
  vi.resetModules();
  const { kVendorApiBase } = await import('../api/apiBase');
  const { kHostedMcpBase, kConsoleBase } = await import('./area');
  return [kVendorApiBase, kHostedMcpBase, kConsoleBase];
}

afterEach(() => {
  vi.unstubAllEnvs();
  setMeta(null);
});

describe('service origins', () => {
  it.each([
    { label: 'a test build with the meta', testBuild: '1', meta: kStandIn, expected: [kStandIn, kStandIn, kStandIn] },
    {
      label: 'a release page with the meta',
      testBuild: '',
      meta: kStandIn,
      expected: ['https://api.tavro.ai', 'https://mcp.tavro.ai', 'https://console.tavro.ai'],
    },
    {
      label: 'a test build without the meta',
      testBuild: '1',
      meta: null,
      expected: ['http://127.0.0.1:47011', 'http://127.0.0.1:47011', 'http://127.0.0.1:47011'],
    },
    {
      label: 'a test build with an empty meta',
      testBuild: '1',
      meta: '',
      expected: ['http://127.0.0.1:47011', 'http://127.0.0.1:47011', 'http://127.0.0.1:47011'],
    },
  ])('$label', async ({ testBuild, meta, expected }) => {
    vi.stubEnv('VITE_TAVRO_TEST_BUILD', testBuild);
    const baked = testBuild === '1' ? 'http://127.0.0.1:47011' : '';
    vi.stubEnv('VITE_TAVRO_API_BASE_URL', baked);
    vi.stubEnv('VITE_TAVRO_MCP_BASE_URL', baked);
    vi.stubEnv('VITE_TAVRO_CONSOLE_URL', baked);
    setMeta(meta);
    expect(await freshOrigins()).toEqual(expected);
  });
});
