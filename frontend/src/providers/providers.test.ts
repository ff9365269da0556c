import { describe, expect, it, vi } from 'vitest';
import { memoryArea } from '../test/memoryArea';
import { createTestBridge, deferred } from '../test/testBridge';
import { modelDisplayName, tavroModelId } from './catalog';
import { createPrivateModelsService, createTavroModelCatalog, kNotAuthenticated, type VendorDeps } from './models';
import {
  assertPrivacyModeProvider,
  organizationProviderBlock,
  privacyModeAllowsProvider,
  privateModelsAttested,
  publicTavroModelsAllowed,
} from './policy';
import { createProviderStore } from './providerStore';

describe('model ids', () => {
  it.each([
    ['anthropic/claude-opus-4-20250514', 'anthropic/claude-opus-4.5'],
    ['claude-sonnet-4-20250514', 'anthropic/claude-sonnet-4'],
    ['claude-haiku-3-20240307', 'anthropic/claude-3-haiku-20240307'],
    ['openai/gpt-4o', 'openai/gpt-4o'],
  ])('sends %s as %s', (asked, sent) => expect(tavroModelId(asked)).toBe(sent));

  it('shows unknown ids as themselves', () => {
    expect(modelDisplayName('moonshotai/kimi-k3')).toBe('Kimi K3');
    expect(modelDisplayName('x/y')).toBe('x/y');
  });
});

describe('Privacy Mode', () => {
  it.each([
    ['http://localhost:1234', true],
    ['http://localhost.:1234', true],
    ['http://127.0.0.1:1234/v1', true],
    ['http://[::1]:1234', true],
    ['http://LOCALHOST:1234', true],
    ['', true],
    ['http://192.168.1.20:1234', false],
    ['http://localhost.evil.com:1234', false],
    ['http://127.0.0.1@evil.com', false],
    ['http://127.0.0.1.nip.io', false],
    ['not a url', false],
  ])('LM Studio at %j allowed: %s', (url, allowed) => {
    expect(privacyModeAllowsProvider('lmstudio', { lmStudioBaseUrl: url })).toBe(allowed);
  });

  it('allows private models only when attested, and nothing else', () => {
    expect(privacyModeAllowsProvider('tavro-private', { tavroPrivateModelsAttested: true })).toBe(true);
    expect(privacyModeAllowsProvider('tavro-private', {})).toBe(false);
    expect(privacyModeAllowsProvider('openai', { tavroPrivateModelsAttested: true })).toBe(false);
  });

  it('blocks a privileged conversation with advice that fits what is available', () => {
    expect(() => assertPrivacyModeProvider('c1', false, 'openai', {})).not.toThrow();
    expect(() => assertPrivacyModeProvider('c1', true, 'openai', {})).toThrow(
      'Privacy Mode blocks openai for conversation c1. Choose a local LM Studio endpoint instead.',
    );
    expect(() => assertPrivacyModeProvider('c1', true, null, { tavroPrivateModelsAttested: true })).toThrow(
      'Privacy Mode blocks this provider for conversation c1. Choose a Tavro Private Model or a local LM Studio endpoint instead.',
    );
  });

  it('needs every attestation field', () => {
    const attestation = {
      status: 'no_training_no_retention',
      scope: 'organization_private_model_inference',
      training_use: 'prohibited',
      prompt_retention: 'none_after_response',
      output_retention: 'none_after_response',
      derived_data_retention: 'none_after_response',
      terms: 'no_training_no_retention',
      basis: 'provider_configuration',
      attested_at: '2026-01-01',
    };
    expect(privateModelsAttested({ data_handling_attestation: attestation })).toBe(true);
    expect(privateModelsAttested({ data_handling_attestation: { ...attestation, attested_at: '' } })).toBe(false);
    expect(privateModelsAttested({ data_handling_attestation: { ...attestation, basis: 'user' } })).toBe(false);
  });
});

describe('organization policy', () => {
  it('blocks public models for a private-only organization', () => {
    expect(publicTavroModelsAllowed(null)).toBe(true);
    expect(organizationProviderBlock('tavro', { mode: 'private_org_agent' })).toBe(
      'Your organization requires private model routing for Tavro chat.',
    );
    expect(organizationProviderBlock('tavro', { disable_tavro_models: true })).not.toBeNull();
    expect(organizationProviderBlock('tavro-private', { allow_tavro_private_agent: false })).toBe(
      'Your organization has disabled Tavro Agent (Private).',
    );
    expect(organizationProviderBlock('tavro-private', {})).toBeNull();
  });
});

function vendor(respond: (url: string, init?: RequestInit) => Response | Promise<Response>) {
  const calls: { url: string; init?: RequestInit }[] = [];
  let clock = 0;
  const deps: VendorDeps & { tick: (ms: number) => void } = {
    apiBase: 'http://127.0.0.1:9/api',
    fetch: async (url, init) => {
      calls.push({ url, ...(init ? { init } : {}) });
      return respond(url, init);
    },
    isProxied: () => true,
    getToken: async () => null,
    now: () => clock,
    tick: (ms) => {
      clock += ms;
    },
  };
  return { deps, calls };
}
const json = (value: unknown, status = 200) => new Response(JSON.stringify(value), { status });

