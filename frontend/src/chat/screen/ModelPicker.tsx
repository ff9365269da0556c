// The composer's model picker: provider tabs, a searchable model list with "Auto", and the choice
// that rebinds the thread (or, without one, sets the active provider and model).
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { findProvider, kTavroPrivateProvider, kTavroProvider, type ModelEntry } from '../../providers/catalog';
import type { PrivateChatPolicy } from '../../providers/policy';
import type { ProviderStore } from '../../providers/providerStore';
import { agentName, modelMatches } from '../../conversations/providerSwitch';
import { chooseModel, contextLabel, pickerTabs, type ChooseContext } from '../../conversations/views/modelPicker';
import { Listbox, ListboxOption, useListbox } from '../../frame/components/Listbox';
import { Popover } from '../../frame/components/Popover';
import { TabPanel, Tabs } from '../../frame/components/Tabs';
import { applyPrivateFallback, kDegradedNotice, kLoadingModels, kPrivacyModeNotice, privateModelLabel } from './privateModels';

export interface ModelPickerDeps {
  choose: ChooseContext;
  providers: ProviderStore;
  policy: () => PrivateChatPolicy | null;
  loadTavroModels: () => Promise<ModelEntry[]>;
  loadPrivateModels: () => Promise<ModelEntry[]>;
  // Whether the private list last loaded is the organization's configured one, the live catalog
  // having failed.
  privateDegraded?: () => boolean;
  threadModel: (threadId: string) => { provider: string | null; model: string | null } | null;
  // The agent types that can take a thread, from the same source as the header's switcher;
  // absent while the agent hand-over is not wired.
  availableAgents?: () => string[];
  showText: (text: string) => void;
}

// One list walks Auto, the models and the agents, so each option's value says which it is.
const kAutoOption = 'auto';
const kModelPrefix = 'model:';
const kAgentPrefix = 'agent:';

const kRemembered = new Set([kTavroProvider, kTavroPrivateProvider, 'anthropic', 'openai']);

