// The editor's model choices: the providers an employee can run on, the texts each choice shows,
// the fallback chips and the model config, kept apart from the screen so their rules are testable.
import type { PrivateModel } from './modelForHires';

export interface EmployeeProvider {
  id: string;
  label: string;
  source: string;
  description: string;
  // The cloud runs employees on it today.
  accepted: boolean;
  requiresCredential: boolean;
}

const row = (id: string, label: string, source: string, description: string, accepted: boolean, requiresCredential = true): EmployeeProvider => ({
  id,
  label,
  source,
  description,
  accepted,
  requiresCredential,
});

export const kEmployeeProviders: EmployeeProvider[] = [
  row('tavro', 'Tavro Models', 'Tavro', 'Routed through the Tavro Models gateway.', true, false),
  row('tavro_private_models', 'Tavro Private Models', 'Tavro', 'Organization-private inference endpoints.', true, false),
  row('claude_code', 'Claude Code', 'Anthropic', "Your Claude subscription, as this Employee's brain.", false),
  row('codex', 'Codex', 'OpenAI', "Your ChatGPT / Codex subscription, as this Employee's brain.", true),
  row('provider_keys', 'Your provider keys', 'Any provider', 'Your own API keys (OpenAI, Anthropic, Gemini, Bedrock and more), tried in order, then a Tavro Private Model.', true),
  row('gemini', 'Antigravity', 'Google', "Your Google Antigravity subscription, as this Employee's brain.", false),
  row('grok', 'Grok', 'xAI', "Your Grok subscription, as this Employee's brain.", false),
];

export const kSoonTooltip = 'Tavro Cloud does not accept this connection yet (tavro-vorn#298).';
// OpenAI's terms and policies, where the Sign in with ChatGPT terms are published.
export const kOpenAiTermsUrl = 'https://openai.com/policies/';

const providerRow = (id: string) => kEmployeeProviders.find((provider) => provider.id === id);
export const providerLabel = (id: string) => providerRow(id)?.label ?? id;
// A connection the table does not know is the cloud's own: it runs it.
export const providerAccepted = (id: string) => providerRow(id)?.accepted ?? true;
export const requiresCredential = (id: string) => providerRow(id)?.requiresCredential ?? false;
// Codex and provider keys carry reviewed credentials; the others a plain reference.
export const reviewedCredential = (id: string) => id === 'codex' || id === 'provider_keys';
export const usesCredentialReference = (id: string) => requiresCredential(id) && !reviewedCredential(id);

// The line under the provider choice.
export function providerNote(id: string): string {
  const known = providerRow(id);
  if (known === undefined) return `Connection "${id}" reported by Tavro Cloud.`;
  if (!known.accepted) return `Tavro Cloud can't run Employees on ${known.label} yet; it is being added in tavro-vorn#298. Your choices here stay in the editor until then.`;
  return known.description;
}

export const unacceptedRule = (id: string) => (providerAccepted(id) ? null : `Tavro Cloud can't run Employees on ${providerLabel(id)} yet (tavro-vorn#298).`);

export const kCredentialReferenceHint =
  'The reference the Employee resolves for this subscription (Tavro Passwords field or control-plane provider credential). Bind fields to this Employee in Settings → Passwords to pick them here; values never enter the deployment.';

export function modelIdPlaceholder(provider: string): string {
  if (provider === 'tavro_private_models') return 'e.g. opus-4-8';
  if (provider === 'codex') return 'e.g. gpt-5.3-codex';
  if (provider === 'provider_keys') return 'e.g. claude-sonnet-5-5';
  return "Leave blank for Tavro's default model";
}

export function modelIdHint(provider: string): string {
  if (provider === 'tavro_private_models') return 'Pick a model from the private catalog.';
  if (provider === 'tavro') return "Tavro will choose its default model; the exact ID appears here after saving.";
  if (provider === 'provider_keys') return 'Type the model ID exactly as your provider names it.';
  return `Pick a model your ${providerLabel(provider)} subscription can run, or leave blank for its default.`;
}

export interface CatalogState {
  loading: boolean;
  models: PrivateModel[];
  supportsCustomModelId: boolean;
  notice: string | null;
}

// The catalog line under the model id, or null when there is nothing to say.
export function catalogStatus(modelId: string, catalog: CatalogState): string | null {
  if (catalog.loading) return 'Checking the live model catalog...';
  const id = modelId.trim();
  if (id === '') return null;
  const match = catalog.models.find((model) => model.modelId === id);
  if (match !== undefined) return `In catalog: ${match.label} (${match.modelId})`;
  return `${id} is not in the current catalog and will be sent exactly as typed.`;
}

