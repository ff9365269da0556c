// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { memoryArea } from '../test/memoryArea';
import { applyAppearance, bindAppearanceToRoot, bindAppearanceToShell, createAppearanceStore, kDefaultAppearance, validateAppearance } from './appearanceStore';

function setup({ stored = null as string | null, legacy = null as string | null, local = null as string | null } = {}) {
  const area = memoryArea(stored);
  const legacySettings = memoryArea(legacy);
  const localCopy = { text: local, read: () => localCopy.text, write: (text: string) => void (localCopy.text = text) };
  const store = createAppearanceStore({ area, local: localCopy, legacySettings });
  return { store, area, legacySettings, localCopy };
}

describe('validating a stored appearance', () => {
  it.each([
    ['a terminal size of 10', { terminalFontSize: 10 }, { terminalFontSize: 14 }],
    ['a terminal size of 19', { terminalFontSize: 19 }, { terminalFontSize: 14 }],
    ['a terminal size of 17.6, rounded', { terminalFontSize: 17.6 }, { terminalFontSize: 18 }],
    ['a terminal size given as text', { terminalFontSize: '16' }, { terminalFontSize: 14 }],
    ['theme "blue", keeping the other valid fields', { theme: 'blue', density: 'compact', chatFontSize: 'xl' }, {
      theme: 'dark',
      density: 'compact',
      chatFontSize: 'xl',
    }],
    ['an unknown font step', { threadListFontSize: 'xxl' }, { threadListFontSize: 'm' }],
  ])('replaces only what is out of its domain: %s', (_label, stored, expected) => {
    expect(validateAppearance(stored)).toEqual({ ...kDefaultAppearance, ...expected });
  });

  it.each([null, 'dark', [1], 42])('gives the defaults for %j', (stored) => {
    expect(validateAppearance(stored)).toEqual(kDefaultAppearance);
  });
});

describe('applying an appearance', () => {
  it('sets the root classes and the font-size variables', () => {
    const root = document.createElement('div');
    root.classList.add('density-compact', 'dark');
    applyAppearance(root, { ...kDefaultAppearance, theme: 'light', density: 'spacious', chatFontSize: 'xl', threadListFontSize: 's' });
    expect([...root.classList].sort()).toEqual(['density-spacious', 'light']);
    expect(root.style.getPropertyValue('--chat-font-size')).toBe('1.1875rem');
    expect(root.style.getPropertyValue('--thread-list-font-size')).toBe('0.75rem');
  });

  it.each([
    ['the system prefers light', false, 'light'],
    ['the system prefers dark', true, 'dark'],
    ['the preference cannot be queried', null, 'dark'],
  ])('follows the system theme when %s', (_label, prefersDark, expected) => {
    const root = document.createElement('div');
    applyAppearance(root, { ...kDefaultAppearance, theme: 'system' }, () => prefersDark);
    expect(root.className).toBe(expected);
  });
});