describe('Tavro Models catalog', () => {
  it('drops batch models, reads the publisher envelope and shares one request for 300 s', async () => {
    const answer = deferred<Response>();
    const { deps, calls } = vendor(() => answer.promise);
    const catalog = createTavroModelCatalog(deps);
    const first = catalog.load();
    const second = catalog.load();
    answer.resolve(
      json({
        status: 200,
        body: { data: [{ id: 'a/b', name: 'AB', context_length: 1000 }, { id: ' x/y:BATCH ' }, { id: 'c/d' }] },
        cost: 0,
      }),
    );
    expect(await first).toEqual([
      { id: 'a/b', name: 'AB', contextWindow: 1000 },
      { id: 'c/d', name: 'c/d', contextWindow: 128_000 },
    ]);
    expect(await second).toBe(await first);
    deps.tick(299_999);
    await catalog.load();
    expect(calls).toHaveLength(1);
    deps.tick(1);
    answer.promise = Promise.resolve(json({ data: [{ id: 'e/f' }] }));
    expect((await catalog.load()).map((model) => model.id)).toEqual(['e/f']);
    expect(calls).toHaveLength(2);
  });

  it.each([
    ['a failing status', json({}, 503), 'Tavro model catalog failed: 503'],
    ['an empty list', json({ data: [] }), 'Tavro model catalog returned no models'],
    ['batch models only', json({ data: [{ id: 'a:batch' }] }), 'Tavro model catalog returned no chat models'],
  ])('fails on %s', async (_name, response, text) => {
    const { deps } = vendor(() => response);
    await expect(createTavroModelCatalog(deps).fetch()).rejects.toThrow(text);
  });

  it('needs a token when the request is not proxied', async () => {
    const { deps } = vendor(() => json({ data: [{ id: 'a' }] }));
    deps.isProxied = () => false;
    await expect(createTavroModelCatalog(deps).fetch()).rejects.toThrow(kNotAuthenticated);
    deps.getToken = async () => 'tok';
    const calls: RequestInit[] = [];
    const inner = deps.fetch;
    deps.fetch = async (url, init) => {
      calls.push(init!);
      return inner(url, init);
    };
    await createTavroModelCatalog(deps).fetch();
    expect(calls[0]!.headers).toMatchObject({ authorization: 'Bearer tok' });
  });
});

describe('private models', () => {
  const policy = { ordered_model_ids: [' m1 ', 'M1', '', 'm2'] };
  const service = (respond: () => Response | Promise<Response>, active = 'p1') => {
    const { deps, calls } = vendor(respond);
    return {
      calls,
      models: createPrivateModelsService({
        ...deps,
        activeProfileId: () => active,
        requireProfileId: () => active,
        policy: () => policy,
      }),
    };
  };

  it('falls back to the policy list, degraded, until a load succeeds or the cache is cleared', async () => {
    let fail = true;
    const { models } = service(() => (fail ? json({ detail: 'down' }, 502) : json({ data: [{ id: 'x', display_name: ' X ', recommended: true }] })));
    expect(await models.listAvailable()).toEqual([
      { id: 'm1', name: 'm1', contextWindow: 0, description: 'Organization default' },
      { id: 'm2', name: 'm2', contextWindow: 0, description: 'Organization fallback' },
    ]);
    expect(models.isDegraded()).toBe(true);
    fail = false;
    expect(await models.listAvailable()).toHaveLength(2);
    expect(await models.listAvailable(true)).toEqual([{ id: 'x', name: 'X', contextWindow: 0, description: 'Recommended' }]);
    expect(models.isDegraded()).toBe(false);
  });

  it('shares one request among callers that ask while it runs, so a later answer cannot replace the degraded list', async () => {
    const outage = deferred<Response>();
    const answers = [() => outage.promise, () => json({ data: [{ id: 'x' }] })];
    const { models, calls } = service(() => answers[Math.min(calls.length - 1, 1)]!());
    const first = models.listAvailable();
    const second = models.listAvailable();
    outage.resolve(json({ detail: 'unavailable' }, 503));
    const degraded = ['m1', 'm2'];
    expect((await first).map((model) => model.id)).toEqual(degraded);
    expect((await second).map((model) => model.id)).toEqual(degraded);
    expect(calls).toHaveLength(1);
    expect(models.isDegraded()).toBe(true);
    // Once it has ended, the next forced load asks again.
    expect((await models.listAvailable(true)).map((model) => model.id)).toEqual(['x']);
    expect(calls).toHaveLength(2);
  });

  it('names the failure for another profile, which has no policy fallback', async () => {
    const { models, calls } = service(() => json({ detail: 'down' }, 502));
    await expect(models.listAvailable(false, 'p2')).rejects.toThrow('Failed to load private models: down');
    expect(calls[0]!.init!.headers).toMatchObject({ 'x-tavro-scoped-profile': 'p2' });
  });

  it('reads a private chat answer with its billing', async () => {
    const { models } = service(() =>
      json({
        status: 200,
        body: {
          choices: [
            {
              message: {
                content: [{ text: 'a' }, { text: 'b' }],
                tool_calls: [
                  { id: 't', function: { name: 'f', arguments: '{}' } },
                  { id: 5, function: { name: 'g', arguments: '{}' } },
                ],
              },
            },
          ],
        },
        cost: 0.25,
        asset_symbol: 'VEZ',
        payment_source: 'balance',
      }),
    );
    expect(await models.sendPrivateChat({ model: 'm', messages: [] })).toEqual({
      content: 'ab',
      toolCalls: [{ id: 't', function: { name: 'f', arguments: '{}' } }],
      billing: { cost: 0.25, asset_symbol: 'VEZ', payment_source: 'balance' },
    });
  });
});

