import { describe, expect, it } from 'vitest';
import {
  catalogRule,
  catalogStatus,
  chipKey,
  credentialLine,
  fallbackOffers,
  fallbackPlaceholder,
  kEmployeeProviders,
  modelConfigOf,
  modelIdHint,
  modelIdPlaceholder,
  ownerFallbackTexts,
  providerNote,
  suggestedModel,
  unacceptedRule,
  usesCredentialReference,
} from './modelChoices';

const models = [
  { modelId: 'opus-4-8', label: 'Opus 4.8', recommended: false },
  { modelId: 'sonnet-5', label: 'Sonnet 5', recommended: true },
];

describe('the employee providers', () => {
  it('lists seven providers, the cloud running four of them', () => {
    expect(kEmployeeProviders.map((row) => row.id)).toEqual(['tavro', 'tavro_private_models', 'claude_code', 'codex', 'provider_keys', 'gemini', 'grok']);
    expect(kEmployeeProviders.filter((row) => !row.accepted).map((row) => row.id)).toEqual(['claude_code', 'gemini', 'grok']);
  });

  it.each([
    ['tavro', 'Routed through the Tavro Models gateway.', null],
    ['codex', "Your ChatGPT / Codex subscription, as this Employee's brain.", null],
    [
      'gemini',
      "Tavro Cloud can't run Employees on Antigravity yet; it is being added in tavro-vorn#298. Your choices here stay in the editor until then.",
      "Tavro Cloud can't run Employees on Antigravity yet (tavro-vorn#298).",
    ],
    ['grok', "Tavro Cloud can't run Employees on Grok yet; it is being added in tavro-vorn#298. Your choices here stay in the editor until then.", "Tavro Cloud can't run Employees on Grok yet (tavro-vorn#298)."],
    // A connection the table does not know is the cloud's: it runs.
    ['tavro_models', 'Connection "tavro_models" reported by Tavro Cloud.', null],
  ])('%s reads its note and rule', (id, note, rule) => {
    expect(providerNote(id)).toBe(note);
    expect(unacceptedRule(id)).toBe(rule);
  });

  it.each([
    ['tavro', "Leave blank for Tavro's default model", "Tavro will choose its default model; the exact ID appears here after saving.", false],
    ['tavro_private_models', 'e.g. opus-4-8', 'Pick a model from the private catalog.', false],
    ['codex', 'e.g. gpt-5.3-codex', 'Pick a model your Codex subscription can run, or leave blank for its default.', false],
    ['provider_keys', 'e.g. claude-sonnet-5-5', 'Type the model ID exactly as your provider names it.', false],
    ['claude_code', "Leave blank for Tavro's default model", 'Pick a model your Claude Code subscription can run, or leave blank for its default.', true],
  ])('%s: model id placeholder, hint and credential reference', (id, placeholder, hint, reference) => {
    expect(modelIdPlaceholder(id)).toBe(placeholder);
    expect(modelIdHint(id)).toBe(hint);
    expect(usesCredentialReference(id)).toBe(reference);
  });
});

describe('the owner fallback texts', () => {
  it.each([
    ['codex', true, "When Codex can't serve, use", 'A Tavro Private Model, used for your runs when no Codex credential can serve.', 'Everyone who hires this Employee runs this model. Your Codex credentials only serve your own runs.'],
    ['codex', false, "When Codex can't serve, use", 'A Tavro Private Model, used for your runs when no Codex credential can serve.', 'Your Codex credentials only serve your own runs. People who hire this Employee never use them.'],
    ['provider_keys', true, "When your keys can't serve, use", 'A Tavro Private Model, used for your runs when no key can serve.', 'Everyone who hires this Employee runs this model. Your Codex credentials only serve your own runs.'],
    ['provider_keys', false, "When your keys can't serve, use", 'A Tavro Private Model, used for your runs when no key can serve.', 'Your Codex credentials only serve your own runs. People who hire this Employee never use them.'],
  ])('%s with a fallback chosen %s', (provider, chosen, label, help, note) => {
    expect(ownerFallbackTexts(provider, chosen)).toEqual({ label, help, note });
  });
});

