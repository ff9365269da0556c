// @vitest-environment happy-dom
// The Shortcuts section's recorder over a real key-binding store, with fake timers for the wait
// for a second chord; and the Appearance section's radio keys and steps over a real appearance store.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { memoryArea } from '../test/memoryArea';
import { createKeybindingStore } from '../keybindings/keybindingStore';
import { createAppearanceStore } from '../appearance/appearanceStore';
import { ShortcutsSection } from './ShortcutsSection';
import { AppearanceSection, radioTarget } from './AppearanceSection';

const click = async (element: Element | null | undefined) => {
  if (!element) throw new Error('nothing to click');
  await act(async () => (element as HTMLElement).click());
};
const press = async (init: KeyboardEventInit) => {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  await act(async () => void document.body.dispatchEvent(event));
  return event;
};
const stored = (area: ReturnType<typeof memoryArea>) => JSON.parse(area.text ?? '{}') as { overrides: Record<string, { bindings: unknown }> };

async function shortcuts(platform: 'mac' | 'non-mac' = 'non-mac') {
  const area = memoryArea();
  const store = createKeybindingStore({ area, platform });
  const { container } = await render(<ShortcutsSection store={store} />);
  const action = (id: string) => container.querySelector<HTMLElement>(`[data-action="${id}"]`)!;
  const recorder = (id: string, index = 0) => action(id).querySelectorAll<HTMLButtonElement>('[data-keybinding-recorder="true"]')[index]!;
  return { area, store, container, action, recorder };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  delete document.body.dataset.keybindingRecording;
});

describe('recording a shortcut', () => {
  it('records nothing for Shift alone, and a lone chord once 900 ms have passed', async () => {
    const s = await shortcuts();
    await click(s.recorder('global.newChat'));
    expect(document.body.dataset.keybindingRecording).toBe('true');
    expect(s.recorder('global.newChat').textContent).toBe('Press keys...');
    await press({ key: 'Shift', shiftKey: true });
    expect(s.recorder('global.newChat').textContent).toBe('Press keys...');
    const event = await press({ key: 'k', ctrlKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(s.action('global.newChat').textContent).toContain('Esc cancels');
    await act(async () => vi.advanceTimersByTime(899));
    expect(s.store.getState().isOverridden('global.newChat')).toBe(false);
    await act(async () => vi.advanceTimersByTime(1));
    expect(s.store.getState().effectiveBindings('global.newChat', false)).toEqual([{ sequence: [{ key: 'k', mod: true }] }]);
    expect(document.body.dataset.keybindingRecording).toBeUndefined();
  });

  it('takes Ctrl+K then Ctrl+S as one two-chord binding', async () => {
    const s = await shortcuts();
    await click(s.recorder('global.newChat'));
    await press({ key: 'k', ctrlKey: true });
    await act(async () => vi.advanceTimersByTime(500));
    await press({ key: 's', ctrlKey: true });
    await act(async () => vi.advanceTimersByTime(2000));
    expect(stored(s.area).overrides['global.newChat']).toEqual({ bindings: [{ sequence: [{ key: 'k', mod: true }, { key: 's', mod: true }] }] });
    expect(s.recorder('global.newChat').textContent).toBe('CtrlKCtrlS');
    expect(s.action('global.newChat').textContent).toContain('Default: Ctrl+N');
  });

  it('cancels on Escape, keeping the bindings', async () => {
    const s = await shortcuts();
    await click(s.recorder('global.newChat'));
    await press({ key: 'Escape' });
    await act(async () => vi.advanceTimersByTime(2000));
    expect(s.store.getState().isOverridden('global.newChat')).toBe(false);
    expect(s.recorder('global.newChat').textContent).toBe('CtrlN');
  });

  it('stores only the bindings in force on this platform when a default one is replaced', async () => {
    const s = await shortcuts('non-mac');
    // Next workspace: mac-only Ctrl+Tab, Mod+Shift+], and Mod+Tab elsewhere.
    await click(s.recorder('workspace.next', 1));
    await press({ key: 'j', ctrlKey: true });
    await act(async () => vi.advanceTimersByTime(900));
    expect(stored(s.area).overrides['workspace.next']).toEqual({
      bindings: [{ sequence: [{ key: ']', mod: true, shift: true }] }, { sequence: [{ key: 'j', mod: true }], platform: 'non-mac' }],
    });
  });

  it('resets a lone binding of an action with defaults, and removes one of two', async () => {
    const s = await shortcuts();
    const only = () => s.action('global.newChat').querySelector<HTMLButtonElement>('button[aria-label="Default shortcut cannot be removed"], button[aria-label="Reset shortcut to default"]:not(.shortcut-customized)')!;
    expect(only().disabled).toBe(true);
    await click(s.action('global.newChat').querySelector('button[aria-label="Add shortcut for New chat"]'));
    await press({ key: 'm', ctrlKey: true, altKey: true });
    await act(async () => vi.advanceTimersByTime(900));
    expect(s.store.getState().effectiveBindings('global.newChat', false)).toHaveLength(2);
    await click(s.action('global.newChat').querySelectorAll('button[aria-label="Remove shortcut"]')[0]);
    expect(s.store.getState().effectiveBindings('global.newChat', false)).toEqual([{ sequence: [{ key: 'm', mod: true, alt: true }] }]);
    expect(only().disabled).toBe(false);
    await click(only());
    expect(s.store.getState().isOverridden('global.newChat')).toBe(false);
  });

  it('searches labels and keys, says when nothing matches, and names the other action on a shared key', async () => {
    const s = await shortcuts();
    const search = s.container.querySelector<HTMLInputElement>('input[placeholder="Search shortcuts..."]')!;
    const typeQuery = async (text: string) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(search, text);
        search.dispatchEvent(new Event('input', { bubbles: true }));
      });
    await typeQuery('ctrl shift w');
    expect([...s.container.querySelectorAll('[data-action]')].map((row) => row.getAttribute('data-action'))).toEqual(['pane.close']);
    await typeQuery('  zzz ');
    expect(s.container.textContent).toContain('No shortcuts match "zzz".');
    await typeQuery('');
    await act(async () => s.store.getState().setBindings('global.newTerminal', [{ sequence: [{ key: 'n', mod: true }] }]));
    expect(s.action('global.newChat').textContent).toContain('Also assigned to New terminal');
    expect(s.action('global.newTerminal').textContent).toContain('Customized');
  });
});