export function ModelPicker({ deps, threadId }: { deps: ModelPickerDeps; threadId: string | null }) {
  const state = useStore(deps.providers.store);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [browsing, setBrowsing] = useState<string | null>(null);
  const [privateModels, setPrivateModels] = useState<ModelEntry[] | null>(null);
  const [degraded, setDegraded] = useState(false);
  const policy = deps.policy();
  const thread = threadId === null ? null : deps.threadModel(threadId);
  const threadProvider = thread?.provider != null && kRemembered.has(thread.provider) ? thread.provider : null;
  const provider = browsing ?? threadProvider ?? state.activeProvider;
  const currentModel = thread?.model || state.activeModel;
  const tabs = pickerTabs(state.configuredProviders, policy);
  const privileged = threadId !== null && deps.choose.privileged(threadId);
  const latest = useRef(deps);
  latest.current = deps;
  const policyKey = JSON.stringify(policy ?? null);

  // Each change of the browsed provider or of the policy loads its list, open or not: a private
  // thread whose model left the catalog moves to the organization's.
  useEffect(() => {
    const current = latest.current;
    let live = true;
    if (provider === kTavroPrivateProvider) {
      current.loadPrivateModels().then(
        (models) => {
          if (!live) return;
          setPrivateModels(models);
          setDegraded(current.privateDegraded?.() === true);
          const bound = threadId === null ? null : current.threadModel(threadId);
          const { activeProvider, activeModel } = current.providers.store.getState();
          void applyPrivateFallback(current.choose, {
            threadId: bound === null ? null : threadId,
            provider: bound === null ? activeProvider : bound.provider,
            model: bound === null ? activeModel : bound.model,
            models,
            policyModelId: current.policy()?.model_id,
          });
        },
        (error: unknown) => {
          if (live) setPrivateModels([]);
          console.warn('Failed to load available models:', error);
        },
      );
    } else if (provider === kTavroProvider) {
      current
        .loadTavroModels()
        .then((models) => current.providers.setProviderModels(kTavroProvider, models))
        .catch((error: unknown) => console.warn('[ModelSelector] TavroModels curated catalog unavailable:', error));
    }
    return () => {
      live = false;
    };
  }, [provider, policyKey, threadId]);

  if (provider === kTavroPrivateProvider && policy?.hide_model_picker === true) return null;
  const onPrivate = provider === kTavroPrivateProvider;
  const models = onPrivate ? (privateModels ?? []) : (state.providerModels[provider] ?? []);
  const loading = onPrivate ? privateModels === null : state.providerModels[provider] === undefined;
  const shown = models.filter((model) => modelMatches(model, query));
  const searching = query.trim() !== '';
  const withAuto = !searching && provider !== kTavroPrivateProvider;
  const agents = searching ? [] : (deps.availableAgents?.() ?? []);
  const label = onPrivate
    ? privateModelLabel(models, currentModel || null, policy?.model_id).name
    : currentModel === 'auto'
      ? 'Auto'
      : (models.find((model) => model.id === currentModel)?.name ?? (currentModel || 'Select model'));

  // An agent is chosen with no model: the agent picks its own.
  const choose = async (model: string | null, target = provider) => {
    setOpen(false);
    const text = await chooseModel(deps.choose, threadId, target, model);
    if (text !== null) deps.showText(text);
  };

  const entries = [
    ...(withAuto ? [{ value: kAutoOption }] : []),
    ...shown.map((model) => ({ value: `${kModelPrefix}${model.id}` })),
    ...agents.map((agent) => ({ value: `${kAgentPrefix}${agent}` })),
  ];
  const listbox = useListbox({
    entries,
    onChoose: (value) => {
      if (value === kAutoOption) void choose('auto');
      else if (value.startsWith(kAgentPrefix)) void choose(null, value.slice(kAgentPrefix.length));
      else void choose(value.slice(kModelPrefix.length));
    },
    onOtherKey: (event) => {
      if (event.key !== 'Escape') return false;
      setOpen(false);
      return true;
    },
  });

  if (provider === kTavroPrivateProvider && policy?.hide_model_picker === true) return null;
  return (
    <div className="model-picker">
      <Popover
        open={open}
        onOpenChange={setOpen}
        side="top"
        trigger={
          <button type="button" className="model-picker-button" aria-expanded={open}>
            {label}
          </button>
        }
      >
        <div className="model-picker-dropdown" role="dialog" aria-label="Choose a model">
          <Tabs
            value={provider}
            onValueChange={setBrowsing}
            label="Providers"
            listClassName="model-picker-tabs"
            tabs={tabs.map((tab) => ({ value: tab, label: findProvider(tab)?.name ?? tab }))}
          >
            <TabPanel value={provider} className="model-picker-panel">
              <input
                className="model-picker-search"
                autoFocus
                value={query}
                placeholder="Search models"
                aria-label="Search models"
                role="combobox"
                aria-expanded
                aria-autocomplete="list"
                {...listbox.controllerProps}
                onChange={(event) => setQuery(event.target.value)}
              />
              {privileged ? <p className="model-picker-notice">{kPrivacyModeNotice}</p> : null}
              {onPrivate && degraded ? (
                <p className="model-picker-notice" role="status">
                  {kDegradedNotice}
                </p>
              ) : null}
              <Listbox state={listbox} className="model-picker-list" label="Models">
                {withAuto ? (
                  <ListboxOption value={kAutoOption} selected={currentModel === 'auto'}>
                    <span className="model-name">Auto</span>
                    <span className="model-description">Best model for each task</span>
                  </ListboxOption>
                ) : null}
                {shown.map((model) => (
                  <ListboxOption key={model.id} value={`${kModelPrefix}${model.id}`} selected={model.id === currentModel}>
                    <span className="model-name">{model.name}</span>
                    {model.description ? <span className="model-description">{model.description}</span> : null}
                    <span className="model-context">{contextLabel(model.contextWindow)}</span>
                  </ListboxOption>
                ))}
              </Listbox>
              {shown.length === 0 ? (
                <p className="model-picker-empty">
                  {loading && !searching
                    ? kLoadingModels
                    : query.trim() !== ''
                    ? `No models match "${query.trim()}"`
                    : provider === kTavroPrivateProvider
                      ? 'No private models available'
                      : `No models available for ${findProvider(provider)?.name ?? provider}`}
                </p>
              ) : null}
              {agents.length > 0 ? (
                <div className="model-picker-agents">
                  <h4>External agents</h4>
                  <Listbox state={listbox} label="External agents" secondary>
                    {agents.map((agent) => (
                      <ListboxOption
                        key={agent}
                        value={`${kAgentPrefix}${agent}`}
                        title={`Switch to ${agentName(agent)} — opens an external agent session for this thread`}
                      >
                        <span className="model-name">{agentName(agent)}</span>
                      </ListboxOption>
                    ))}
                  </Listbox>
                </div>
              ) : null}
            </TabPanel>
          </Tabs>
        </div>
      </Popover>
    </div>
  );
}