// A catalog that takes only its own ids refuses any other once it has loaded.
export function catalogRule(modelId: string, catalog: CatalogState): string | null {
  const id = modelId.trim();
  if (catalog.loading || catalog.supportsCustomModelId || id === '') return null;
  return catalog.models.some((model) => model.modelId === id) ? null : 'This private model catalog only accepts listed model IDs.';
}

// The model filled in once the private catalog has loaded: the recommended one, else the first.
export const suggestedModel = (models: PrivateModel[]) => (models.find((model) => model.recommended) ?? models[0])?.modelId ?? null;

export interface OwnerFallbackTexts {
  label: string;
  help: string;
  note: string;
}

export function ownerFallbackTexts(provider: string, chosen: boolean): OwnerFallbackTexts {
  const codex = provider === 'codex';
  return {
    label: codex ? "When Codex can't serve, use" : "When your keys can't serve, use",
    help: `A Tavro Private Model, used for your runs when no ${codex ? 'Codex credential' : 'key'} can serve.`,
    note: chosen
      ? 'Everyone who hires this Employee runs this model. Your Codex credentials only serve your own runs.'
      : 'Your Codex credentials only serve your own runs. People who hire this Employee never use them.',
  };
}

export const kPublishedForHiresNote = 'This changes your own copy. Hires run the model under Model for hires.';

// ---- Fallback models ----

export const kFallbackHint = 'Tried in order when the primary model fails. Pick from the catalog or type any model ID, then press Enter.';
export const fallbackPlaceholder = (chips: string[]) => (chips.length === 0 ? "Add a fallback model, or leave blank for Tavro's defaults" : 'Add another fallback model…');

// A typed model joins the chips once; blanks and repeats are dropped.
export function withChip(chips: string[], typed: string): string[] {
  const id = typed.trim();
  return id === '' || chips.includes(id) ? chips : [...chips, id];
}

// A key in the chip input: Enter and "," add the typed model, Backspace on an empty input takes
// the last chip back. Null when the key is the input's own.
export function chipKey(key: string, chips: string[], typed: string): { chips: string[]; typed: string } | null {
  if (key === 'Enter' || key === ',') return { chips: withChip(chips, typed), typed: '' };
  if (key === 'Backspace' && typed === '' && chips.length > 0) return { chips: chips.slice(0, -1), typed: '' };
  return null;
}

// The catalog models offered as fallbacks: neither the main model nor one already chosen.
export const fallbackOffers = (models: PrivateModel[], mainModel: string, chips: string[]) =>
  models.filter((model) => model.modelId !== mainModel.trim() && !chips.includes(model.modelId));

// ---- Model config ----

export const kModelConfigExample = JSON.stringify({ temperature: 0.2 });
export const kModelConfigHint = 'Optional parameters forwarded to the provider. Leave blank for none.';

export const modelConfigText = (config: Record<string, unknown> | null) => (config === null ? '' : JSON.stringify(config, null, 2));

// The object the selection carries: none for a blank text or an empty object (and for text that
// does not parse, which the validation holds back).
export function modelConfigOf(text: string): Record<string, unknown> | null {
  if (text.trim() === '') return null;
  try {
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== 'object' || Array.isArray(value) || Object.keys(value).length === 0) return null;
    return value as Record<string, unknown>;
  } catch {
    return null;
  }
}

// ---- The credential line of Codex and provider keys ----

// What the section says about the credential: the stored one while it stays, else where the new
// one comes from. Null where the stored Codex list says it instead.
export function credentialLine(
  stored: { provider: string; credentialKind: 'api_key' | 'chatgpt_subscription' | null; credentialRef: string | null; codexCredentials: unknown[] },
  provider: string,
  auth: 'api_key' | 'chatgpt_subscription' | null,
  rotating: boolean,
): { label: string; value: string } | null {
  if (!reviewedCredential(provider)) return null;
  const label = provider === 'codex' ? 'Credential' : 'Key';
  const kept = provider === stored.provider && !rotating && (provider !== 'codex' || auth === stored.credentialKind);
  if (kept && provider === 'codex' && stored.codexCredentials.length > 0) return null;
  if (kept && stored.credentialKind === 'chatgpt_subscription') return { label, value: 'Signed in with ChatGPT' };
  if (kept && stored.credentialRef !== null) return { label, value: stored.credentialRef };
  if (provider === 'codex' && auth === 'chatgpt_subscription') return { label, value: 'Signed in with ChatGPT during setup' };
  return { label, value: 'Selected in Tavro Passwords during approval' };
}

// The stored credential of the same provider can be replaced through a reviewed rotation.
export const canRotate = (storedProvider: string, provider: string, editing: boolean) => editing && reviewedCredential(provider) && provider === storedProvider;
