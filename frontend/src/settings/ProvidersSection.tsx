// The AI Providers section: the configured chat providers with the active one, adding an API-key
// provider after its key is checked with the provider itself, and the LM Studio block. The key
// goes from the field to the credential store; it is never stored in a document or logged.
import { useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { findProvider, kTavroProvider } from '../providers/catalog';
import { policyOf, publicTavroModelsAllowed, type PrivateChatPolicy } from '../providers/policy';
import type { ProviderStore } from '../providers/providerStore';
import { Icon } from '../frame/icons';

export type HttpFetch = (input: string, init?: RequestInit) => Promise<Response>;
export type KeyValidator = (apiKey: string) => Promise<boolean>;

const kApiBases = {
  anthropic: findProvider('anthropic')!.apiBaseUrl,
  openai: findProvider('openai')!.apiBaseUrl,
};

// Anthropic answers a good key with a reply, or 400 for a request it refuses; OpenAI lists its
// models. A network failure is an invalid key, and the failure itself is not logged: it may
// carry the request.
export function createKeyValidators(fetch: HttpFetch, bases: { anthropic: string; openai: string } = kApiBases): Record<string, KeyValidator> {
  return {
    anthropic: async (apiKey) => {
      try {
        const response = await fetch(`${bases.anthropic}/messages`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'x-api-key': apiKey, 'anthropic-version': '2023-06-01' },
          body: JSON.stringify({ model: 'claude-3-haiku-20240307', messages: [{ role: 'user', content: 'Hi' }], max_tokens: 1 }),
        });
        return response.ok || response.status === 400;
      } catch {
        return false;
      }
    },
    openai: async (apiKey) => {
      try {
        const response = await fetch(`${bases.openai}/models`, { method: 'GET', headers: { Authorization: `Bearer ${apiKey}` } });
        return response.ok;
      } catch {
        return false;
      }
    },
  };
}

export function providerConfigurationAllowed(policy: PrivateChatPolicy | null): boolean {
  return publicTavroModelsAllowed(policy) && !(policy?.disable_external_model_providers === true && policy?.disable_tavro_models === true);
}

const localAgentsAllowed = (policy: PrivateChatPolicy | null) =>
  (policy as { disable_local_agents?: unknown } | null)?.disable_local_agents !== true;

export interface ProvidersSectionDeps {
  providers: ProviderStore;
  validators: Record<string, KeyValidator>;
  // The account's private-chat policy, as the sign-in state holds it.
  policy: () => unknown;
  confirm: (text: string) => Promise<boolean>;
  // The LM Studio block with its heading, drawn when local agents are allowed.
  lmStudio?: ReactNode;
}

