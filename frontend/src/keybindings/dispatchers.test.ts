// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryArea } from '../test/memoryArea';
import { createKeybindingStore } from './keybindingStore';
import { createGlobalDispatcher, installWorkspaceKeyHandler } from './dispatchers';

async function store(overrides: object = {}) {
  const keybindings = createKeybindingStore({ area: memoryArea(JSON.stringify({ overrides })), platform: 'non-mac' });
  await keybindings.getState().load();
  return keybindings;
}

function press(target: EventTarget, init: KeyboardEventInit): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

let field: HTMLInputElement;
let plain: HTMLDivElement;
const cleanups: (() => void)[] = [];

beforeEach(() => {
  document.body.innerHTML = '<input id="field"><div id="plain" tabindex="0"></div>';
  field = document.getElementById('field') as HTMLInputElement;
  plain = document.getElementById('plain') as HTMLDivElement;
  delete document.body.dataset.keybindingRecording;
});
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

async function globalDispatcher(overrides: object = {}) {
  const dispatcher = createGlobalDispatcher(await store(overrides), window);
  dispatcher.start();
  cleanups.push(dispatcher.stop);
  return dispatcher;
}

describe('the global dispatcher', () => {
  it('runs the handler and keeps the key from the page', async () => {
    const dispatcher = await globalDispatcher();
    const toggle = vi.fn();
    dispatcher.register('global.toggleSidebar', toggle);
    expect(press(plain, { key: 'b', ctrlKey: true }).defaultPrevented).toBe(true);
    expect(toggle).toHaveBeenCalledOnce();
  });

  it('lets Escape reach the page when no panel was open to close', async () => {
    const dispatcher = await globalDispatcher();
    dispatcher.register('global.closePanel', () => false);
    expect(press(plain, { key: 'Escape' }).defaultPrevented).toBe(false);
  });

  it('lets Escape reach the page when closing panels is unbound', async () => {
    const dispatcher = await globalDispatcher({ 'global.closePanel': null });
    const close = vi.fn(() => true);
    dispatcher.register('global.closePanel', close);
    expect(press(plain, { key: 'Escape' }).defaultPrevented).toBe(false);
    expect(close).not.toHaveBeenCalled();
  });

  it('fires only closing the panel and searching history from a text field', async () => {
    const dispatcher = await globalDispatcher();
    const search = vi.fn();
    const newChat = vi.fn();
    dispatcher.register('global.searchHistory', search);
    dispatcher.register('global.newChat', newChat);
    expect(press(field, { key: 'H', ctrlKey: true, shiftKey: true }).defaultPrevented).toBe(true);
    expect(press(field, { key: 'n', ctrlKey: true }).defaultPrevented).toBe(false);
    expect(search).toHaveBeenCalledOnce();
    expect(newChat).not.toHaveBeenCalled();
  });

  it('holds the first chord of a sequence back from the page, but not from a text field', async () => {
    await globalDispatcher({
      'global.focusChat': { bindings: [{ sequence: [{ key: 'k', mod: true }, { key: 'l', mod: true }] }] },
    });
    expect(press(plain, { key: 'k', ctrlKey: true }).defaultPrevented).toBe(true);
    expect(press(field, { key: 'k', ctrlKey: true }).defaultPrevented).toBe(false);
  });

  it('stands aside while a shortcut is being recorded, disabled or stopped', async () => {
    const dispatcher = await globalDispatcher();
    const toggle = vi.fn();
    dispatcher.register('global.toggleSidebar', toggle);
    document.body.dataset.keybindingRecording = 'true';
    press(plain, { key: 'b', ctrlKey: true });
    delete document.body.dataset.keybindingRecording;
    dispatcher.setEnabled(false);
    press(plain, { key: 'b', ctrlKey: true });
    dispatcher.setEnabled(true);
    dispatcher.stop();
    press(plain, { key: 'b', ctrlKey: true });
    expect(toggle).not.toHaveBeenCalled();
  });
});

describe('the workspace key handler', () => {
  async function install(handlers: Record<string, () => void>) {
    cleanups.push(installWorkspaceKeyHandler(await store(), handlers, () => false, window));
  }

  it('sees keys before the focused element does', async () => {
    const split = vi.fn();
    await install({ 'pane.splitRight': split });
    plain.addEventListener('keydown', (event) => event.stopPropagation());
    expect(press(plain, { key: '\\', ctrlKey: true }).defaultPrevented).toBe(true);
    expect(split).toHaveBeenCalledOnce();
  });

  it('leaves caret keys in a text field alone, even with its modifiers', async () => {
    const focusLeft = vi.fn();
    await install({ 'pane.focusLeft': focusLeft });
    expect(press(field, { key: 'ArrowLeft', ctrlKey: true, altKey: true }).defaultPrevented).toBe(false);
    expect(focusLeft).not.toHaveBeenCalled();
    press(plain, { key: 'ArrowLeft', ctrlKey: true, altKey: true });
    expect(focusLeft).toHaveBeenCalledOnce();
  });

  it('ignores keys aimed at a shortcut recorder and keys while recording', async () => {
    const split = vi.fn();
    await install({ 'pane.splitRight': split });
    plain.dataset.keybindingRecorder = 'true';
    press(plain, { key: '\\', ctrlKey: true });
    delete plain.dataset.keybindingRecorder;
    document.body.dataset.keybindingRecording = 'true';
    press(plain, { key: '\\', ctrlKey: true });
    expect(split).not.toHaveBeenCalled();
  });
});