describe('the fallback chips', () => {
  it.each([
    ['Enter', ['a'], ' b ', { chips: ['a', 'b'], typed: '' }],
    [',', ['a'], 'b', { chips: ['a', 'b'], typed: '' }],
    ['Enter', ['a'], 'a', { chips: ['a'], typed: '' }],
    ['Enter', [], '   ', { chips: [], typed: '' }],
    ['Backspace', ['a', 'b'], '', { chips: ['a'], typed: '' }],
    ['Backspace', ['a', 'b'], 'x', null],
    ['Backspace', [], '', null],
    ['b', ['a'], '', null],
  ])('%s over %j with %j typed', (key, chips, typed, next) => {
    expect(chipKey(key, chips, typed)).toEqual(next);
  });

  it('changes the placeholder after the first chip and never offers the main model or a chosen one', () => {
    expect(fallbackPlaceholder([])).toBe("Add a fallback model, or leave blank for Tavro's defaults");
    expect(fallbackPlaceholder(['a'])).toBe('Add another fallback model…');
    expect(fallbackOffers(models, ' sonnet-5 ', []).map((model) => model.modelId)).toEqual(['opus-4-8']);
    expect(fallbackOffers(models, '', ['opus-4-8']).map((model) => model.modelId)).toEqual(['sonnet-5']);
  });
});

describe('the model config and the private catalog', () => {
  it.each([
    ['', null],
    ['  ', null],
    ['{}', null],
    ['[1]', null],
    ['{"temperature": 0.2}', { temperature: 0.2 }],
    ['{"temperature": ', null],
  ])('%j carries %j', (text, config) => {
    expect(modelConfigOf(text)).toEqual(config);
  });

  it('reads an id against the catalog and refuses an unlisted one only where custom ids are not taken', () => {
    const closed = { loading: false, models, supportsCustomModelId: false, notice: null };
    expect(catalogStatus('x', { ...closed, loading: true })).toBe('Checking the live model catalog...');
    expect(catalogStatus('sonnet-5', closed)).toBe('In catalog: Sonnet 5 (sonnet-5)');
    expect(catalogStatus('mine-1', closed)).toBe('mine-1 is not in the current catalog and will be sent exactly as typed.');
    expect(catalogStatus('', closed)).toBeNull();
    expect(catalogRule('mine-1', closed)).toBe('This private model catalog only accepts listed model IDs.');
    expect(catalogRule('opus-4-8', closed)).toBeNull();
    expect(catalogRule('mine-1', { ...closed, supportsCustomModelId: true })).toBeNull();
    expect(catalogRule('mine-1', { ...closed, loading: true })).toBeNull();
    expect(suggestedModel(models)).toBe('sonnet-5');
    expect(suggestedModel(models.slice(0, 1))).toBe('opus-4-8');
    expect(suggestedModel([])).toBeNull();
  });
});

describe('the credential line', () => {
  const keys = { provider: 'provider_keys', credentialKind: null, credentialRef: 'tavro-secrets://v/i/key', codexCredentials: [] };
  const codexKey = { provider: 'codex', credentialKind: 'api_key' as const, credentialRef: 'tavro-secrets://v/i/codex', codexCredentials: [] };
  const codexSignIn = { provider: 'codex', credentialKind: 'chatgpt_subscription' as const, credentialRef: 'oauth-1', codexCredentials: [] };
  const codexList = { ...codexSignIn, codexCredentials: [{}] };
  const tavro = { provider: 'tavro', credentialKind: null, credentialRef: null, codexCredentials: [] };
  it.each([
    ['a kept key', keys, 'provider_keys', null, false, { label: 'Key', value: 'tavro-secrets://v/i/key' }],
    ['a key under rotation', keys, 'provider_keys', null, true, { label: 'Key', value: 'Selected in Tavro Passwords during approval' }],
    ['a new key', tavro, 'provider_keys', null, false, { label: 'Key', value: 'Selected in Tavro Passwords during approval' }],
    ['a kept Codex API key', codexKey, 'codex', 'api_key', false, { label: 'Credential', value: 'tavro-secrets://v/i/codex' }],
    ['a kept ChatGPT sign-in', codexSignIn, 'codex', 'chatgpt_subscription', false, { label: 'Credential', value: 'Signed in with ChatGPT' }],
    ['a Codex key becoming a sign-in', codexKey, 'codex', 'chatgpt_subscription', false, { label: 'Credential', value: 'Signed in with ChatGPT during setup' }],
    ['a new Codex API key', tavro, 'codex', 'api_key', false, { label: 'Credential', value: 'Selected in Tavro Passwords during approval' }],
    ['a stored Codex list', codexList, 'codex', 'chatgpt_subscription', false, null],
    ['the Tavro gateway', keys, 'tavro', null, false, null],
  ] as const)('%s', (_, stored, provider, auth, rotating, line) => {
    expect(credentialLine(stored, provider, auth, rotating)).toEqual(line);
  });
});