describe('the Appearance section', () => {
  it.each([
    ['ArrowRight', 2, 0],
    ['ArrowDown', -1, 0],
    ['ArrowLeft', 0, 2],
    ['ArrowUp', -1, 2],
    ['Home', 1, 0],
    ['End', 0, 2],
    ['a', 0, null],
  ] as const)('%s from option %d selects %s', (key, from, to) => expect(radioTarget(key, from, 3)).toBe(to));

  it('moves the theme with the arrow keys, steps the fonts within their bounds, and stores each change', async () => {
    vi.useRealTimers();
    const area = memoryArea();
    const store = createAppearanceStore({ area, local: { read: () => null, write: () => undefined }, legacySettings: memoryArea() });
    const { container } = await render(<AppearanceSection store={store} />);
    const dark = container.querySelector<HTMLElement>('[role="radio"][data-value="dark"]')!;
    expect(dark.tabIndex).toBe(0);
    await act(async () => void dark.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true })));
    expect(store.getState().appearance.theme).toBe('light');
    expect(document.activeElement?.getAttribute('data-value')).toBe('light');
    const larger = container.querySelector<HTMLButtonElement>('button[aria-label="Larger terminal font"]')!;
    for (let i = 0; i < 6; i += 1) await click(larger);
    expect(store.getState().appearance.terminalFontSize).toBe(18);
    expect(larger.disabled).toBe(true);
    expect(container.textContent).toContain('18 px');
    await click(container.querySelector('button[aria-label="Smaller chat font"]'));
    await click(container.querySelector('button[aria-label="Smaller chat font"]'));
    expect(store.getState().appearance.chatFontSize).toBe('s');
    expect(container.querySelector<HTMLButtonElement>('button[aria-label="Smaller chat font"]')!.disabled).toBe(true);
    await store.getState().flush();
    expect(JSON.parse(area.text!)).toMatchObject({ theme: 'light', terminalFontSize: 18, chatFontSize: 's' });
  });
});

describe('an action this build leaves unbound', () => {
  it('says why in its row', async () => {
    const area = memoryArea();
    const store = createKeybindingStore({ area, platform: 'non-mac' });
    const why = (action: string) => (action === 'global.searchMeetings' ? 'Not bound: Meetings is not available yet in this build.' : null);
    const { container } = await render(<ShortcutsSection store={store} unavailableReason={why} />);
    const row = (id: string) => container.querySelector(`[data-action="${id}"]`)!;
    expect(row('global.searchMeetings').querySelector('.shortcut-unavailable')?.textContent).toBe('Not bound: Meetings is not available yet in this build.');
    expect(row('global.newChat').querySelector('.shortcut-unavailable')).toBeNull();
  });
});
