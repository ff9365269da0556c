// An employee's model connection: the page's `ModelSelection` and the vendor's "llm_connection".
// Secrets never pass through here, only vault references ("tavro-secrets://{vault}/{item}/{field}").
import { isObject } from './records';

export type CodexCredential =
  | { method: 'api_key'; secretRef: string; name?: string }
  | { method: 'chatgpt_subscription'; oauthConnectionId: string; name?: string };

export interface ProviderKeyCredential {
  provider: string;
  secretRef: string;
  baseUrl?: string;
  prices?: { input: number; cached: number; output: number };
  name?: string;
}

export interface ModelSelection {
  provider: string;
  credentialRef: string | null;
  credentialKind: 'api_key' | 'chatgpt_subscription' | null;
  codexCredentials: CodexCredential[];
  providerKeyCredentials: ProviderKeyCredential[];
  ownerFallback: { modelId: string; fallbackModels: string[] } | null;
  modelId: string | null;
  fallbackModels: string[];
  modelConfig: Record<string, unknown> | null;
}

export const kVaultRefPrefix = 'tavro-secrets://';

export function defaultSelection(modelId: string | null): ModelSelection {
  return {
    provider: 'tavro',
    credentialRef: null,
    credentialKind: null,
    codexCredentials: [],
    providerKeyCredentials: [],
    ownerFallback: null,
    modelId,
    fallbackModels: [],
    modelConfig: null,
  };
}

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';
const withName = <T extends object>(record: T, name: unknown): T => (nonEmpty(name) ? { ...record, name: name.trim() } : record);
const textList = (value: unknown): string[] => (Array.isArray(value) ? value.filter(nonEmpty) : []);

export function parseModelSelection(connection: unknown, modelId: unknown, fallbackModels: unknown, modelConfig: unknown): ModelSelection {
  const selection = defaultSelection(nonEmpty(modelId) ? modelId.trim() : null);
  selection.fallbackModels = textList(fallbackModels);
  selection.modelConfig = isObject(modelConfig) ? modelConfig : null;
  if (!isObject(connection)) return selection;
  selection.provider = nonEmpty(connection.provider) ? connection.provider.trim() : 'tavro';
  const credentials = Array.isArray(connection.credentials) ? connection.credentials.filter(isObject) : [];
  if (selection.provider === 'codex') {
    for (const credential of credentials) {
      if (credential.method === 'api_key' && nonEmpty(credential.secret_ref)) {
        selection.codexCredentials.push(withName({ method: 'api_key', secretRef: credential.secret_ref }, credential.name));
      } else if (credential.method === 'chatgpt_subscription' && nonEmpty(credential.oauth_connection_id)) {
        selection.codexCredentials.push(withName({ method: 'chatgpt_subscription', oauthConnectionId: credential.oauth_connection_id }, credential.name));
      }
    }
  } else if (selection.provider === 'provider_keys') {
    for (const credential of credentials) {
      if (!nonEmpty(credential.provider) || !nonEmpty(credential.secret_ref)) continue;
      const key: ProviderKeyCredential = { provider: credential.provider, secretRef: credential.secret_ref };
      if (nonEmpty(credential.base_url)) key.baseUrl = credential.base_url;
      const prices = credential.prices;
      if (isObject(prices) && typeof prices.input === 'number' && typeof prices.cached === 'number' && typeof prices.output === 'number') {
        key.prices = { input: prices.input, cached: prices.cached, output: prices.output };
      }
      selection.providerKeyCredentials.push(withName(key, credential.name));
    }
  }
  const firstCodex = selection.codexCredentials[0];
  selection.credentialRef =
    firstCodex !== undefined
      ? firstCodex.method === 'api_key'
        ? firstCodex.secretRef
        : firstCodex.oauthConnectionId
      : (selection.providerKeyCredentials[0]?.secretRef ?? (nonEmpty(connection.credential_ref) ? connection.credential_ref : null));
  selection.credentialKind = firstCodex?.method ?? null;
  const fallback = connection.fallback;
  if (isObject(fallback) && nonEmpty(fallback.model_id)) {
    selection.ownerFallback = { modelId: fallback.model_id, fallbackModels: textList(fallback.fallback_models) };
  }
  return selection;
}

function vaultRef(ref: string | undefined, who: string): string {
  if (ref === undefined || !ref.startsWith(kVaultRefPrefix)) {
    throw new Error(`${who} requires a tavro-secrets://{vault_id}/{item_id}/{field} credential reference`);
  }
  return ref;
}

function fallbackBody(fallback: ModelSelection['ownerFallback']): Record<string, unknown> | undefined {
  if (fallback === null) return undefined;
  const modelId = fallback.modelId.trim();
  if (modelId === '') throw new Error('Choose the Tavro Private Model to fall back to');
  return { provider: 'tavro_private_models', model_id: modelId, ...(fallback.fallbackModels.length > 0 ? { fallback_models: fallback.fallbackModels } : {}) };
}

// The "llm_connection" of a selection, or null for the Tavro gateway. Throws the texts shown to the user
// before anything is sent.
export function buildLlmConnection(selection: ModelSelection): Record<string, unknown> | null {
  switch (selection.provider) {
    case 'tavro':
      return null;
    case 'tavro_private_models':
      return { provider: 'tavro_private_models' };
    case 'codex': {
      let credentials: CodexCredential[] = selection.codexCredentials;
      if (credentials.length === 0) {
        if (selection.credentialKind === null) throw new Error('Codex requires an authentication method (api_key or chatgpt_subscription)');
        credentials = [
          selection.credentialKind === 'api_key'
            ? { method: 'api_key', secretRef: selection.credentialRef ?? '' }
            : { method: 'chatgpt_subscription', oauthConnectionId: selection.credentialRef ?? '' },
        ];
      }
      const sent = credentials.map((credential) => {
        if (credential.method === 'chatgpt_subscription') {
          if (credential.oauthConnectionId.trim() === '') throw new Error('A ChatGPT credential requires a ChatGPT sign-in');
          return { method: 'chatgpt_subscription', oauth_connection_id: credential.oauthConnectionId };
        }
        return { method: 'api_key', secret_ref: vaultRef(credential.secretRef, 'Codex') };
      });
      if (sent.length > 1 && (selection.modelId === null || selection.modelId.trim() === '' || selection.ownerFallback === null)) {
        throw new Error('Several Codex credentials need a Codex model and a Tavro Private Model fallback');
      }
      const fallback = fallbackBody(selection.ownerFallback);
      return {
        provider: 'codex',
        credentials: sent,
        ...(selection.modelId !== null && selection.modelId !== '' ? { model_id: selection.modelId } : {}),
        ...(fallback === undefined ? {} : { fallback }),
      };
    }
    case 'provider_keys': {
      if (selection.providerKeyCredentials.length === 0) throw new Error('Provider keys are added through a reviewed approval');
      if (selection.modelId === null || selection.modelId.trim() === '' || selection.ownerFallback === null) {
        throw new Error('Provider keys need a model and a Tavro Private Model fallback');
      }
      const credentials = selection.providerKeyCredentials.map((key) => ({
        provider: key.provider,
        ...(key.baseUrl === undefined ? {} : { base_url: key.baseUrl }),
        ...(key.prices === undefined ? {} : { prices: key.prices }),
        secret_ref: vaultRef(key.secretRef, 'A provider key'),
      }));
      return { provider: 'provider_keys', credentials, model_id: selection.modelId, fallback: fallbackBody(selection.ownerFallback) };
    }
    default:
      return { provider: selection.provider, ...(selection.credentialRef === null ? {} : { credential_ref: selection.credentialRef }) };
  }
}
