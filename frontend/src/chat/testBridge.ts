// A scripted stand-in for the desktop bridge in the chat tests: handlers per command, every
// call recorded, deferred answers for ordering tests, and a profile the test switches.
import type { EventCallback } from '../bridge/invoke';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createChatStore } from './chatStore';
import { createChatCommands, type ChatBridge } from './commands';
import { createConversationStore } from './conversationStore';

export { deferred, type Deferred } from '../test/deferred';

export function createTestBridge() {
  const listeners = new Map<string, EventCallback[]>();
  const profileListeners = new Set<() => void>();
  const fake = {
    desktop: true,
    profile: { activeProfileId: 'p1' as string | null, initialized: true, migrationPending: false },
    calls: [] as { command: string; args: Record<string, unknown> }[],
    handlers: new Map<string, (args: Record<string, unknown>) => unknown>(),
    callsOf: (command: string) => fake.calls.filter((call) => call.command === command).map((call) => call.args),
    switchProfile: (id: string | null) => {
      fake.profile.activeProfileId = id;
      for (const listener of profileListeners) listener();
    },
    onProfileChange: (listener: () => void) => {
      profileListeners.add(listener);
      return () => profileListeners.delete(listener);
    },
    fire: (event: string, payload: unknown) => {
      for (const callback of listeners.get(event) ?? []) callback({ event, payload });
    },
    bridge: {} as ChatBridge,
  };
  fake.bridge = {
    desktop: () => fake.desktop,
    invoke: async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      fake.calls.push({ command, args });
      const handler = fake.handlers.get(command);
      if (handler === undefined) throw `command \`${command}\` is not available yet`;
      return (await handler(args)) as T;
    },
    listen: async (event, callback) => {
      listeners.set(event, [...(listeners.get(event) ?? []), callback]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((c) => c !== callback));
    },
    requireProfileId: () => {
      const id = fake.profile.activeProfileId;
      if (id === null) throw new Error('Choose an account and workspace before starting this work');
      return id;
    },
    profileState: () => ({ ...fake.profile }),
  };
  return fake;
}

export type TestBridge = ReturnType<typeof createTestBridge>;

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
