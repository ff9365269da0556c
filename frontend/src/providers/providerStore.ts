// The active chat provider and model of the active profile, and which providers it has keys
// for. Reloaded on every profile change; a load overtaken by a newer one or by a profile switch
// leaves no trace.
import { createStore } from 'zustand/vanilla';
import { parseStored, type SettingsArea } from '../bridge/settings';
import type { ChatBridge } from '../core/chatBridge';
import {
  findProvider,
  isChatCatalogProvider,
  isTavroProvider,
  kAutoModelId,
  kBuiltInModels,
  kTavroPrivateProvider,
  kTavroProvider,
  type ModelEntry,
} from './catalog';

export interface ProviderState {
  activeProvider: string;
  activeModel: string;
  configuredProviders: string[];
  oauthProviders: string[];
  providerModels: Record<string, ModelEntry[]>;
  isValidating: boolean;
  validationError: string | null;
  isLoading: boolean;
}

const initialProviderState = (): ProviderState => ({
  activeProvider: kTavroProvider,
  activeModel: kAutoModelId,
  configuredProviders: [kTavroProvider],
  oauthProviders: [],
  providerModels: {
    tavro: [],
    'tavro-private': [],
    anthropic: [...kBuiltInModels.anthropic!],
    openai: [...kBuiltInModels.openai!],
  },
  isValidating: false,
  validationError: null,
  isLoading: true,
});

export interface ProviderStoreDeps {
  bridge: Pick<ChatBridge, 'invoke' | 'desktop'>;
  activeProfileId: () => string | null;
  requireProfileId: () => string;
  settingsArea: (profileId: string) => SettingsArea;
}

const providerName = (id: string) => findProvider(id)?.name ?? id;

function stringList(value: unknown): string[] {
  return Array.isArray(value) ? (value as unknown[]).filter((item): item is string => typeof item === 'string') : [];
}