export function ProvidersSection({ deps }: { deps: ProvidersSectionDeps }) {
  const state = useStore(deps.providers.store);
  const [selected, setSelected] = useState('');
  const [apiKey, setApiKey] = useState('');
  const [shown, setShown] = useState(false);
  const [sectionError, setSectionError] = useState<string | null>(null);
  const policy = policyOf(deps.policy());
  const configurable = providerConfigurationAllowed(policy);
  const localAgents = localAgentsAllowed(policy);
  if (!configurable && !localAgents)
    return (
      <section>
        <h3>AI Providers</h3>
        <p className="settings-help">
          Your organization does not allow standard Tavro providers or local agents, so provider configuration is disabled by policy.
        </p>
      </section>
    );

  const { providers } = deps;
  const rows = state.configuredProviders.flatMap((id) => {
    const provider = findProvider(id);
    return provider === undefined ? [] : [provider];
  });
  const unconfigured = providers.getUnconfiguredProviders();
  const choice = findProvider(selected);

  const remove = async (id: string, name: string) => {
    if (!(await deps.confirm(`Remove ${name} configuration? Your credentials will be deleted.`))) return;
    try {
      setSectionError(null);
      await providers.removeProvider(id);
    } catch (error) {
      setSectionError(`Failed to remove ${name}: ${error instanceof Error ? error.message : String(error)}`);
    }
  };
  const add = async () => {
    if (choice === undefined) return;
    const added = await providers.configureProvider(choice.id, apiKey.trim(), deps.validators[choice.id]);
    if (!added) return;
    setSelected('');
    setApiKey('');
    setShown(false);
  };

  return (
    <section>
      <h3>AI Providers</h3>
      {configurable ? (
        <>
          <p className="settings-help">
            Connect your own account to use models directly from Anthropic, OpenAI, or Google. Tavro Models is always available with your VezarEvezu
            balance.
          </p>
          <ul className="settings-provider-rows">
            {rows.map((provider) => (
              <li key={provider.id} data-provider={provider.id}>
                <strong>{provider.name}</strong>
                {provider.id === kTavroProvider ? <span className="ui-badge">Default</span> : null}
                {provider.id === state.activeProvider ? <span className="ui-badge">Active</span> : null}
                {providers.getAuthType(provider.id) === 'oauth' ? <span className="ui-badge">Signed In</span> : null}
                <span className="settings-help">{provider.description}</span>
                {provider.id !== state.activeProvider ? (
                  <button type="button" onClick={() => void providers.setActiveProvider(provider.id)}>
                    Use
                  </button>
                ) : null}
                {provider.id !== kTavroProvider ? (
                  <button type="button" title="Remove provider" aria-label="Remove provider" onClick={() => void remove(provider.id, provider.name)}>
                    <Icon name="close" />
                  </button>
                ) : null}
              </li>
            ))}
          </ul>
          {unconfigured.length > 0 ? (
            <div className="settings-add-provider">
              <h4>Add Provider</h4>
              {sectionError !== null ? <p className="settings-error">{sectionError}</p> : null}
              <p className="settings-help">or use API key</p>
              <label className="settings-row">
                <span className="settings-row-text">
                  <span>Provider</span>
                  <span className="settings-help">Select a provider to configure with API key</span>
                </span>
                <select
                  aria-label="Select provider"
                  value={selected}
                  onChange={(event) => {
                    setSelected(event.target.value);
                    setApiKey('');
                    providers.clearValidationError();
                  }}
                >
                  <option value="">Select provider...</option>
                  {unconfigured.map((provider) => (
                    <option key={provider.id} value={provider.id}>
                      {provider.name}
                    </option>
                  ))}
                </select>
              </label>
              {choice !== undefined ? (
                <div className="settings-provider-key">
                  <span>API Key</span>
                  <span className="settings-help">
                    Your {choice.name} API key.{' '}
                    <a href={choice.docsUrl} target="_blank" rel="noreferrer">
                      Get one here
                    </a>
                  </span>
                  <input
                    type={shown ? 'text' : 'password'}
                    aria-label="API Key"
                    autoComplete="off"
                    placeholder={choice.keyPlaceholder ?? 'Enter API key...'}
                    value={apiKey}
                    onChange={(event) => {
                      setApiKey(event.target.value);
                      providers.clearValidationError();
                    }}
                  />
                  <button type="button" title={shown ? 'Hide API key' : 'Show API key'} onClick={() => setShown(!shown)}>
                    {shown ? 'Hide' : 'Show'}
                  </button>
                  {state.validationError !== null ? (
                    <p className="settings-error" role="alert">
                      {state.validationError}
                    </p>
                  ) : null}
                  <button type="button" disabled={apiKey.trim() === '' || state.isValidating} onClick={() => void add()}>
                    {state.isValidating ? 'Validating...' : 'Add Provider'}
                  </button>
                </div>
              ) : null}
            </div>
          ) : (
            <p className="settings-help">
              <span aria-hidden="true">✓</span> All available providers have been configured.
            </p>
          )}
        </>
      ) : null}
      {localAgents ? deps.lmStudio : null}
    </section>
  );
}
