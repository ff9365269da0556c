import { describe, expect, it, vi } from 'vitest';
import { memoryArea } from '../test/memoryArea';
import { createChatCommands } from './commands';
import { createPrivacyStore, kMaxErasedIds } from './privacyStore';
import { createTestBridge } from '../test/testBridge';

function setup(stored: string | null = null) {
  const fake = createTestBridge();
  const area = memoryArea(stored);
  const privacy = createPrivacyStore({ area, commands: createChatCommands(fake.bridge) });
  return { fake, area, privacy };
}

describe('privacyStore', () => {
  it('reads only object records and only flags that are exactly true', async () => {
    const { privacy } = setup(JSON.stringify({ a: { privileged: true, excludeMemory: 'yes' }, b: 3, c: null }));
    await privacy.load();
    expect(privacy.store.getState().records).toEqual({
      a: { privileged: true, excludeMemory: false, excludeHistorySync: false },
    });
  });

  it('counts a privileged conversation as excluded, and one without a record as nothing', async () => {
    const { privacy } = setup(JSON.stringify({ a: { privileged: true }, b: { excludeHistorySync: true } }));
    await privacy.load();
    expect([privacy.isMemoryExcluded('a'), privacy.isHistorySyncExcluded('a')]).toEqual([true, true]);
    expect([privacy.isPrivileged('z'), privacy.isMemoryExcluded('z'), privacy.isHistorySyncExcluded(null)]).toEqual([
      false,
      false,
      false,
    ]);
    expect(privacy.excludedHistorySyncIds().sort()).toEqual(['a', 'b']);
  });

  it('reverts a Privacy Mode change the backend refuses, in memory and on file, and shows it', async () => {
    const { fake, area, privacy } = setup(JSON.stringify({ a: { excludeMemory: true } }));
    fake.handlers.set('set_conversation_privileged', () => {
      throw 'database is locked';
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await privacy.load();
    await expect(privacy.setConversationPrivacy('a', { privileged: true })).rejects.toBe('database is locked');
    expect(privacy.isPrivileged('a')).toBe(false);
    expect(JSON.parse(area.text!)).toEqual({ a: { excludeMemory: true, excludeHistorySync: false, privileged: false } });
    expect(privacy.store.getState().error).toBe('Privacy Mode could not be changed: database is locked');
  });

  it('keeps a Privacy Mode change the backend took', async () => {
    const { fake, privacy } = setup();
    fake.handlers.set('set_conversation_privileged', () => null);
    await privacy.setConversationPrivacy('a', { privileged: true });
    expect(fake.callsOf('set_conversation_privileged')).toEqual([{ id: 'a', privileged: true }]);
    expect(privacy.isPrivileged('a')).toBe(true);
  });

  it('empties the erased set before the 513th id', () => {
    const { privacy } = setup();
    for (let i = 0; i < kMaxErasedIds; i++) privacy.markConversationErased(`c${i}`);
    expect(privacy.isConversationErased('c0')).toBe(true);
    privacy.markConversationErased('last');
    expect(privacy.isConversationErased('c0')).toBe(false);
    expect(privacy.isConversationErased('c511')).toBe(false);
    expect(privacy.isConversationErased('last')).toBe(true);
  });
});
