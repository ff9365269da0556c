// The thread list over real chat stores and a scripted bridge, for the thread tests.
import { vi } from 'vitest';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createProjectRootStore } from '../core/projectRoot';
import { createChatStore } from '../conversations/chatStore';
import { createChatCommands, type ConversationRow } from '../conversations/commands';
import { createConversationStore } from '../conversations/conversationStore';
import { createPrivacyStore } from '../conversations/privacyStore';
import { createTestBridge, deferred } from '../test/testBridge';
import { createProviderStore } from '../providers/providerStore';
import { memoryArea } from '../test/memoryArea';
import { createThreadList, type KeyValue } from './threadList';
import { createThreadStore } from '../core/threadStore';

export function memoryStorage(initial: Record<string, string> = {}): KeyValue & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (key) => data.get(key) ?? null,
    setItem: (key, value) => void data.set(key, value),
    removeItem: (key) => void data.delete(key),
  };
}

const made: { scoped: Parameters<typeof unregisterProfileScopedStore>[0] }[] = [];
export function dropThreadFixtures(): void {
  for (const store of made.splice(0)) unregisterProfileScopedStore(store.scoped);
}

export function setup(rows: ConversationRow[], storage = memoryStorage()) {
  const fake = createTestBridge();
  fake.handlers.set('list_conversations', () => rows);
  fake.handlers.set('get_messages', () => []);
  fake.handlers.set('create_conversation', () => null);
  fake.handlers.set('archive_conversation', () => null);
  const commands = createChatCommands(fake.bridge);
  const profile = {
    activeProfileId: () => fake.profile.activeProfileId,
    onActiveProfileChange: fake.onProfileChange,
  };
  let counter = 0;
  const conversations = createConversationStore({
    commands,
    ...profile,
    profileInitialized: () => true,
    routingPreference: () => 'fastest',
    hydratePrivilege: () => {},
    newId: () => `new-${++counter}`,
  });
  const chat = createChatStore({ commands, ...profile, routingPreference: () => 'fastest' });
  const providers = createProviderStore({
    bridge: fake.bridge,
    activeProfileId: profile.activeProfileId,
    requireProfileId: () => fake.bridge.requireProfileId(),
    settingsArea: () => memoryArea(),
  });
  const projectRoot = createProjectRootStore();
  const view = createThreadStore();
  const dialogs = { confirm: vi.fn(async () => true), message: vi.fn(async () => 'Ok') };
  const inspect = deferred<boolean>();
  const list = createThreadList({
    view,
    conversations,
    chat,
    providers,
    privacy: createPrivacyStore({ area: memoryArea(), commands }),
    commands,
    projectRoot,
    ...profile,
    profileInitialized: () => true,
    storage,
    dialogs,
    desktop: () => true,
    inspectRoot: () => inspect.promise,
  });
  made.push(conversations, chat, list);
  return { fake, list, view, conversations, providers, chat, projectRoot, dialogs, inspect, storage };
}

export const conv = (id: string, fields: Partial<ConversationRow> = {}): ConversationRow => ({
  id,
  title: `T ${id}`,
  created_at: 1,
  ...fields,
});

