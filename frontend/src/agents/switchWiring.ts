// The agent store's switch port and agent list bound to the page's real bridge and chat area.
import { invoke } from '../bridge/invoke';
import type { ChatArea } from '../chat/area';
import type { AgentStorePort, ProviderSwitchDeps } from '../conversations/providerSwitch';
import type { ProfilesArea } from '../profiles/area';
import type { AgentStore } from './agentStore';
import { availableAgentTypes } from './ThreadProviderSwitcher';
import { createAgentSwitchPort } from './threadSwitch';

export function agentSwitchPort(agents: AgentStore, area: ChatArea, profiles: ProfilesArea): AgentStorePort {
  return createAgentSwitchPort({
    agents,
    conversations: area.conversations,
    invoke,
    activeProfileId: () => profiles.store.get().activeProfileId,
    openProjectFolder: () => area.projectRoot.getState().rootPath,
  });
}

// The thread provider switch bound to the page's bridge and chat area; without an agent store it
// hands no thread to an agent.
export function providerSwitchDeps(area: ChatArea, profiles: ProfilesArea, agents?: AgentStore): ProviderSwitchDeps {
  return {
    conversations: area.conversations,
    chat: area.chat,
    commands: {
      switchThreadProvider: area.commands.switchThreadProvider,
      providerSessionRuntime: (threadId) => invoke('get_provider_session_runtime', { threadId }),
    },
    providers: area.providers,
    fileTreeRoot: () => area.projectRoot.getState().rootPath,
    ...(agents !== undefined ? { agents: agentSwitchPort(agents, area, profiles) } : {}),
  };
}

export const agentTypesOf = (agents: AgentStore) => () => availableAgentTypes(agents.getState().availableAgents);
