// The chat providers the page knows, their built-in model lists, the ids Tavro Models expects
// and the names models are shown with.
export const kAutoModelId = 'auto';
export const kTavroProvider = 'tavro';
export const kTavroPrivateProvider = 'tavro-private';
export const kPrivateModelPlaceholder = 'organization/private-model';

export type ProviderAuth = 'none' | 'api_key' | 'oauth' | 'api_key_or_oauth';

export interface ModelEntry {
  id: string;
  name: string;
  contextWindow: number;
  description?: string;
}

export interface ChatProvider {
  id: string;
  name: string;
  description: string;
  auth: ProviderAuth;
  apiBaseUrl: string;
  docsUrl: string;
  keyPrefix?: string;
  keyPlaceholder?: string;
  oauth?: { authorizeUrl: string; tokenUrl: string; clientId: string; scopes: string[] };
}

export const kChatProviders: ChatProvider[] = [
  {
    id: 'tavro',
    name: 'Tavro Models',
    description: 'Use your VezarEvezu balance to access multiple AI models',
    auth: 'none',
    apiBaseUrl: 'https://api.tavro.ai',
    docsUrl: 'https://docs.tavro.ai',
  },
  {
    id: 'tavro-private',
    name: 'Tavro Private Models',
    description: 'Organization-managed private models via tavro-private-models',
    auth: 'none',
    apiBaseUrl: 'https://api.tavro.ai',
    docsUrl: 'https://docs.tavro.ai',
  },
  {
    id: 'anthropic',
    name: 'Anthropic',
    description: 'Direct access to Claude models with your Anthropic API key',
    auth: 'api_key',
    apiBaseUrl: 'https://api.anthropic.com/v1',
    docsUrl: 'https://docs.anthropic.com',
    keyPrefix: 'sk-ant-',
    keyPlaceholder: 'sk-ant-…',
  },
  {
    id: 'openai',
    name: 'OpenAI',
    description: 'Direct access to GPT models with your OpenAI API key',
    auth: 'api_key',
    apiBaseUrl: 'https://api.openai.com/v1',
    docsUrl: 'https://platform.openai.com/docs',
    keyPrefix: 'sk-',
    keyPlaceholder: 'sk-…',
  },
];

export const kAddableProviders = ['anthropic', 'openai'];

export function findProvider(id: string): ChatProvider | undefined {
  return kChatProviders.find((provider) => provider.id === id);
}

export const isTavroProvider = (id: string) => id === kTavroProvider || id === kTavroPrivateProvider;

export function supportsApiKey(provider: ChatProvider): boolean {
  return provider.auth === 'api_key' || provider.auth === 'api_key_or_oauth';
}

export function supportsOAuth(provider: ChatProvider): boolean {
  return (provider.auth === 'oauth' || provider.auth === 'api_key_or_oauth') && provider.oauth !== undefined;
}

// Only these become chat providers: other credentials share the same key slots (LM Studio, the
// market and wallet keys) and must never show up as picker tabs.
export function isChatCatalogProvider(id: string): boolean {
  const provider = findProvider(id);
  return provider !== undefined && !isTavroProvider(id) && (supportsApiKey(provider) || supportsOAuth(provider));
}

const claude = (id: string, name: string): ModelEntry => ({ id, name, contextWindow: 200_000 });

export const kBuiltInModels: Record<string, ModelEntry[]> = {
  anthropic: [
    claude('claude-sonnet-4-20250514', 'Claude Sonnet 4'),
    claude('claude-opus-4-20250514', 'Claude Opus 4'),
    claude('claude-3-5-sonnet-20241022', 'Claude 3.5 Sonnet'),
    claude('claude-3-opus-20240229', 'Claude 3 Opus'),
    claude('claude-3-haiku-20240307', 'Claude 3 Haiku'),
  ],
  openai: [
    { id: 'gpt-4o', name: 'GPT-4o', contextWindow: 128_000 },
    { id: 'gpt-4o-mini', name: 'GPT-4o Mini', contextWindow: 128_000 },
    { id: 'gpt-4-turbo', name: 'GPT-4 Turbo', contextWindow: 128_000 },
    { id: 'o1', name: 'o1', contextWindow: 200_000 },
    { id: 'o1-mini', name: 'o1 Mini', contextWindow: 128_000 },
  ],
};

const kModelAliases: Record<string, string> = {
  'anthropic/claude-sonnet-4-20250514': 'anthropic/claude-sonnet-4',
  'claude-sonnet-4-20250514': 'anthropic/claude-sonnet-4',
  'anthropic/claude-opus-4-20250514': 'anthropic/claude-opus-4.5',
  'claude-opus-4-20250514': 'anthropic/claude-opus-4.5',
  'anthropic/claude-haiku-4-20250514': 'anthropic/claude-haiku-4.5',
  'claude-haiku-4-20250514': 'anthropic/claude-haiku-4.5',
  'claude-haiku-3-20240307': 'anthropic/claude-3-haiku-20240307',
};

// Every model id sent to Tavro Models goes through here.
export function tavroModelId(id: string): string {
  return kModelAliases[id] ?? id;
}

const kModelNames: Record<string, string> = {
  'anthropic/claude-opus-4.5': 'Claude Opus 4.5',
  'anthropic/claude-sonnet-4': 'Claude Sonnet 4',
  'anthropic/claude-haiku-4.5': 'Claude Haiku 4.5',
  'openai/gpt-5': 'GPT-5',
  'openai/gpt-4o': 'GPT-4o',
  'openai/gpt-4o-mini': 'GPT-4o Mini',
  'google/gemini-2.5-pro': 'Gemini 2.5 Pro',
  'google/gemini-2.5-flash': 'Gemini 2.5 Flash',
  'google/gemini-3-flash-preview': 'Gemini 3 Flash',
  'moonshotai/kimi-k2.5': 'Kimi K2.5',
  'moonshotai/kimi-k3': 'Kimi K3',
};

export function modelDisplayName(id: string): string {
  return kModelNames[id] ?? id;
}

export const kRoutingPreferences = [
  { id: 'fastest', name: 'Fastest', description: 'Tavro default — throughput-biased, price-capped routing' },
  { id: 'cheapest', name: 'Cheapest', description: 'Lowest price — routes to the cheapest healthy provider' },
] as const;

export function providerSort(preference: string | null | undefined): 'price' | undefined {
  return preference === 'cheapest' ? 'price' : undefined;
}
