import { describe, expect, it } from 'vitest';
import { buildLlmConnection, defaultSelection, parseModelSelection, type ModelSelection } from './modelConnection';

const ref = (item: string) => `tavro-secrets://vault-1/${item}/api_key`;
const codex = (patch: Partial<ModelSelection>): ModelSelection => ({ ...defaultSelection('gpt-5-codex'), provider: 'codex', ...patch });

describe('llm_connection', () => {
  it('builds nothing for the Tavro gateway and a bare provider for private models', () => {
    expect(buildLlmConnection(defaultSelection('m'))).toBeNull();
    expect(buildLlmConnection({ ...defaultSelection(null), provider: 'tavro_private_models' })).toEqual({ provider: 'tavro_private_models' });
  });

  it('refuses two Codex credentials without an owner fallback', () => {
    const selection = codex({
      codexCredentials: [
        { method: 'api_key', secretRef: ref('a') },
        { method: 'chatgpt_subscription', oauthConnectionId: 'conn-1' },
      ],
    });
    expect(() => buildLlmConnection(selection)).toThrow('Several Codex credentials need a Codex model and a Tavro Private Model fallback');
    expect(buildLlmConnection({ ...selection, ownerFallback: { modelId: ' private-1 ', fallbackModels: [] } })).toEqual({
      provider: 'codex',
      credentials: [
        { method: 'api_key', secret_ref: ref('a') },
        { method: 'chatgpt_subscription', oauth_connection_id: 'conn-1' },
      ],
      model_id: 'gpt-5-codex',
      fallback: { provider: 'tavro_private_models', model_id: 'private-1' },
    });
  });

  it.each([
    ['no method', codex({}), 'Codex requires an authentication method (api_key or chatgpt_subscription)'],
    ['a plain key', codex({ credentialKind: 'api_key', credentialRef: 'sk-live-123' }), 'Codex requires a tavro-secrets://{vault_id}/{item_id}/{field} credential reference'],
    ['no sign-in', codex({ credentialKind: 'chatgpt_subscription', credentialRef: ' ' }), 'A ChatGPT credential requires a ChatGPT sign-in'],
    ['provider keys without keys', { ...defaultSelection('m'), provider: 'provider_keys' }, 'Provider keys are added through a reviewed approval'],
    [
      'provider keys without a fallback',
      { ...defaultSelection('m'), provider: 'provider_keys', providerKeyCredentials: [{ provider: 'openai', secretRef: ref('k') }] },
      'Provider keys need a model and a Tavro Private Model fallback',
    ],
    [
      'an empty fallback model',
      { ...defaultSelection('m'), provider: 'provider_keys', providerKeyCredentials: [{ provider: 'openai', secretRef: ref('k') }], ownerFallback: { modelId: ' ', fallbackModels: [] } },
      'Choose the Tavro Private Model to fall back to',
    ],
  ])('refuses %s', (_name, selection, message) => {
    expect(() => buildLlmConnection(selection)).toThrow(message);
  });

  it('parses a connection back, dropping credentials that break the rules', () => {
    const selection = parseModelSelection(
      {
        provider: ' codex ',
        credentials: [
          { method: 'api_key', secret_ref: ref('a'), name: ' Work ' },
          { method: 'api_key', secret_ref: '' },
          { method: 'chatgpt_subscription', oauth_connection_id: 'conn-1' },
          'junk',
        ],
        fallback: { model_id: 'private-1', fallback_models: ['p2', 3] },
      },
      ' gpt-5-codex ',
      ['x'],
      null,
    );
    expect(selection).toMatchObject({
      provider: 'codex',
      modelId: 'gpt-5-codex',
      credentialRef: ref('a'),
      credentialKind: 'api_key',
      codexCredentials: [
        { method: 'api_key', secretRef: ref('a'), name: 'Work' },
        { method: 'chatgpt_subscription', oauthConnectionId: 'conn-1' },
      ],
      ownerFallback: { modelId: 'private-1', fallbackModels: ['p2'] },
      fallbackModels: ['x'],
    });
    expect(parseModelSelection(null, 'm', undefined, undefined)).toEqual(defaultSelection('m'));
  });
});
