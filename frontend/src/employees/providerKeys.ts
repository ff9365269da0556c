// Provider keys in the editor: which provider the key is for, its address and prices, the rule that
// must hold before a save, and the method a credential proposal carries. Prices are typed in dollars
// per million tokens and stored in micro-units.
import type { ProviderKeyMethod } from './modelCredentialSetup';
import type { ModelSelection } from './modelConnection';

export const kProviderKeyLabels: Array<[string, string]> = [
  ['openai', 'OpenAI'],
  ['anthropic', 'Anthropic'],
  ['gemini', 'Google Gemini'],
  ['azure_openai', 'Azure OpenAI'],
  ['bedrock_api_key', 'Amazon Bedrock (API key)'],
  ['bedrock_access_key', 'Amazon Bedrock (access key)'],
  ['xai', 'xAI'],
  ['groq', 'Groq'],
  ['deepseek', 'DeepSeek'],
  ['mistral', 'Mistral'],
  ['openrouter', 'OpenRouter'],
  ['togetherai', 'Together AI'],
  ['fireworks', 'Fireworks'],
  ['custom', 'Custom (OpenAI-compatible)'],
];

export const needsAddress = (provider: string) => provider === 'custom' || provider === 'azure_openai';
export const needsPrices = (provider: string) => provider === 'custom';

export interface ProviderKeyDraft {
  provider: string;
  address: string;
  // Dollars per million tokens, as typed.
  prices: { input: string; cached: string; output: string };
}

const kMicro = 1_000_000;
const dollars = (micro: number | undefined) => (micro === undefined ? '' : String(micro / kMicro));

// The draft the editor opens with: the stored first key, else OpenAI.
export function providerKeyDraftOf(stored: ModelSelection): ProviderKeyDraft {
  const key = stored.provider === 'provider_keys' ? stored.providerKeyCredentials[0] : undefined;
  return {
    provider: key?.provider ?? 'openai',
    address: key?.baseUrl ?? '',
    prices: { input: dollars(key?.prices?.input), cached: dollars(key?.prices?.cached), output: dollars(key?.prices?.output) },
  };
}

const price = (text: string): number | null => {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  return Number.isFinite(value) && value >= 0 ? value : null;
};

const httpsAddress = (text: string) => text.trim().startsWith('https://') && !/\s/.test(text.trim());

// The provider-key checks of the editor's order; null when they hold.
export function providerKeyRule(draft: ProviderKeyDraft, modelId: string, fallbackModelId: string): string | null {
  if (modelId.trim() === '') return 'A model ID is required: the model your provider key runs.';
  if (fallbackModelId.trim() === '') return 'Choose the Tavro Private Model your provider keys fall back to.';
  if (needsAddress(draft.provider) && !httpsAddress(draft.address)) return "Enter the provider's HTTPS address.";
  if (needsPrices(draft.provider) && [draft.prices.input, draft.prices.cached, draft.prices.output].some((text) => price(text) === null)) {
    return "Enter the custom provider's prices in dollars per million tokens.";
  }
  return null;
}

// The method a proposal carries: the address only where the provider needs one, prices only for custom.
export function providerKeyMethod(draft: ProviderKeyDraft): ProviderKeyMethod {
  const method: ProviderKeyMethod['provider_key'] = { provider: draft.provider };
  if (needsAddress(draft.provider)) method.base_url = draft.address.trim();
  if (needsPrices(draft.provider)) {
    const micro = (text: string) => Math.round((price(text) ?? 0) * kMicro);
    method.prices = { input: micro(draft.prices.input), cached: micro(draft.prices.cached), output: micro(draft.prices.output) };
  }
  return { provider_key: method };
}

// A method differs from the stored first key in any member it carries, or when there is none.
export function providerKeyChanged(stored: ModelSelection, method: ProviderKeyMethod): boolean {
  const key = stored.provider === 'provider_keys' ? stored.providerKeyCredentials[0] : undefined;
  if (key === undefined) return true;
  const next = method.provider_key;
  if (next.provider !== key.provider || (next.base_url ?? undefined) !== (needsAddress(next.provider) ? key.baseUrl : undefined)) return true;
  const storedPrices = needsPrices(next.provider) ? key.prices : undefined;
  return JSON.stringify(next.prices ?? null) !== JSON.stringify(storedPrices === undefined ? null : { input: storedPrices.input, cached: storedPrices.cached, output: storedPrices.output });
}
