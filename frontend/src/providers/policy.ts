// Which providers a conversation may use: Privacy Mode's local-or-attested rule and the
// organization's private-chat policy.
import { kDefaultLmStudioBaseUrl } from '../core/chatSettings';

export interface DataHandlingAttestation {
  status?: string;
  scope?: string;
  training_use?: string;
  prompt_retention?: string;
  output_retention?: string;
  derived_data_retention?: string;
  terms?: string;
  basis?: string;
  attested_at?: string;
}

export interface PrivateChatPolicy {
  mode?: string;
  allow_tavro_agent?: boolean;
  disable_tavro_models?: boolean;
  allow_tavro_private_agent?: boolean;
  allow_claude_agent?: boolean;
  allow_codex_agent?: boolean;
  model_id?: string;
  deployment_id?: string;
  ordered_model_ids?: string[];
  fallback_models?: string[];
  hide_model_picker?: boolean;
  disable_external_model_providers?: boolean;
  data_handling_attestation?: DataHandlingAttestation;
}

export function policyOf(value: unknown): PrivateChatPolicy | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as PrivateChatPolicy) : null;
}

export function privateModelsAttested(policy: PrivateChatPolicy | null): boolean {
  const a = policy?.data_handling_attestation;
  if (a === undefined || a === null) return false;
  return (
    a.status === 'no_training_no_retention' &&
    a.scope === 'organization_private_model_inference' &&
    a.training_use === 'prohibited' &&
    a.prompt_retention === 'none_after_response' &&
    a.output_retention === 'none_after_response' &&
    a.derived_data_retention === 'none_after_response' &&
    a.terms === 'no_training_no_retention' &&
    (a.basis === 'policy_administrator' || a.basis === 'provider_configuration') &&
    typeof a.attested_at === 'string' &&
    a.attested_at !== ''
  );
}

const kLoopbackHosts = new Set(['localhost', 'localhost.', '127.0.0.1', '::1', '[::1]']);

// The page's one loopback test. The address is parsed, never prefix-matched: "localhost.evil.com"
// and "127.0.0.1@evil" must not pass.
export function isLoopbackUrl(url: string): boolean {
  try {
    return kLoopbackHosts.has(new URL(url).hostname.toLowerCase());
  } catch {
    return false;
  }
}

export interface PrivacyModeOptions {
  lmStudioBaseUrl?: string;
  tavroPrivateModelsAttested?: boolean;
}

export function privacyModeAllowsProvider(provider: string | null | undefined, options: PrivacyModeOptions): boolean {
  if (provider === 'lmstudio') return isLoopbackUrl(options.lmStudioBaseUrl || kDefaultLmStudioBaseUrl);
  if (provider === 'tavro-private') return options.tavroPrivateModelsAttested === true;
  return false;
}

export function assertPrivacyModeProvider(
  conversationId: string,
  privileged: boolean,
  provider: string | null | undefined,
  options: PrivacyModeOptions,
): void {
  if (!privileged || privacyModeAllowsProvider(provider, options)) return;
  const advice = options.tavroPrivateModelsAttested
    ? 'Choose a Tavro Private Model or a local LM Studio endpoint instead.'
    : 'Choose a local LM Studio endpoint instead.';
  throw new Error(`Privacy Mode blocks ${provider || 'this provider'} for conversation ${conversationId}. ${advice}`);
}

export function publicTavroModelsAllowed(policy: PrivateChatPolicy | null): boolean {
  if (policy === null) return true;
  return policy.mode !== 'private_org_agent' && policy.allow_tavro_agent !== false && policy.disable_tavro_models !== true;
}

export const privateTavroAllowed = (policy: PrivateChatPolicy | null) => policy?.allow_tavro_private_agent !== false;
export const claudeAgentAllowed = (policy: PrivateChatPolicy | null) => policy?.allow_claude_agent !== false;
export const codexAgentAllowed = (policy: PrivateChatPolicy | null) => policy?.allow_codex_agent !== false;

export function organizationProviderBlock(provider: string, policy: PrivateChatPolicy | null): string | null {
  if (provider === 'tavro' && !publicTavroModelsAllowed(policy))
    return 'Your organization requires private model routing for Tavro chat.';
  if (provider === 'tavro-private' && !privateTavroAllowed(policy))
    return 'Your organization has disabled Tavro Agent (Private).';
  return null;
}

export interface TurnRefusalInputs {
  provider: string;
  privileged: boolean;
  policy: PrivateChatPolicy | null;
  lmStudioBaseUrl?: string;
}

// The first reason a turn on this provider may not run (the organization's policy, then Privacy
// Mode), as the text the user sees; null when it may run.
export function turnRefusal(conversationId: string, inputs: TurnRefusalInputs): string | null {
  const blocked = organizationProviderBlock(inputs.provider, inputs.policy);
  if (blocked !== null) return blocked;
  try {
    assertPrivacyModeProvider(conversationId, inputs.privileged, inputs.provider, {
      ...(inputs.lmStudioBaseUrl !== undefined ? { lmStudioBaseUrl: inputs.lmStudioBaseUrl } : {}),
      tavroPrivateModelsAttested: privateModelsAttested(inputs.policy),
    });
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}
