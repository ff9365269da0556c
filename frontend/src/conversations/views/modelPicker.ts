// The model picker's rules apart from its view: which provider tabs it offers under the
// organization's policy, how a context window reads, and what choosing a model does.
import { kTavroPrivateProvider, kTavroProvider } from '../../providers/catalog';
import { privacyModeAllowsProvider, privateTavroAllowed, publicTavroModelsAllowed, type PrivateChatPolicy } from '../../providers/policy';
import { busyText, switchFailureText, switchThreadProvider, threadBusyState, type ProviderSwitchDeps } from '../providerSwitch';

export function pickerTabs(configured: readonly string[], policy: PrivateChatPolicy | null): string[] {
  const tabs: string[] = [];
  const privateAllowed = privateTavroAllowed(policy);
  const hasTavro = configured.includes(kTavroProvider);
  if (privateAllowed && !hasTavro) tabs.push(kTavroPrivateProvider);
  for (const id of configured) {
    if (id === kTavroPrivateProvider) continue;
    if (id === kTavroProvider) {
      if (publicTavroModelsAllowed(policy)) tabs.push(id);
      if (privateAllowed) tabs.push(kTavroPrivateProvider);
      continue;
    }
    if (policy?.disable_external_model_providers === true) continue;
    tabs.push(id);
  }
  return tabs;
}

export function contextLabel(tokens: number): string {
  if (tokens <= 0) return '';
  return tokens >= 1_000_000 ? `${(tokens / 1_000_000).toFixed(1)}M` : `${Math.round(tokens / 1_000)}K`;
}

export function privacyRefusalText(privateModelsAttested: boolean): string {
  return privateModelsAttested
    ? 'Privacy Mode permits a Tavro Private Model or LM Studio on a local loopback endpoint.'
    : 'Privacy Mode only permits LM Studio on a local loopback endpoint.';
}

export interface ChooseContext {
  switching: ProviderSwitchDeps;
  privileged: (threadId: string) => boolean;
  privacy: { lmStudioBaseUrl: string; privateModelsAttested: boolean };
  setChatModel: (model: string) => void;
  log?: (message: string, error: unknown) => void;
}

// The text to show after choosing (an error or a refusal), or null when the choice was made.
export async function chooseModel(
  context: ChooseContext,
  threadId: string | null,
  provider: string,
  model: string | null,
): Promise<string | null> {
  const { privacy } = context;
  if (
    threadId !== null &&
    context.privileged(threadId) &&
    !privacyModeAllowsProvider(provider, { lmStudioBaseUrl: privacy.lmStudioBaseUrl, tavroPrivateModelsAttested: privacy.privateModelsAttested })
  )
    return privacyRefusalText(privacy.privateModelsAttested);
  if (threadId === null) {
    if (model === null) return 'Open a thread before switching to an external agent.';
    await context.switching.providers.setActiveProvider(provider);
    await context.switching.providers.setActiveModel(model);
    context.setChatModel(model);
    return null;
  }
  const busy = threadBusyState(context.switching, threadId);
  if (busy !== null) return busyText(busy, 'model');
  try {
    await switchThreadProvider(context.switching, threadId, provider, model);
    return null;
  } catch (error) {
    (context.log ?? console.warn)('[ModelSelector] switch failed:', error);
    return switchFailureText(error, 'model');
  }
}