export function createProviderStore(deps: ProviderStoreDeps) {
  const store = createStore<ProviderState>()(initialProviderState);
  let generation = 0;
  const get = () => store.getState();
  const command = async <T>(name: string, args: Record<string, unknown>, fallback: T): Promise<T> =>
    deps.bridge.desktop() ? deps.bridge.invoke<T>(name, args) : fallback;

  const save = async () => {
    const profileId = deps.activeProfileId();
    if (profileId === null) return;
    const { activeProvider, activeModel } = get();
    try {
      await deps.settingsArea(profileId).write(JSON.stringify({ activeProvider, activeModel }));
    } catch (error) {
      console.warn('Failed to save provider settings:', error);
    }
  };

  const api = {
    store,
    state: get,
    activeProvider: () => get().activeProvider,
    activeModel: () => get().activeModel,
    configuredProviders: () => get().configuredProviders,
    oauthProviders: () => get().oauthProviders,
    isValidating: () => get().isValidating,
    validationError: () => get().validationError,
    isLoading: () => get().isLoading,
    isAutoModel: () => get().activeModel === kAutoModelId,

    async loadSettings(): Promise<void> {
      const mine = ++generation;
      store.setState({ ...initialProviderState(), providerModels: get().providerModels });
      const profileId = deps.activeProfileId();
      if (profileId === null) {
        store.setState({ isLoading: false });
        return;
      }
      const current = () => mine === generation && deps.activeProfileId() === profileId;
      const stored = (async () => {
        try {
          const value = parseStored(await deps.settingsArea(profileId).read());
          if (!current() || typeof value !== 'object' || value === null) return;
          const fields = value as Record<string, unknown>;
          const patch: Partial<ProviderState> = {};
          if (typeof fields.activeProvider === 'string' && fields.activeProvider !== '')
            patch.activeProvider = fields.activeProvider;
          if (typeof fields.activeModel === 'string' && fields.activeModel !== '') patch.activeModel = fields.activeModel;
          store.setState(patch);
        } catch {
          // The defaults stay.
        }
      })();
      const providers = (async () => {
        try {
          const [keyed, oauth] = await Promise.all([
            command<unknown>('get_configured_providers', { profileId }, []),
            command<unknown>('get_oauth_providers', { profileId }, []),
          ]);
          if (!current()) return;
          const oauthProviders = stringList(oauth).filter(isChatCatalogProvider);
          const configured = [kTavroProvider];
          for (const id of [...stringList(keyed), ...oauthProviders])
            if (id !== kTavroProvider && isChatCatalogProvider(id) && !configured.includes(id)) configured.push(id);
          store.setState({ configuredProviders: configured, oauthProviders });
        } catch {
          // The defaults stay.
        }
      })();
      await Promise.all([stored, providers]);
      if (mine === generation) store.setState({ isLoading: false });
    },

    async configureProvider(
      provider: string,
      apiKey: string,
      validate?: (key: string) => Promise<boolean>,
    ): Promise<boolean> {
      if (isTavroProvider(provider)) return false;
      let profileId: string;
      try {
        profileId = deps.requireProfileId();
      } catch (error) {
        store.setState({ validationError: `Failed to configure ${providerName(provider)}: ${messageOf(error)}` });
        return false;
      }
      const same = () => deps.activeProfileId() === profileId;
      store.setState({ isValidating: true, validationError: null });
      try {
        if (validate !== undefined) {
          const valid = await validate(apiKey);
          if (!same()) return false;
          if (!valid) {
            store.setState({ validationError: `Invalid API key for ${providerName(provider)}. Please check and try again.` });
            return false;
          }
        }
        await deps.bridge.invoke('store_provider_key', { profileId, provider, apiKey });
        if (!same()) return true;
        const { configuredProviders } = get();
        if (!configuredProviders.includes(provider))
          store.setState({ configuredProviders: [...configuredProviders, provider] });
        return true;
      } catch (error) {
        if (same()) store.setState({ validationError: `Failed to configure ${providerName(provider)}: ${messageOf(error)}` });
        return false;
      } finally {
        if (same()) store.setState({ isValidating: false });
      }
    },

    // No provider of the catalog has an OAuth configuration yet: there is nothing to start.
    async configureOAuthProvider(provider: string): Promise<boolean> {
      store.setState({ validationError: `${providerName(provider)} does not offer OAuth sign-in.` });
      return false;
    },

    async removeProvider(provider: string): Promise<void> {
      if (isTavroProvider(provider)) return;
      const profileId = deps.requireProfileId();
      await deps.bridge.invoke('clear_provider_key', { profileId, provider });
      const state = get();
      if (state.oauthProviders.includes(provider)) {
        await deps.bridge.invoke('clear_oauth_credentials', { profileId, provider });
      }
      store.setState({
        oauthProviders: get().oauthProviders.filter((id) => id !== provider),
        configuredProviders: get().configuredProviders.filter((id) => id !== provider),
      });
      if (get().activeProvider === provider) await api.setActiveProvider(kTavroProvider);
    },

    isProviderConfigured: (provider: string) => get().configuredProviders.includes(provider),
    async getApiKey(provider: string): Promise<string | null> {
      if (isTavroProvider(provider)) return null;
      const key = await command<unknown>('get_provider_key', { profileId: deps.requireProfileId(), provider }, null);
      return typeof key === 'string' ? key : null;
    },
    getAuthType(provider: string): 'oauth' | 'api_key' | null {
      if (isTavroProvider(provider)) return null;
      if (get().oauthProviders.includes(provider)) return 'oauth';
      return get().configuredProviders.includes(provider) ? 'api_key' : null;
    },
    async setActiveProvider(provider: string): Promise<void> {
      if (provider !== kTavroPrivateProvider && !get().configuredProviders.includes(provider)) return;
      const models = get().providerModels[provider] ?? [];
      const patch: Partial<ProviderState> = { activeProvider: provider };
      if (models.length > 0 && !models.some((model) => model.id === get().activeModel)) patch.activeModel = models[0]!.id;
      store.setState(patch);
      await save();
    },
    async setActiveModel(model: string): Promise<void> {
      store.setState({ activeModel: model });
      await save();
    },
    setProviderModels: (provider: string, models: ModelEntry[]) =>
      store.setState({ providerModels: { ...get().providerModels, [provider]: models } }),
    getModels: (provider: string) => get().providerModels[provider] ?? [],
    resolvedModel(): string {
      const { activeModel, activeProvider, providerModels } = get();
      if (activeModel !== kAutoModelId && activeModel !== '') return activeModel;
      return providerModels[activeProvider]?.[0]?.id ?? activeModel;
    },
    clearValidationError: () => store.setState({ validationError: null }),
    getUnconfiguredProviders: () =>
      ['anthropic', 'openai'].filter((id) => !get().configuredProviders.includes(id)).map((id) => findProvider(id)!),
  };
  return api;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message || 'Unknown error';
  return typeof error === 'string' && error !== '' ? error : 'Unknown error';
}

export type ProviderStore = ReturnType<typeof createProviderStore>;