describe('the appearance store', () => {
  it('applies the local copy before anything is loaded', () => {
    const { store } = setup({ local: JSON.stringify({ theme: 'light' }) });
    const root = document.createElement('div');
    expect(store.getState().earlyApply(root, () => true).theme).toBe('light');
    expect(root.classList.contains('light')).toBe(true);
  });

  it('starts light from an older settings document’s theme and stores that appearance once', async () => {
    const { store, area, localCopy } = setup({ legacy: JSON.stringify({ theme: 'light', telemetry: true }) });
    await store.getState().load();
    await store.getState().flush();
    expect(store.getState().appearance.theme).toBe('light');
    expect(area.writes).toHaveLength(1);
    expect(JSON.parse(area.writes[0] as string)).toEqual({ ...kDefaultAppearance, theme: 'light' });
    expect(JSON.parse(localCopy.text as string).theme).toBe('light');
  });

  it('takes the stored appearance and refreshes the local copy without writing the store', async () => {
    const { store, area, localCopy } = setup({ stored: JSON.stringify({ theme: 'system', density: 'compact' }), local: '{}' });
    await store.getState().load();
    expect(store.getState().appearance).toMatchObject({ theme: 'system', density: 'compact' });
    expect(JSON.parse(localCopy.text as string).density).toBe('compact');
    expect(area.writes).toEqual([]);
  });

  it('keeps a change the user made while the stored appearance was still loading', async () => {
    const { store, area } = setup({ stored: JSON.stringify({ theme: 'dark' }) });
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const read = area.read;
    area.read = async () => {
      await gate;
      return read();
    };
    const loading = store.getState().load();
    store.getState().set('theme', 'light');
    release();
    await loading;
    expect(store.getState().appearance.theme).toBe('light');
  });

  it('writes a burst of changes at most twice, the last with the final appearance', async () => {
    const { store, area } = setup();
    for (const size of [11, 12, 13, 14, 15, 16, 17, 18, 12, 16]) store.getState().set('terminalFontSize', size);
    await store.getState().flush();
    expect(area.writes.length).toBeLessThanOrEqual(2);
    expect(JSON.parse(area.writes.at(-1) as string).terminalFontSize).toBe(16);
  });

  it('logs a failed write and writes the next change all the same', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { store, area } = setup();
    area.failWrites = true;
    store.getState().set('density', 'compact');
    await store.getState().flush();
    area.failWrites = false;
    store.getState().reset();
    await store.getState().flush();
    expect(error).toHaveBeenCalledWith('[appearance] Failed to persist appearance:', 'disk full');
    expect(JSON.parse(area.text as string)).toEqual(kDefaultAppearance);
  });

  it('does not overwrite the stored appearance when it cannot be read', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { store, area } = setup({ local: JSON.stringify({ theme: 'light' }) });
    store.getState().earlyApply(document.createElement('div'));
    area.failReads = true;
    await store.getState().load();
    await store.getState().flush();
    expect(area.writes).toEqual([]);
    expect(store.getState().appearance.theme).toBe('light');
  });
});

describe('binding the appearance to the page root', () => {
  it('switches the page when the system scheme changes while the theme is "system"', () => {
    let dark = true;
    const listeners = new Set<() => void>();
    vi.stubGlobal('matchMedia', () => ({
      get matches() {
        return dark;
      },
      addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
      removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
    }));
    const { store } = setup();
    const root = document.createElement('div');
    const unbind = bindAppearanceToRoot(store, root);
    store.getState().set('theme', 'system');
    expect(root.className).toBe('dark');
    dark = false;
    for (const listener of listeners) listener();
    expect(root.className).toBe('light');

    store.getState().set('theme', 'dark');
    dark = true;
    unbind();
    expect(listeners.size).toBe(0);
  });
});

describe('binding the appearance to the shell', () => {
  it('tells the shell the theme at once and on each change of it, and nothing else', async () => {
    const { store } = setup({ local: JSON.stringify({ theme: 'light' }) });
    store.getState().earlyApply(document.createElement('div'));
    const sent: string[] = [];
    const unbind = bindAppearanceToShell(store, async (theme) => void sent.push(theme));
    expect(sent).toEqual(['light']);
    store.getState().set('density', 'compact');
    store.getState().set('theme', 'dark');
    store.getState().set('theme', 'dark');
    store.getState().set('theme', 'system');
    store.getState().reset();
    expect(sent).toEqual(['light', 'dark', 'system', 'dark']);
    unbind();
    store.getState().set('theme', 'light');
    expect(sent).toEqual(['light', 'dark', 'system', 'dark']);
    await store.getState().flush();
  });

  it('logs a shell that cannot follow and keeps telling it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { store } = setup();
    const send = vi.fn(async (_theme: string) => {
      throw new Error('no window');
    });
    bindAppearanceToShell(store, send);
    store.getState().set('theme', 'light');
    await vi.waitFor(() => expect(warn).toHaveBeenCalledTimes(2));
    expect(send.mock.calls.map(([theme]) => theme)).toEqual(['dark', 'light']);
    warn.mockRestore();
    await store.getState().flush();
  });
});
