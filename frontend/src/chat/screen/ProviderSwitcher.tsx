// The thread header's provider switcher: the chat providers the model picker offers and, when the
// agent store is reachable, the available external agents.
import { useState } from 'react';
import { useStore } from 'zustand';
import { findProvider } from '../../providers/catalog';
import { privacyModeAllowsProvider } from '../../providers/policy';
import type { ProviderStore } from '../../providers/providerStore';
import { agentName } from '../../conversations/providerSwitch';
import { pickerTabs, privacyRefusalText } from '../../conversations/views/modelPicker';
import { chooseThreadProvider, switcherLabel, type SwitcherContext } from '../../conversations/views/providerSwitcher';
import { Popover } from '../../frame/components/Popover';

export interface ProviderSwitcherDeps {
  context: SwitcherContext;
  providers: Pick<ProviderStore, 'store'>;
  threadProvider: (threadId: string) => string | null;
  privileged: (threadId: string) => boolean;
  privacy: () => { lmStudioBaseUrl: string; privateModelsAttested: boolean };
  // The agent types that can take a thread; absent while the agent hand-over is not wired.
  availableAgents?: () => string[];
  showText: (text: string) => void;
}

export function ProviderSwitcher({ deps, threadId }: { deps: ProviderSwitcherDeps; threadId: string }) {
  const state = useStore(deps.providers.store);
  const [open, setOpen] = useState(false);
  const current = deps.threadProvider(threadId);
  const agentThread = deps.context.switching.agents?.isAgentThread(threadId) === true;
  const tabs = pickerTabs(state.configuredProviders, deps.context.policy());
  const agents = deps.availableAgents?.() ?? [];
  const privileged = deps.privileged(threadId);
  const privacy = deps.privacy();
  const refusal = privacyRefusalText(privacy.privateModelsAttested);
  const allowed = (provider: string) =>
    !privileged ||
    privacyModeAllowsProvider(provider, { lmStudioBaseUrl: privacy.lmStudioBaseUrl, tavroPrivateModelsAttested: privacy.privateModelsAttested });

  const choose = async (target: string) => {
    setOpen(false);
    if (!allowed(target)) {
      deps.showText(refusal);
      return;
    }
    const text = await chooseThreadProvider(deps.context, threadId, current, target);
    if (text !== null) deps.showText(text);
  };

  return (
    <div className="provider-switcher">
      <Popover
        open={open}
        onOpenChange={setOpen}
        trigger={
          <button type="button" className="provider-switcher-button" aria-expanded={open}>
            {switcherLabel(current, agentThread)}
          </button>
        }
      >
        <div className="provider-switcher-list" role="menu">
          <h4>Chat</h4>
          {tabs.map((tab) => (
            <button
              key={tab}
              type="button"
              role="menuitemradio"
              aria-checked={tab === current}
              aria-disabled={!allowed(tab)}
              title={allowed(tab) ? undefined : refusal}
              onClick={() => void choose(tab)}
            >
              {findProvider(tab)?.name ?? tab}
            </button>
          ))}
          {agents.length > 0 ? (
            <>
              <h4>External agents</h4>
              {agents.map((agent) => (
                <button key={agent} type="button" role="menuitemradio" aria-checked={agent === current} onClick={() => void choose(agent)}>
                  {agentName(agent)}
                </button>
              ))}
            </>
          ) : null}
        </div>
      </Popover>
    </div>
  );
}
