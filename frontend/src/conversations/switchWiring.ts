// The thread provider switch bound to the page's bridge and a chat area's stores; without the agents
// area's port it hands no thread to an agent.
import { invoke } from '../bridge/invoke';
import type { ProjectRootStore } from '../core/projectRoot';
import type { ProviderStore } from '../providers/providerStore';
import type { ChatStore } from './chatStore';
import type { ChatCommands } from './commands';
import type { ConversationStore } from './conversationStore';
import type { AgentStorePort, ProviderSwitchDeps } from './providerSwitch';

export interface SwitchStores {
  conversations: ConversationStore;
  chat: ChatStore;
  commands: Pick<ChatCommands, 'switchThreadProvider'>;
  providers: ProviderStore;
  projectRoot: ProjectRootStore;
}

export function providerSwitchDeps(area: SwitchStores, agents?: AgentStorePort): ProviderSwitchDeps {
  return {
    conversations: area.conversations,
    chat: area.chat,
    commands: {
      switchThreadProvider: area.commands.switchThreadProvider,
      providerSessionRuntime: (threadId) => invoke('get_provider_session_runtime', { threadId }),
    },
    providers: area.providers,
    fileTreeRoot: () => area.projectRoot.getState().rootPath,
    ...(agents !== undefined ? { agents } : {}),
  };
}
