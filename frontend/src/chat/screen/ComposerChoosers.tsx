// The composer's routing-preference and reasoning-effort choosers, both kept per conversation.
import { kRoutingPreferences } from '../../providers/catalog';
import { routingPreferenceOf, type RoutingPreference } from '../../core/chatSettings';

export const kReasoningEfforts = [
  { value: null, label: 'Auto', description: 'Provider decides reasoning depth' },
  { value: 'minimal', label: 'Minimal', description: 'Fastest, least reasoning' },
  { value: 'low', label: 'Low', description: 'Quick with light reasoning' },
  { value: 'medium', label: 'Medium', description: 'Balanced speed and depth' },
  { value: 'high', label: 'High', description: 'Thorough reasoning' },
  { value: 'xhigh', label: 'Max', description: 'Maximum depth, slowest' },
] as const;

export interface ChoosersStore {
  getRoutingPreference: (id: string) => RoutingPreference | null;
  updateConversationRoutingPreference: (id: string, preference: RoutingPreference | null) => Promise<void>;
  getReasoningEffort: (id: string) => unknown;
  setReasoningEffort: (id: string, value: unknown) => void;
}

export function ComposerChoosers({ store, conversationId }: { store: ChoosersStore; conversationId: string }) {
  const routing = store.getRoutingPreference(conversationId) ?? 'fastest';
  const effort = store.getReasoningEffort(conversationId);
  const chosenEffort = kReasoningEfforts.find((entry) => entry.value === effort) ?? kReasoningEfforts[0];
  return (
    <>
      <select
        className="routing-chooser"
        aria-label="Routing preference"
        value={routing}
        title={kRoutingPreferences.find((entry) => entry.id === routing)?.description}
        onChange={(event) => void store.updateConversationRoutingPreference(conversationId, routingPreferenceOf(event.target.value))}
      >
        {kRoutingPreferences.map((entry) => (
          <option key={entry.id} value={entry.id} title={entry.description}>
            {entry.name}
          </option>
        ))}
      </select>
      <select
        className="reasoning-chooser"
        aria-label="Reasoning effort"
        value={chosenEffort.value ?? ''}
        title={chosenEffort.description}
        onChange={(event) => store.setReasoningEffort(conversationId, event.target.value === '' ? undefined : event.target.value)}
      >
        {kReasoningEfforts.map((entry) => (
          <option key={entry.label} value={entry.value ?? ''} title={entry.description}>
            {entry.label}
          </option>
        ))}
      </select>
    </>
  );
}
