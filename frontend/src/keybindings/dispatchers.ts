// The two key listeners of the page shell: one for the global actions (bubbling, so focused
// widgets see keys first) and one for workspace, profile and pane actions (capturing, so they
// work whatever holds the focus).
import type { KeybindingStore, TerminalFocus } from './keybindingStore';
import { createMatcher } from './matcher';
import { kGlobalActionIds, kWorkspaceActionIds } from './registry';

// A handler returns false when it did nothing, so the key goes on to the page (Escape with no
// panel open reaches the page's own Escape handling).
export type ActionHandler = () => boolean | void;

export function isEditableTarget(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (element === null || typeof element.tagName !== 'string') return false;
  const tag = element.tagName.toLowerCase();
  return tag === 'input' || tag === 'textarea' || tag === 'select' || element.isContentEditable === true;
}

function isRecording(): boolean {
  return typeof document !== 'undefined' && document.body?.dataset.keybindingRecording === 'true';
}

function insideRecorder(target: EventTarget | null): boolean {
  const element = target as Element | null;
  return typeof element?.closest === 'function' && element.closest('[data-keybinding-recorder="true"]') !== null;
}

// Keys that move the caret in a text field stay with the field.
const kCaretKeys = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);

// The two actions that must work from a text field: leaving a panel, and finding a past chat.
const kGlobalInTextFields = new Set(['global.closePanel', 'global.searchHistory']);

export interface GlobalDispatcher {
  start: () => void;
  stop: () => void;
  setEnabled: (enabled: boolean) => void;
  register: (action: string, handler: ActionHandler) => void;
  unregister: (action: string) => void;
}

export function createGlobalDispatcher(store: KeybindingStore, target: EventTarget = window): GlobalDispatcher {
  // Without a terminal notion here, terminal-only bindings never fire globally.
  const matcher = createMatcher(store, kGlobalActionIds, () => false);
  const handlers = new Map<string, ActionHandler>();
  let enabled = true;
  let started = false;

  const onKeyDown = (raw: Event) => {
    const event = raw as KeyboardEvent;
    if (!enabled) return;
    if (isRecording()) {
      matcher.clear();
      return;
    }
    const result = matcher.handle(event);
    const editable = isEditableTarget(event.target);
    if (result.kind === 'none') return;
    if (result.kind === 'pending') {
      if (!editable) event.preventDefault();
      return;
    }
    if (editable && !kGlobalInTextFields.has(result.action)) return;
    const handler = handlers.get(result.action);
    if (handler === undefined) return;
    if (handler() !== false) event.preventDefault();
  };

  return {
    start: () => {
      if (started) return;
      started = true;
      target.addEventListener('keydown', onKeyDown);
    },
    stop: () => {
      if (!started) return;
      started = false;
      target.removeEventListener('keydown', onKeyDown);
      matcher.clear();
    },
    setEnabled: (value) => {
      enabled = value;
      if (!value) matcher.clear();
    },
    register: (action, handler) => handlers.set(action, handler),
    unregister: (action) => handlers.delete(action),
  };
}

export function installWorkspaceKeyHandler(
  store: KeybindingStore,
  handlers: Readonly<Record<string, ActionHandler | undefined>>,
  terminalFocus: () => TerminalFocus,
  target: EventTarget = window,
): () => void {
  const matcher = createMatcher(store, kWorkspaceActionIds, terminalFocus);
  const onKeyDown = (raw: Event) => {
    const event = raw as KeyboardEvent;
    if (isRecording()) {
      matcher.clear();
      return;
    }
    if (insideRecorder(event.target)) return;
    if (kCaretKeys.has(event.key) && isEditableTarget(event.target)) {
      matcher.clear();
      return;
    }
    const result = matcher.handle(event);
    if (result.kind === 'none') return;
    event.preventDefault();
    if (result.kind === 'matched') handlers[result.action]?.();
  };
  target.addEventListener('keydown', onKeyDown, { capture: true });
  return () => {
    target.removeEventListener('keydown', onKeyDown, { capture: true });
    matcher.clear();
  };
}
