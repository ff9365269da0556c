// The agent thread's provider switcher: the chat providers the chat screens offer and the
// runtime's available agents. Choosing runs the chat screens' switch (blockers, model choice,
// the rebinding and the hand-over through the agent store's port); its texts go to the
// conversation store's error line.
import { useState } from 'react';
import { useStore } from 'zustand';
import { findProvider } from '../providers/catalog';
import type { ProviderStore } from '../providers/providerStore';
import { agentName } from '../conversations/providerSwitch';
import { pickerTabs } from '../conversations/views/modelPicker';
import { chooseThreadProvider, switcherLabel, type SwitcherContext } from '../conversations/views/providerSwitcher';
import type { AgentStore } from './agentStore';
import { Menu, MenuLabel, MenuRadioGroup, MenuRadioItem } from '../frame/components/Menu';
import { Icon } from '../frame/icons';

export interface ThreadProviderSwitcherDeps {
  context: SwitcherContext;
  providers: Pick<ProviderStore, 'store'>;
  agents: Pick<AgentStore, 'store' | 'getSessionForConversation' | 'getState'>;
  showText: (text: string) => void;
}

export function availableAgentTypes(list: readonly Record<string, unknown>[]): string[] {
  return list.filter((agent) => agent.available === true && typeof agent.type === 'string').map((agent) => agent.type as string);
}

// The thread's agent: its live session's, else its stored row's.
function threadAgentType(agents: ThreadProviderSwitcherDeps['agents'], threadId: string): string | null {
  const session = agents.getSessionForConversation(threadId);
  if (session !== undefined) return session.info.agentType;
  return agents.getState().recentAgentConversations.find((row) => row.id === threadId)?.agent_type ?? null;
}

export function ThreadProviderSwitcher({ deps, threadId }: { deps: ThreadProviderSwitcherDeps; threadId: string }) {
  const providerState = useStore(deps.providers.store);
  const agentList = useStore(deps.agents.store, (state) => state.availableAgents);
  useStore(deps.agents.store, (state) => state.sessions);
  const [open, setOpen] = useState(false);
  const current = threadAgentType(deps.agents, threadId);
  const tabs = pickerTabs(providerState.configuredProviders, deps.context.policy());
  const agents = availableAgentTypes(agentList);

  const choose = async (target: string) => {
    if (target === current) {
      setOpen(false);
      return;
    }
    if (findProvider(target) === undefined) setOpen(false);
    const text = await chooseThreadProvider(deps.context, threadId, current, target);
    setOpen(false);
    if (text !== null) deps.showText(text);
  };

  return (
    <div className="provider-switcher agent-provider-switcher">
      <Menu
        open={open}
        onOpenChange={setOpen}
        align="end"
        className="provider-switcher-list"
        label="Switch provider"
        trigger={
          <button type="button" className="provider-switcher-button" title="Switch provider">
            {switcherLabel(current, true, '')} <Icon name={open ? 'chevronUp' : 'chevronDown'} />
          </button>
        }
      >
        <MenuRadioGroup value={current ?? ''} onValueChange={(target) => void choose(target)}>
          <MenuLabel>Chat</MenuLabel>
          {tabs.map((tab) => (
            <MenuRadioItem key={tab} value={tab}>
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
