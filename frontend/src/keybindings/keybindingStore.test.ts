import { describe, expect, it, vi } from 'vitest';
import { memoryArea } from '../test/memoryArea';
import { makeChord, type Platform } from './chord';
import { createKeybindingStore, sanitizeOverrides } from './keybindingStore';
import { kGlobalActionIds, kKeybindingDefinitions, kWorkspaceActionIds } from './registry';

const ctrl = (key: string) => ({ key, mod: true as const });

async function loadedStore(stored: unknown, platform: Platform = 'non-mac') {
  const area = memoryArea(stored === undefined ? null : JSON.stringify(stored));
  const store = createKeybindingStore({ area, platform });
  await store.getState().load();
  return { store, area };
}

describe('the action registry', () => {
  it('has one entry per action with distinct ids, split between the two dispatchers', () => {
    const ids = kKeybindingDefinitions.map((definition) => definition.id);
    expect(ids).toHaveLength(46);
    expect(new Set(ids).size).toBe(46);
    expect(kGlobalActionIds).toHaveLength(10);
    expect(kWorkspaceActionIds).toHaveLength(36);
    expect(ids.slice(12, 14)).toEqual(['workspace.switch1', 'workspace.switch2']);
  });

  it('spells the numbered families out', () => {
    const switch10 = kKeybindingDefinitions.find((definition) => definition.id === 'workspace.switch10');
    expect(switch10).toMatchObject({
      label: 'Switch to workspace 10',
      description: 'Switch to workspace 10, creating it if needed.',
      defaults: [{ sequence: [ctrl('0')] }],
    });
    const profile3 = kKeybindingDefinitions.find((definition) => definition.id === 'profile.switch3');
    expect(profile3?.description).toBe('Activate profile 3 in pinned-then-recent order.');
  });
});

describe('sanitizing stored overrides', () => {
  const only = (entry: unknown) => sanitizeOverrides({ overrides: { 'global.newChat': entry } })['global.newChat'];

  it.each([
    ['the {bindings} form', { bindings: [{ sequence: [ctrl('j')] }] }, [{ sequence: [ctrl('j')] }]],
    ['a bare list of bindings, as an older writer stored it', [{ sequence: [ctrl('j')], platform: 'mac' }], [
      { sequence: [ctrl('j')], platform: 'mac' },
    ]],
    ['a list of sequences', { sequences: [[ctrl('j')], [ctrl('k'), ctrl('j')]] }, [
      { sequence: [ctrl('j')] },
      { sequence: [ctrl('k'), ctrl('j')] },
    ]],
    ['a single sequence', { sequence: [ctrl('j')] }, [{ sequence: [ctrl('j')] }]],
    ['an explicit null', null, null],
    ['{bindings: null}', { bindings: null }, null],
    ['{sequence: null}', { sequence: null }, null],
    ['three chords, of which two are kept', { bindings: [{ sequence: [ctrl('a'), ctrl('b'), ctrl('c')] }] }, [
      { sequence: [ctrl('a'), ctrl('b')] },
    ]],
    ['stored key names, normalised', { bindings: [{ sequence: [{ key: 'Spacebar', mod: true }] }, { sequence: [{ key: '{', mod: true }] }] }, [
      { sequence: [ctrl(' ')] },
      { sequence: [ctrl('[')] },
    ]],
    ['false flags, unknown platforms and contexts dropped', { bindings: [{ sequence: [{ key: 'j', mod: true, shift: false }], platform: 'linux', context: 'terminal' }] }, [
      { sequence: [ctrl('j')], context: 'terminal' },
    ]],
    ['duplicates dropped, the first kept', { bindings: [{ sequence: [ctrl('j')] }, { sequence: [{ key: 'J', mod: true }] }, { sequence: [ctrl('j')], platform: 'mac' }] }, [
      { sequence: [ctrl('j')] },
      { sequence: [ctrl('j')], platform: 'mac' },
    ]],
    ['chords without a key dropped', { bindings: [{ sequence: [{ key: '' }, { mod: true }, ctrl('j')] }] }, [{ sequence: [ctrl('j')] }]],
  ])('reads %s', (_label, entry, expected) => {
    expect(only(entry)).toEqual(expected);
  });

  it.each([
    ['a list that validates to nothing', { bindings: [{ sequence: [{ key: '' }] }, 'x'] }],
    ['an entry of no known shape', { keys: ['ctrl+j'] }],
    ['a number', 7],
  ])('ignores %s, so the defaults stay in force', (_label, entry) => {
    expect(Object.hasOwn(sanitizeOverrides({ overrides: { 'global.newChat': entry } }), 'global.newChat')).toBe(false);
  });

  it('drops actions the registry does not know and documents without overrides', () => {
    expect(sanitizeOverrides({ overrides: { 'global.launchRockets': null } })).toEqual({});
    expect(sanitizeOverrides([1, 2])).toEqual({});
    expect(sanitizeOverrides('nonsense')).toEqual({});
  });
});