function providerSetup() {
  const fake = createTestBridge();
  const areas = new Map<string, ReturnType<typeof memoryArea>>();
  const areaFor = (profileId: string) => {
    if (!areas.has(profileId)) areas.set(profileId, memoryArea());
    return areas.get(profileId)!;
  };
  const store = createProviderStore({
    bridge: fake.bridge,
    activeProfileId: () => fake.profile.activeProfileId,
    requireProfileId: () => fake.bridge.requireProfileId(),
    settingsArea: areaFor,
  });
  return { fake, store, areaFor };
}

describe('providerStore', () => {
  it('lists only chat providers, never other keys in the same slots', async () => {
    const { fake, store, areaFor } = providerSetup();
    areaFor('p1').text = JSON.stringify({ activeProvider: 'openai', activeModel: 'gpt-4o' });
    fake.handlers.set('get_configured_providers', () => ['lmstudio', 'openai', 'polymarket-clob', 'tavro', 'local-crypto-wallet']);
    fake.handlers.set('get_oauth_providers', () => []);
    await store.loadSettings();
    expect(store.state()).toMatchObject({
      configuredProviders: ['tavro', 'openai'],
      activeProvider: 'openai',
      activeModel: 'gpt-4o',
      isLoading: false,
    });
  });

  it('drops a load overtaken by a profile switch', async () => {
    const { fake, store, areaFor } = providerSetup();
    const keys = deferred<string[]>();
    areaFor('p1').text = JSON.stringify({ activeProvider: 'openai', activeModel: 'gpt-4o' });
    fake.handlers.set('get_configured_providers', () => keys.promise);
    fake.handlers.set('get_oauth_providers', () => []);
    const loading = store.loadSettings();
    fake.switchProfile('p2');
    keys.resolve(['openai']);
    await loading;
    expect(store.state()).toMatchObject({ configuredProviders: ['tavro'], activeProvider: 'tavro', activeModel: 'auto' });
  });

  it('stores nothing when the profile changes while the key is validated', async () => {
    const { fake, store } = providerSetup();
    fake.handlers.set('store_provider_key', () => null);
    const verdict = deferred<boolean>();
    const result = store.configureProvider('openai', 'sk-1', () => verdict.promise);
    fake.switchProfile('p2');
    verdict.resolve(true);
    expect(await result).toBe(false);
    expect(fake.callsOf('store_provider_key')).toEqual([]);
  });

  it('keeps a key stored across a profile switch with its original profile', async () => {
    const { fake, store } = providerSetup();
    const stored = deferred<null>();
    fake.handlers.set('store_provider_key', () => stored.promise);
    const result = store.configureProvider('anthropic', 'sk-ant-1');
    fake.switchProfile('p2');
    stored.resolve(null);
    expect(await result).toBe(true);
    expect(fake.callsOf('store_provider_key')).toEqual([{ profileId: 'p1', provider: 'anthropic', apiKey: 'sk-ant-1' }]);
    expect(store.configuredProviders()).toEqual(['tavro']);
  });

  it('says which key was refused', async () => {
    const { store } = providerSetup();
    expect(await store.configureProvider('openai', 'bad', async () => false)).toBe(false);
    expect(store.validationError()).toBe('Invalid API key for OpenAI. Please check and try again.');
    expect(await store.configureProvider('tavro', 'x')).toBe(false);
  });

  it('picks the first model for a provider that lacks the active one, and falls back to tavro on removal', async () => {
    const { fake, store, areaFor } = providerSetup();
    fake.handlers.set('store_provider_key', () => null);
    fake.handlers.set('clear_provider_key', () => null);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await store.configureProvider('anthropic', 'k');
    await store.setActiveProvider('anthropic');
    expect(store.activeModel()).toBe('claude-sonnet-4-20250514');
    expect(JSON.parse(areaFor('p1').text!)).toEqual({ activeProvider: 'anthropic', activeModel: 'claude-sonnet-4-20250514' });
    await store.setActiveProvider('openai');
    expect(store.activeProvider()).toBe('anthropic');
    await store.removeProvider('anthropic');
    expect(store.activeProvider()).toBe('tavro');
    expect(store.configuredProviders()).toEqual(['tavro']);
  });
});
