// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeNative, type FakeNative } from '../test/fakeNative';

const native = vi.hoisted(() => ({ current: undefined as unknown as FakeNative }));
vi.mock('./native', async () => (await import('../test/fakeNative')).fakeNativeModule(native));

const { LoadGeneration, parseStored, profileSettingsArea, secretSetting, settingsArea } = await import('./settings');

beforeEach(() => {
  native.current = createFakeNative();
  localStorage.clear();
});

describe('settings areas', () => {
  it('keep their JSON text under get_setting / set_setting in the desktop', async () => {
    native.current.desktop = true;
    const values = native.current.useSettingsStore();
    await settingsArea('keybindings').write('{"overrides":{}}');
    expect(values.get('settings.json/keybindings')).toBe('{"overrides":{}}');
    await expect(settingsArea('appearance').read()).resolves.toBeNull();
    expect(localStorage.length).toBe(0);
  });

  it('keep it under their local-storage key outside the desktop', async () => {
    await settingsArea('privacy').write('{"a":1}');
    expect(localStorage.getItem('tavro_conversation_privacy')).toBe('{"a":1}');
    await expect(settingsArea('privacy').read()).resolves.toBe('{"a":1}');
    expect(native.current.invoke).not.toHaveBeenCalled();
  });

  it('hand a failed desktop read to the caller', async () => {
    native.current.desktop = true;
    native.current.handlers.set('get_setting', () => {
      throw 'settings.json is not valid JSON';
    });
    await expect(settingsArea('app').read()).rejects.toBe('settings.json is not valid JSON');
  });
});

describe('profile-scoped settings areas', () => {
  it.each([
    ['the only profile reads a value stored before profiles existed', 1, '{"old":true}'],
    ['with two profiles the older value belongs to nobody', 2, null],
  ])('%s', async (_label, profiles, expected) => {
    native.current.desktop = true;
    native.current.useSettingsStore(new Map([['provider-settings.json/provider-settings', '{"old":true}']]));
    const area = profileSettingsArea('providerSettings', { profileId: 'p1', profileCount: () => profiles });
    await expect(area.read()).resolves.toBe(expected);
  });

  it('prefers the scoped value and always writes under the scoped key', async () => {
    localStorage.setItem('tavro_toolsets_settings', '{"old":true}');
    const area = profileSettingsArea('toolsets', { profileId: 'p1', profileCount: () => 1 });
    await area.write('{"new":true}');
    expect(localStorage.getItem('tavro_toolsets_settings:p1')).toBe('{"new":true}');
    expect(localStorage.getItem('tavro_toolsets_settings')).toBe('{"old":true}');
    await expect(area.read()).resolves.toBe('{"new":true}');
  });

  it('drops a load that a newer load or a profile change overtook', () => {
    const generation = new LoadGeneration();
    const first = generation.begin();
    const second = generation.begin();
    expect([first(), second()]).toEqual([false, true]);
    generation.invalidate();
    expect(second()).toBe(false);
  });

  it('keeps the defaults for text that does not parse', () => {
    expect(parseStored('{"a":')).toBeUndefined();
    expect(parseStored(null)).toBeUndefined();
    expect(parseStored('{"a":1}')).toEqual({ a: 1 });
  });
});

describe('secret settings', () => {
  it('keep nothing in a browser', async () => {
    const key = secretSetting('auth.json', 'tavro_api_key');
    await key.write('tavro_abc_secret');
    await expect(key.read()).resolves.toBeNull();
    expect(localStorage.length).toBe(0);
  });

  it('go to the backend in the desktop', async () => {
    native.current.desktop = true;
    native.current.useSettingsStore();
    const key = secretSetting('auth.json', 'tavro_api_key');
    await key.write('tavro_abc_secret');
    await expect(key.read()).resolves.toBe('tavro_abc_secret');
  });
});
