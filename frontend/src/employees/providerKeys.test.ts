import { describe, expect, it } from 'vitest';
import { defaultSelection, type ModelSelection } from './modelConnection';
import { kProviderKeyProviders } from './modelCredentialSetup';
import { kProviderKeyLabels, providerKeyChanged, providerKeyDraftOf, providerKeyMethod, providerKeyRule, type ProviderKeyDraft } from './providerKeys';

const draft = (provider: string, address = '', prices = { input: '', cached: '', output: '' }): ProviderKeyDraft => ({ provider, address, prices });
const custom = draft('custom', 'https://llm.example.test/v1', { input: '2.5', cached: '0.25', output: '10' });
const stored = (key: ModelSelection['providerKeyCredentials'][number]): ModelSelection => ({
  ...defaultSelection('m'),
  provider: 'provider_keys',
  providerKeyCredentials: [key],
});
const storedCustom = stored({
  provider: 'custom',
  secretRef: 'tavro-secrets://k',
  baseUrl: 'https://llm.example.test/v1',
  prices: { input: 2_500_000, cached: 250_000, output: 10_000_000 },
});

describe('provider keys', () => {
  it('offers exactly the providers a proposal may name', () => {
    expect(kProviderKeyLabels.map(([value]) => value)).toEqual(kProviderKeyProviders);
  });

  it.each<[string, ProviderKeyDraft, string, string, string | null]>([
    ['no model', draft('openai'), ' ', 'opus', 'A model ID is required: the model your provider key runs.'],
    ['no fallback', draft('openai'), 'gpt-5', '', 'Choose the Tavro Private Model your provider keys fall back to.'],
    ['OpenAI needs nothing else', draft('openai'), 'gpt-5', 'opus', null],
    ['Azure without an address', draft('azure_openai'), 'gpt-5', 'opus', "Enter the provider's HTTPS address."],
    ['Azure over plain http', draft('azure_openai', 'http://a.example.test'), 'gpt-5', 'opus', "Enter the provider's HTTPS address."],
    ['an address with a blank', draft('custom', 'https://a.example.test/ v1'), 'm', 'opus', "Enter the provider's HTTPS address."],
    ['Azure with its address', draft('azure_openai', ' https://a.example.test '), 'gpt-5', 'opus', null],
    ['custom without prices', draft('custom', 'https://a.example.test'), 'm', 'opus', "Enter the custom provider's prices in dollars per million tokens."],
    ['custom with a negative price', { ...custom, prices: { ...custom.prices, cached: '-1' } }, 'm', 'opus', "Enter the custom provider's prices in dollars per million tokens."],
    ['custom with a word for a price', { ...custom, prices: { ...custom.prices, output: 'ten' } }, 'm', 'opus', "Enter the custom provider's prices in dollars per million tokens."],
    ['custom complete', custom, 'm', 'opus', null],
  ])('%s', (_, value, modelId, fallback, text) => {
    expect(providerKeyRule(value, modelId, fallback)).toBe(text);
  });

  it('sends the address only where needed and prices in micro-units for custom', () => {
    expect(providerKeyMethod(draft('openai', 'https://ignored.example.test', custom.prices))).toEqual({ provider_key: { provider: 'openai' } });
    expect(providerKeyMethod(draft('azure_openai', ' https://a.example.test '))).toEqual({ provider_key: { provider: 'azure_openai', base_url: 'https://a.example.test' } });
    expect(providerKeyMethod(custom)).toEqual({
      provider_key: { provider: 'custom', base_url: 'https://llm.example.test/v1', prices: { input: 2_500_000, cached: 250_000, output: 10_000_000 } },
    });
  });

  it('opens on the stored first key, prices shown in dollars', () => {
    expect(providerKeyDraftOf(storedCustom)).toEqual(custom);
    expect(providerKeyDraftOf(defaultSelection(null))).toEqual(draft('openai'));
  });

  it('counts a method as changed against the stored first key', () => {
    expect(providerKeyChanged(storedCustom, providerKeyMethod(custom))).toBe(false);
    expect(providerKeyChanged(storedCustom, providerKeyMethod({ ...custom, prices: { ...custom.prices, output: '11' } }))).toBe(true);
    expect(providerKeyChanged(storedCustom, providerKeyMethod({ ...custom, address: 'https://other.example.test' }))).toBe(true);
    expect(providerKeyChanged(storedCustom, providerKeyMethod(draft('openai')))).toBe(true);
    expect(providerKeyChanged(stored({ provider: 'openai', secretRef: 'tavro-secrets://k' }), providerKeyMethod(draft('openai')))).toBe(false);
    expect(providerKeyChanged(defaultSelection(null), providerKeyMethod(draft('openai')))).toBe(true);
  });
});
