// The model picker's private tab apart from its view: the label of the selected private model
// and the fallback that moves a thread off a private model the catalog no longer lists.
import type { ModelEntry } from '../../providers/catalog';
import { kTavroPrivateProvider } from '../../providers/catalog';
import { switchThreadProvider, threadBusyState } from '../../conversations/providerSwitch';
import type { ChooseContext } from '../../conversations/views/modelPicker';

export const kDegradedNotice =
  "Live private model catalog is unavailable. Showing your organization's configured models, which may be out of date.";
export const kPrivacyModeNotice =
  'Privacy Mode restricts this conversation to local LM Studio. Remote chat providers are intentionally unavailable.';
export const kLoadingModels = 'Loading models...';

export function privateModelLabel(
  models: readonly ModelEntry[],
  current: string | null,
  policyModelId: string | undefined,
): { name: string; description: string } {
  const listed = models.find((model) => model.id === current);
  if (listed !== undefined) return { name: listed.name, description: listed.description ?? 'Private model' };
  const name = current && current === policyModelId ? 'Organization default' : current || 'Select private model';
  return { name, description: 'Private model' };
}

// The model a private thread falls back to: the organization's when listed, else the first.
export function privateFallbackModel(models: readonly ModelEntry[], policyModelId: string | undefined): string | null {
  if (policyModelId && models.some((model) => model.id === policyModelId)) return policyModelId;
  return models[0]?.id ?? null;
}

export interface PrivateFallbackInput {
  threadId: string | null;
  // The thread's provider and model, or without a thread the active ones.
  provider: string | null;
  model: string | null;
  models: readonly ModelEntry[];
  policyModelId: string | undefined;
}

// Moves a thread (or the active choice) off an unlisted private model. A busy thread stays; it
// is checked again right before the switch, since the catalog was awaited since the first look.
export async function applyPrivateFallback(
  context: ChooseContext,
  input: PrivateFallbackInput,
  log: (message: string, error: unknown) => void = console.warn,
): Promise<string | null> {
  if (input.provider !== kTavroPrivateProvider || input.models.some((model) => model.id === input.model)) return null;
  const target = privateFallbackModel(input.models, input.policyModelId);
  if (target === null) return null;
  if (input.threadId === null) {
    await context.switching.providers.setActiveModel(target);
    context.setChatModel(target);
    return target;
  }
  if (threadBusyState(context.switching, input.threadId) !== null) return null;
  try {
    await switchThreadProvider(context.switching, input.threadId, kTavroPrivateProvider, target);
    return target;
  } catch (error) {
    log('[ModelSelector] private model fallback switch failed:', error);
    return null;
  }
}
