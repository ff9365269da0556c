// The thread header's provider switcher apart from its view: its label, and what choosing a chat
// provider or an agent does. The busy check runs before the model is resolved and again right
// before the switch, because resolving a model may wait for a catalog.
import { findProvider, kTavroPrivateProvider, kTavroProvider, type ModelEntry } from '../../providers/catalog';
import type { PrivateChatPolicy } from '../../providers/policy';
import {
  agentName,
  busyText,
  isChatProvider,
  switchFailureText,
  switchThreadProvider,
  threadBusyState,
  type ProviderSwitchDeps,
} from '../providerSwitch';

// A chat with no stored provider runs its next turn on the active one, so that is the one named.
export function switcherLabel(provider: string | null, agentThread: boolean, activeProvider: string): string {
  if (agentThread) return agentName(provider);
  const next = provider === null || provider === '' ? activeProvider : provider;
  if (next === '') return 'Provider';
  return findProvider(next)?.name ?? next;
}

export interface SwitcherContext {
  switching: ProviderSwitchDeps;
  policy: () => PrivateChatPolicy | null;
  providerModels: (provider: string) => ModelEntry[];
  setProviderModels: (provider: string, models: ModelEntry[]) => void;
  loadTavroModels: () => Promise<ModelEntry[]>;
  loadPrivateModels: () => Promise<ModelEntry[]>;
  log?: (message: string, error: unknown) => void;
}

async function modelFor(context: SwitcherContext, provider: string): Promise<string | null> {
  if (provider === kTavroPrivateProvider) {
    const models = await context.loadPrivateModels();
    const wanted = context.policy()?.model_id;
    return models.find((model) => model.id === wanted)?.id ?? models[0]?.id ?? null;
  }
  if (provider === kTavroProvider) {
    const models = await context.loadTavroModels();
    context.setProviderModels(kTavroProvider, models);
    return models[0]?.id ?? null;
  }
  return context.providerModels(provider)[0]?.id ?? null;
}

// The text to show after choosing, or null when the thread was switched (or nothing was to do).
export async function chooseThreadProvider(
  context: SwitcherContext,
  threadId: string | null,
  current: string | null,
  target: string,
): Promise<string | null> {
  if (target === current) return null;
  const firstBusy = threadBusyState(context.switching, threadId);
  if (firstBusy !== null || threadId === null) return busyText(firstBusy ?? 'no-active-thread', 'provider');
  let model: string | null = null;
  if (isChatProvider(target)) {
    try {
      model = await modelFor(context, target);
    } catch (error) {
      (context.log ?? console.warn)('[ThreadProviderSwitcher] switch failed:', error);
      return switchFailureText(error, 'provider');
    }
    if (model === null) return `No models available for ${findProvider(target)?.name ?? target}.`;
  }
  const busy = threadBusyState(context.switching, threadId);
  if (busy !== null) return busyText(busy, 'provider');
  try {
    await switchThreadProvider(context.switching, threadId, target, model);
    return null;
  } catch (error) {
    (context.log ?? console.warn)('[ThreadProviderSwitcher] switch failed:', error);
    return switchFailureText(error, 'provider');
  }
}
