import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createChatStore } from './chatStore';
import { createChatCommands, type ChatBridge } from './commands';
import { createConversationStore } from './conversationStore';

// The conversation and chat stores of profile "p1" over a test bridge, unregistered by the caller's
// after-each cleanups.
export function createTestChatStores(bridge: ChatBridge, cleanups: Array<() => void>) {
  const commands = createChatCommands(bridge);
  const conversations = createConversationStore({
    commands,
    activeProfileId: () => 'p1',
    profileInitialized: () => true,
    routingPreference: () => 'fastest',
    hydratePrivilege: () => undefined,
  });
  const chat = createChatStore({ commands, activeProfileId: () => 'p1', routingPreference: () => 'fastest' });
  cleanups.push(() => {
    unregisterProfileScopedStore(conversations.scoped);
    unregisterProfileScopedStore(chat.scoped);
  });
  return { commands, conversations, chat };
}
