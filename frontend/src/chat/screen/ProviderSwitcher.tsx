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
import { Menu, MenuLabel, MenuRadioGroup, MenuRadioItem } from '../../frame/components/Menu';

export interface ProviderSwitcherDeps {
  context: SwitcherContext;
  providers: Pick<ProviderStore, 'store'>;
  threadProvider: (threadId: string) => string | null;
  privileged: (threadId: string) => boolean;
  privacy: () => { lmStudioBaseUrl: string; privateModelsAttested: boolean };
  // The agent types that can take a thread; absent while the agent hand-over is not wired.
  availableAgents?: () => string[];
  // Asks the runtime which agents this machine has (opening the menu is its first use).
  loadAgents?: () => Promise<unknown>;
  showText: (text: string) => void;
}

export function ProviderSwitcher({ deps, threadId }: { deps: ProviderSwitcherDeps; threadId: string }) {
  const state = useStore(deps.providers.store);
  const [open, setOpen] = useState(false);
  // Drawn again once the runtime has listed its agents.
  const [, setAgentsListed] = useState(0);
  const onOpenChange = (next: boolean) => {
    setOpen(next);
    if (next && deps.loadAgents !== undefined)
      void deps.loadAgents().then(
        () => setAgentsListed((count) => count + 1),
        (error: unknown) => console.warn('[ProviderSwitcher] Listing the agents failed:', error),
      );
  };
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
      <Menu
        open={open}
        onOpenChange={onOpenChange}
        className="provider-switcher-list"
        label="Switch provider"
        trigger={
          <button type="button" className="provider-switcher-button">
            {switcherLabel(current, agentThread, state.activeProvider)}
          </button>
        }
      >
        <MenuRadioGroup value={current ?? ''} onValueChange={(target) => void choose(target)}>
          <MenuLabel>Chat</MenuLabel>
          {tabs.map((tab) => (
            <MenuRadioItem key={tab} value={tab} disabled={!allowed(tab)} {...(allowed(tab) ? {} : { reason: refusal })}>
              {findProvider(tab)?.name ?? tab}
            </MenuRadioItem>
          ))}
          {agents.length > 0 ? (
            <>
              <MenuLabel>External agents</MenuLabel>
              {agents.map((agent) => (
                <MenuRadioItem key={agent} value={agent}>
                  {agentName(agent)}
                </MenuRadioItem>
              ))}
            </>
          ) : null}
        </MenuRadioGroup>
      </Menu>
    </div>
  );
}
