import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryArea } from '../test/memoryArea';
import type { KeyEventLike, Platform } from './chord';
import { createKeybindingStore } from './keybindingStore';
import { createMatcher } from './matcher';
import { kGlobalActionIds, kKeybindingDefinitions, kWorkspaceActionIds } from './registry';

const ctrl = (key: string) => ({ key, mod: true as const });
const allActions = kKeybindingDefinitions.map((definition) => definition.id);

async function matcherFor(platform: Platform, overrides: object = {}, actions = allActions, terminal = false) {
  const store = createKeybindingStore({ area: memoryArea(JSON.stringify({ overrides })), platform });
  await store.getState().load();
  return createMatcher(store, actions, () => terminal);
}

const ctrlKey = (key: string): KeyEventLike => ({ key, ctrlKey: true });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the key matcher', () => {
  const sequenceOverride = { 'global.focusChat': { bindings: [{ sequence: [ctrl('k'), ctrl('l')] }] } };

  it('matches a two-chord sequence typed within the time-out', async () => {
    const matcher = await matcherFor('non-mac', sequenceOverride);
    expect(matcher.handle(ctrlKey('k'))).toEqual({ kind: 'pending' });
    vi.advanceTimersByTime(1400);
    expect(matcher.handle(ctrlKey('l'))).toEqual({ kind: 'matched', action: 'global.focusChat' });
  });

  it('forgets the first chord when the second comes too late', async () => {
    const matcher = await matcherFor('non-mac', sequenceOverride);
    matcher.handle(ctrlKey('k'));
    vi.advanceTimersByTime(2000);
    expect(matcher.handle(ctrlKey('l'))).toEqual({ kind: 'none' });
  });

  it('keeps the first chord while the modifier is released and pressed again', async () => {
    const matcher = await matcherFor('non-mac', sequenceOverride);
    matcher.handle(ctrlKey('k'));
    expect(matcher.handle({ key: 'Control', ctrlKey: true })).toEqual({ kind: 'none' });
    expect(matcher.handle(ctrlKey('l'))).toEqual({ kind: 'matched', action: 'global.focusChat' });
  });

  it('drops the first chord on a key that continues no sequence', async () => {
    const matcher = await matcherFor('non-mac', sequenceOverride);
    matcher.handle(ctrlKey('k'));
    expect(matcher.handle(ctrlKey('j'))).toEqual({ kind: 'none' });
    expect(matcher.handle(ctrlKey('l'))).toEqual({ kind: 'none' });
  });

  it('prefers an exact match over a longer sequence that begins the same way', async () => {
    const matcher = await matcherFor('non-mac', {
      ...sequenceOverride,
      'global.newChat': { bindings: [{ sequence: [ctrl('k')] }] },
    });
    expect(matcher.handle(ctrlKey('k'))).toEqual({ kind: 'matched', action: 'global.newChat' });
  });

  it('lets an unbound action go by', async () => {
    const matcher = await matcherFor('non-mac', { 'global.closePanel': null });
    expect(matcher.handle({ key: 'Escape' })).toEqual({ kind: 'none' });
  });

  it.each([
    ['Cmd+1 on the Mac switches workspace', 'mac', { key: '1', metaKey: true }, 'workspace.switch1'],
    ['Cmd+Ctrl+1 on the Mac switches profile', 'mac', { key: '1', metaKey: true, ctrlKey: true }, 'profile.switch1'],
    ['Ctrl+Alt+1 elsewhere switches profile', 'non-mac', { key: '1', ctrlKey: true, altKey: true }, 'profile.switch1'],
    ['Ctrl+0 is workspace 10', 'non-mac', { key: '0', ctrlKey: true }, 'workspace.switch10'],
    ['Cmd+Shift+D on the Mac splits down', 'mac', { key: 'D', metaKey: true, shiftKey: true }, 'pane.splitDown'],
    ['Ctrl+Shift+D elsewhere splits right', 'non-mac', { key: 'D', ctrlKey: true, shiftKey: true }, 'pane.splitRight'],
    ['Ctrl+Tab elsewhere is the next workspace', 'non-mac', { key: 'Tab', ctrlKey: true }, 'workspace.next'],
    ['Ctrl+Tab on the Mac is the next workspace', 'mac', { key: 'Tab', ctrlKey: true }, 'workspace.next'],
    ['Shift+} with the mod key is the next workspace', 'non-mac', { key: '}', ctrlKey: true, shiftKey: true }, 'workspace.next'],
  ] as const)('%s', async (_label, platform, event, action) => {
    const matcher = await matcherFor(platform);
    expect(matcher.handle(event)).toEqual({ kind: 'matched', action });
  });

  it('does not count the Mac-only Ctrl+Tab binding as Cmd+Tab elsewhere', async () => {
    const matcher = await matcherFor('non-mac');
    expect(matcher.handle({ key: 'Tab', metaKey: true })).toEqual({ kind: 'none' });
  });

  it('watches only its own actions', async () => {
    const matcher = await matcherFor('non-mac', {}, kGlobalActionIds);
    expect(matcher.handle(ctrlKey('1'))).toEqual({ kind: 'none' });
    expect(matcher.handle(ctrlKey('n'))).toEqual({ kind: 'matched', action: 'global.newChat' });
  });

  it('applies terminal-only bindings while a terminal has the focus', async () => {
    const overrides = { 'pane.close': { bindings: [{ sequence: [ctrl('w')], context: 'terminal' }] } };
    const inTerminal = await matcherFor('non-mac', overrides, kWorkspaceActionIds, true);
    const elsewhere = await matcherFor('non-mac', overrides, kWorkspaceActionIds, false);
    expect(inTerminal.handle(ctrlKey('w'))).toEqual({ kind: 'matched', action: 'pane.close' });
    expect(elsewhere.handle(ctrlKey('w'))).toEqual({ kind: 'none' });
  });
});
