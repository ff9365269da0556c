import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FakeNative } from '../test/fakeNative';
import { memoryRegistry, profile } from '../profiles/testProfiles';
import { createProfileStore } from '../profiles/profileStore';
import { createThreadStore } from '../core/threadStore';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createChatArea, type ChatArea } from './area';

const native = vi.hoisted(() => ({ current: undefined as unknown as FakeNative }));
vi.mock('../bridge/native', async () => (await import('../test/fakeNative')).fakeNativeModule(native));

const areas: ChatArea[] = [];
afterEach(() => {
  for (const area of areas.splice(0))
    for (const store of [area.conversations, area.chat, area.sessions, area.threadList])
      unregisterProfileScopedStore(store.scoped);
});

async function setup() {
  const { createFakeNative } = await import('../test/fakeNative');
  native.current = createFakeNative();
  native.current.desktop = true;
  const order: string[] = [];
  const settings = native.current.useSettingsStore(
    new Map([['privacy.json/conversations', JSON.stringify({})]]),
  );
  const record = (name: string, answer: (args: Record<string, unknown>) => unknown) =>
    native.current.handlers.set(name, (args) => {
      order.push(name === 'get_setting' ? `get_setting ${String(args.store)}` : name);
      return answer(args);
    });
  const getSetting = native.current.handlers.get('get_setting')!;
  record('get_setting', getSetting);
  record('get_configured_providers', () => []);
  record('get_oauth_providers', () => []);
  record('list_conversations', () => [{ id: 'c1', title: 'Secret', created_at: 1, privileged: 1 }]);
  record('get_messages', () => []);
  const registry = memoryRegistry([profile('p1'), profile('p2')]);
  const profiles = createProfileStore({ service: registry.service, desktop: () => false, listen: async () => () => {} });
  const area = createChatArea({
    profiles,
    threads: createThreadStore(),
    privateChatPolicy: () => null,
    storage: localStorageStub(),
    refreshSession: async () => false,
    isSignedIn: () => false,
  });
  areas.push(area);
  return { area, order, profiles, settings };
}

function localStorageStub(): Storage {
  const data = new Map<string, string>();
  return {
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    getItem: (key) => data.get(key) ?? null,
    key: (index) => [...data.keys()][index] ?? null,
    removeItem: (key) => void data.delete(key),
    setItem: (key, value) => void data.set(key, value),
  };
}

describe('chat start-up', () => {
  it('loads privacy, then provider settings, then the thread list, and keeps privileged rows private', async () => {
    const { area, order, profiles } = await setup();
    await profiles.initialize();
    expect(order).toEqual([]);
    await area.start();
    const privacy = order.indexOf('get_setting privacy.json');
    const providers = order.indexOf('get_setting provider-settings.json');
    const list = order.indexOf('list_conversations');
    expect(privacy).toBeGreaterThanOrEqual(0);
    expect(privacy).toBeLessThan(providers);
    expect(providers).toBeLessThan(list);
    expect(area.privacy.isPrivileged('c1')).toBe(true);
    expect(area.chat.selectedModel()).toBe('auto');
  });
});