describe('the key-binding store', () => {
  it('keeps the defaults when the stored overrides cannot be read or parsed', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const area = memoryArea('{"overrides": ');
    const store = createKeybindingStore({ area, platform: 'non-mac' });
    const loading = store.getState().load();
    expect(store.getState().isLoading).toBe(true);
    await loading;
    expect(store.getState()).toMatchObject({ overrides: {}, isLoading: false });

    area.failReads = true;
    await store.getState().load();
    expect(store.getState().display('global.newChat', false)).toBe('Ctrl+N');
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it('stores an emptied action as unbound, which is not the same as resetting it', async () => {
    const { store, area } = await loadedStore(undefined);
    await store.getState().setBindings('global.closePanel', []);
    expect(store.getState().effectiveBindings('global.closePanel', false)).toEqual([]);
    expect(store.getState().isOverridden('global.closePanel')).toBe(true);
    expect(JSON.parse(area.text as string)).toEqual({ overrides: { 'global.closePanel': { bindings: null } } });

    await store.getState().reset('global.closePanel');
    expect(store.getState().isOverridden('global.closePanel')).toBe(false);
    expect(store.getState().display('global.closePanel', false)).toBe('Esc');
    expect(JSON.parse(area.text as string)).toEqual({ overrides: {} });
  });

  it('writes overrides in the {bindings} form, which it reads back unchanged', async () => {
    const { store, area } = await loadedStore(undefined);
    await store.getState().setBindings('pane.close', [
      { sequence: [{ key: 'K', mod: true, shift: false }, ctrl('w')], context: 'terminal' },
      { sequence: [{ key: 'K', mod: true }, ctrl('w')], context: 'terminal' },
    ]);
    expect(JSON.parse(area.text as string)).toEqual({
      overrides: { 'pane.close': { bindings: [{ sequence: [ctrl('k'), ctrl('w')], context: 'terminal' }] } },
    });
    const reloaded = await loadedStore(JSON.parse(area.text as string));
    expect(reloaded.store.getState().overrides).toEqual(store.getState().overrides);
  });

  it('keeps a change in memory when saving it fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { store, area } = await loadedStore(undefined);
    area.failWrites = true;
    await store.getState().setBindings('global.newChat', [{ sequence: [ctrl('j')] }]);
    expect(store.getState().display('global.newChat', false)).toBe('Ctrl+J');
    expect(error).toHaveBeenCalledWith('Failed to save keybindings:', 'disk full');
  });

  it('refuses actions it does not know', async () => {
    const { store } = await loadedStore(undefined);
    expect(() => store.getState().effectiveBindings('pane.explode', false)).toThrow(
      'Unknown keybinding action: pane.explode',
    );
    await expect(store.getState().setBindings('pane.explode', [])).rejects.toThrow('Unknown keybinding action');
  });

  it.each([
    ['splitting right off the Mac', 'pane.splitRight', 'non-mac', 'Ctrl+\\ / Ctrl+Shift+D / Ctrl+Shift+O'],
    ['splitting right on the Mac', 'pane.splitRight', 'mac', 'Cmd+\\ / Cmd+D'],
    ['splitting down on the Mac', 'pane.splitDown', 'mac', 'Cmd+- / Cmd+Shift+D'],
    ['the next workspace off the Mac', 'workspace.next', 'non-mac', 'Ctrl+Shift+] / Ctrl+Tab'],
    ['the next workspace on the Mac', 'workspace.next', 'mac', 'Ctrl+Tab / Cmd+Shift+]'],
    ['the first profile on the Mac', 'profile.switch1', 'mac', 'Cmd+Ctrl+1'],
    ['focusing the pane on the left', 'pane.focusLeft', 'mac', 'Cmd+Option+Left'],
  ] as const)('shows the defaults for %s', async (_label, action, platform, expected) => {
    const { store } = await loadedStore(undefined, platform);
    expect(store.getState().display(action, false)).toBe(expected);
  });

  it('applies a binding only in its context', async () => {
    const { store } = await loadedStore({
      overrides: {
        'pane.close': {
          bindings: [
            { sequence: [ctrl('w')], context: 'terminal' },
            { sequence: [ctrl('q')], context: 'non-terminal' },
            { sequence: [ctrl('x')], context: 'all' },
          ],
        },
      },
    });
    expect(store.getState().display('pane.close', true)).toBe('Ctrl+W / Ctrl+X');
    expect(store.getState().display('pane.close', false)).toBe('Ctrl+Q / Ctrl+X');
  });

  it('finds the other actions that share a sequence in either context', async () => {
    const { store } = await loadedStore({
      overrides: { 'global.newChat': { bindings: [{ sequence: [ctrl('b')], context: 'terminal' }] } },
    });
    const { conflicts } = store.getState();
    expect(conflicts('global.toggleSidebar', [ctrl('b')])).toEqual(['global.newChat']);
    expect(conflicts('global.newChat', [ctrl('b')])).toEqual(['global.toggleSidebar']);
    // Mod+Shift+D splits right off the Mac only; the mac-only split-down binding does not count here.
    expect(conflicts('global.newChat', [makeChord('d', { mod: true, shift: true })])).toEqual(['pane.splitRight']);
    expect(conflicts('global.newChat', [ctrl('n')])).toEqual([]);
  });
});
