// A scripted stand-in for the desktop bridge in the conversation and chat tests: handlers per command, every
// call recorded, deferred answers for ordering tests, and a profile the test switches.
import type { EventCallback } from '../bridge/invoke';
import type { ChatBridge } from '../core/chatBridge';

export { deferred, type Deferred } from './deferred';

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
