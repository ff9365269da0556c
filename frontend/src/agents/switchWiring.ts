// The agent store's switch port and agent list bound to the page's real bridge and chat area.
import { invoke } from '../bridge/invoke';
import type { ChatArea } from '../chat/area';
import type { AgentStorePort } from '../chat/providerSwitch';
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

export const agentTypesOf = (agents: AgentStore) => () => availableAgentTypes(agents.getState().availableAgents);
