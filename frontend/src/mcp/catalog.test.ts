import { describe, expect, it } from 'vitest';
import { cleanDiscoveryError, connectionState, createPublisherCatalog, mapPublisher } from './catalog';

const base = 'https://api.test';

function pages(answers: (object | number)[]) {
  const urls: string[] = [];
  const headers: (string | null)[] = [];
  const fetch = async (input: string, init?: RequestInit) => {
    urls.push(input.replace(base, ''));
    headers.push(new Headers(init?.headers).get('x-tavro-scoped-profile'));
    const answer = answers.shift();
    if (typeof answer === 'number') return new Response('{}', { status: answer });
    return new Response(JSON.stringify(answer ?? { data: [] }), { status: 200 });
  };
  return { fetch, urls, headers };
}

const entry = (slug: string) => ({ slug, name: slug.toUpperCase() });

describe('publisher catalog listing', () => {
  it('walks the pages by offset, keeps slugs once and scopes to the profile', async () => {
    const { fetch, urls, headers } = pages([
      { data: [entry('a'), entry('b')], pagination: { has_more: true } },
      { data: [entry('b'), entry('c')], pagination: { has_more: false } },
    ]);
    const catalog = createPublisherCatalog({ fetch, apiBase: base, scopedProfileId: () => 'p1' });
    expect((await catalog.list()).map((p) => p.slug)).toEqual(['a', 'b', 'c']);
    expect(urls).toEqual(['/publishers?limit=100&offset=0', '/publishers?limit=100&offset=2']);
    expect(headers).toEqual(['p1', 'p1']);
  });

  it.each([
    ['a page adding nothing while more are announced', [{ data: [entry('a')], pagination: { has_more: true } }, { data: [entry('a')], pagination: { has_more: true } }], 'Failed to list publishers: Publisher catalog pagination did not advance'],
    ['a failed page', [{ data: [entry('a')], pagination: { has_more: true } }, 503], 'Failed to list publishers: Publisher catalog is unavailable'],
  ])('fails on %s', async (_name, answers, message) => {
    const catalog = createPublisherCatalog({ fetch: pages(answers as (object | number)[]).fetch, apiBase: base });
    await expect(catalog.list()).rejects.toThrow(message);
  });

  it('stops at an empty page even when more are announced', async () => {
    const { fetch, urls } = pages([{ data: [], pagination: { has_more: true } }]);
    expect(await createPublisherCatalog({ fetch, apiBase: base }).list()).toEqual([]);
    expect(urls.length).toBe(1);
  });

  it('searches by the trimmed query, a blank one lists; suggest of a blank query asks nothing', async () => {
    const { fetch, urls } = pages([{ data: [entry('a')] }, { data: [entry('b')] }]);
    const catalog = createPublisherCatalog({ fetch, apiBase: base });
    await catalog.search('  sales ');
    await catalog.search(' ');
    expect(await catalog.suggest('  ')).toEqual([]);
    expect(urls).toEqual(['/publishers?limit=100&offset=0&search=sales', '/publishers?limit=100&offset=0']);
  });

  it('names the failure detail of get and suggest', async () => {
    const catalog = createPublisherCatalog({
      fetch: pages([{ data: null }, 500, 404]).fetch,
      apiBase: base,
    });
    await expect(catalog.get('x')).rejects.toThrow('Failed to get publisher: not found');
    await expect(catalog.suggest('q')).rejects.toThrow('Failed to search publishers: HTTP 500');
    await expect(catalog.get('y')).rejects.toThrow('Failed to get publisher: not found');
  });
});

describe('publisher entries', () => {
  it('maps types, prices, categories, logo and discovery errors', () => {
    const mapped = mapPublisher(
      {
        slug: 's',
        integration_type: 'mcp',
        logo_url: '/logo.png',
        billing_model: 'weird',
        pricing: [{ price_per_call: '0.5', base_price_per_1000_rows: 'abc' }],
        capabilities: ['search'],
        use_cases: ['x'],
        description: 'plain',
        mcp_discovery: { error: '\u001b[31mfailed\u001b[0m\n\n  to\u200b connect', last_attempt_at: 't' },
      },
      base,
    );
    expect(mapped).toMatchObject({
      publisher_type: 'mcp',
      logo_url: `${base}/logo.png`,
      billing_model: null,
      price_per_call: 0.5,
      base_price_per_1000_rows: null,
      categories: ['search'],
      description: 'plain',
      is_active: true,
      is_verified: false,
      total_transactions: 0,
      mcp_discovery: { error: 'failed to connect', last_attempt_at: 't', last_success_at: null },
    });
    expect(mapPublisher({ publisher_category: 'database', integration_type: 'mcp' }, base).publisher_type).toBe('database');
    expect(mapPublisher({ slug: 'k', requires_user_oauth: true, allowed_passthrough_headers: ['X-Api-Key', 7] }, base)).toMatchObject({
      requires_user_oauth: true,
      allowed_passthrough_headers: ['X-Api-Key'],
    });
    expect(mapPublisher({ slug: 'k' }, base)).toMatchObject({ requires_user_oauth: false, allowed_passthrough_headers: [] });
    expect(cleanDiscoveryError('x'.repeat(600)).length).toBe(500);
  });

  it('reads a provider as connected, expired or not connected', () => {
    const connections = [
      { id: '1', provider_slug: 'google', is_valid: false },
      { id: '2', provider_slug: 'google', is_valid: true },
      { id: '3', provider_slug: 'slack', is_valid: false },
    ];
    expect(['google', 'slack', 'github', null].map((slug) => connectionState(slug, connections))).toEqual([
      'connected',
      'expired',
      'none',
      'none',
    ]);
  });
});
