// The agent store's side of the thread provider switch, as the agents area lends it to the chat and
// agent screens: its switch port bound to the page's real bridge, and the agents a thread can move to.
import { invoke } from '../bridge/invoke';
import type { AgentSwitching } from '../conversations/providerSwitch';
import type { AgentStore } from './agentStore';
import { availableAgentTypes } from './ThreadProviderSwitcher';
import { createAgentSwitchPort } from './threadSwitch';

export function agentSwitching(agents: AgentStore, activeProfileId: () => string | null): AgentSwitching {
  return {
    port: (chat) =>
      createAgentSwitchPort({
        agents,
        conversations: chat.conversations,
        invoke,
        activeProfileId,
        openProjectFolder: () => chat.projectRoot.getState().rootPath,
      }),
    availableAgentTypes: () => availableAgentTypes(agents.getState().availableAgents),
    loadAgentTypes: () => agents.startRuntime(),
  };
}
