// The Shortcuts section: every action's bindings in force, a search, and the recorder. While it
// records, the page's body is marked so the shell's key dispatchers hold still, and every key
// press is caught before anything else on the page sees it.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { bindingsEqual, chordFromEvent, chordParts, sequenceText, type KeyBinding, type KeyChord, type Platform } from '../keybindings/chord';
import { definitionOf } from '../keybindings/registry';
import type { KeybindingStore } from '../keybindings/keybindingStore';
import { Icon } from '../frame/icons';

// How long the recorder waits for a second chord.
export const kSecondChordMs = 900;

const range = (prefix: string, count: number) => Array.from({ length: count }, (_, index) => `${prefix}${index + 1}`);

export const kShortcutGroups: readonly { title: string; description: string; layout: 'rows' | 'grid'; actions: readonly string[] }[] = [
  {
    title: 'App',
    description: 'Top-level navigation, panels, and file actions.',
    layout: 'rows',
    actions: [
      'global.focusChat',
      'global.openSettings',
      'global.toggleSidebar',
      'global.closePanel',
      'global.focusEditor',
      'global.openFiles',
      'global.newChat',
      'global.newTerminal',
      'global.searchMeetings',
    ],
  },
  {
    title: 'Workspace Switching',
    description: 'Cycle workspaces or jump to a numbered one. 0 maps to 10.',
    layout: 'grid',
    actions: ['workspace.next', 'workspace.previous', ...range('workspace.switch', 10)],
  },
  {
    title: 'Profiles',
    description: 'Open the account switcher or jump to a numbered profile (pinned first, then recent).',
    layout: 'grid',
    actions: ['profile.openSwitcher', ...range('profile.switch', 9)],
  },
  {
    title: 'Pane Navigation',
    description: 'Move focus between panes without changing their layout.',
    layout: 'grid',
    actions: ['pane.focusLeft', 'pane.focusRight', 'pane.focusUp', 'pane.focusDown', 'pane.focusPrevious', 'pane.focusNext'],
  },
  {
    title: 'Pane Layout',
    description: 'Split, zoom, resize, or close panes. Terminal panes include terminal-app aliases.',
    layout: 'rows',
    actions: ['pane.splitRight', 'pane.splitDown', 'pane.zoom', 'pane.resizeLeft', 'pane.resizeRight', 'pane.resizeUp', 'pane.resizeDown', 'pane.close'],
  },
];

type State = ReturnType<KeybindingStore['getState']>;

// The bindings in force with and without terminal focus, each once.
export function bindingsInForce(state: State, action: string): KeyBinding[] {
  const merged: KeyBinding[] = [];
  for (const binding of [...state.effectiveBindings(action, false), ...state.effectiveBindings(action, true)])
    if (!merged.some((known) => bindingsEqual(known, binding))) merged.push(binding);
  return merged;
}

function defaultsInForce(state: State, action: string): KeyBinding[] {
  const merged: KeyBinding[] = [];
  for (const binding of [...state.defaultBindings(action, false), ...state.defaultBindings(action, true)])
    if (!merged.some((known) => bindingsEqual(known, binding))) merged.push(binding);
  return merged;
}

export function actionMatches(state: State, action: string, group: string, query: string): boolean {
  if (query === '') return true;
  const definition = definitionOf(action);
  if ([definition.label, definition.description, definition.group, group].some((text) => text.toLowerCase().includes(query))) return true;
  return bindingsInForce(state, action).some((binding) =>
    binding.sequence.some((chord) => chordParts(chord, state.platform).join(' ').toLowerCase().includes(query)),
  );
}

interface Recording {
  action: string;
  index: number | 'new';
  first: KeyChord | null;
}

function KeyCaps({ sequence, platform }: { sequence: readonly KeyChord[]; platform: Platform }) {
  return (
    <>
      {sequence.map((chord, index) => (
        <span key={index} className="keycap-chord">
          {chordParts(chord, platform).map((part, at) => (
            <kbd key={at} className="keycap">
              {part}
            </kbd>
          ))}
        </span>
      ))}
    </>
  );
}

// `unavailableReason` says why an action has no key in this build (the shell knows which).
export function ShortcutsSection({ store, unavailableReason }: { store: KeybindingStore; unavailableReason?: (action: string) => string | null }) {
  const state = useStore(store);
  const [query, setQuery] = useState('');
  const [recording, setRecording] = useState<Recording | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const platform = state.platform;

  const stop = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setRecording(null);
  };

  const commit = (target: Recording, sequence: KeyChord[]) => {
    const current = store.getState();
    const bindings = bindingsInForce(current, target.action);
    if (target.index === 'new') bindings.push({ sequence });
    else if (bindings[target.index] !== undefined) bindings[target.index] = { ...bindings[target.index]!, sequence };
    void current.setBindings(target.action, bindings);
    stop();
  };

  useEffect(() => {
    if (recording === null) return;
    document.body.dataset.keybindingRecording = 'true';
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.key === 'Escape') {
        stop();
        return;
      }
      const chord = chordFromEvent(event, platform);
      if (chord === null) return;
      if (recording.first === null) {
        const next = { ...recording, first: chord };
        setRecording(next);
        timer.current = setTimeout(() => commit(next, [chord]), kSecondChordMs);
        return;
      }
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
      commit(recording, [recording.first, chord]);
    };
    window.addEventListener('keydown', onKey, { capture: true });
    return () => {
      window.removeEventListener('keydown', onKey, { capture: true });
      delete document.body.dataset.keybindingRecording;
    };
    // The listener is remade for each step of the recording.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [recording, platform]);

  // Closing the section ends any recording.
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const trimmed = query.trim().toLowerCase();
  const groups = kShortcutGroups
    .map((group) => ({ ...group, shown: group.actions.filter((action) => actionMatches(state, action, group.title, trimmed)) }))
    .filter((group) => group.shown.length > 0);

  const recorderCaption = (target: Recording) =>
    target.first === null ? (
      'Press keys...'
    ) : (
      <>
        <span className="keycap-pending">
          <KeyCaps sequence={[target.first]} platform={platform} />
        </span>{' '}
        <span className="settings-help">Esc cancels</span>
      </>
    );

  const action = (id: string) => {
    const definition = definitionOf(id);
    const bindings = bindingsInForce(state, id);
    const customized = state.isOverridden(id);
    const defaults = defaultsInForce(state, id);
    const others = new Set<string>();
    for (const binding of bindings) for (const other of state.conflicts(id, binding.sequence)) others.add(definitionOf(other).label);
    const isRecording = (index: number | 'new') => recording?.action === id && recording.index === index;
    const start = (index: number | 'new') => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
      setRecording({ action: id, index, first: null });
    };
    const onlyDefault = bindings.length === 1 && definition.defaults.length > 0;
    // An action this build leaves unbound says why, and its keys do nothing.
    const unavailable = unavailableReason?.(id) ?? null;
    return (
      <div key={id} className="shortcut-action" data-action={id}>
        <div className="shortcut-head">
          <span className="shortcut-label">{definition.label}</span>
          {customized ? (
            <button type="button" className="shortcut-customized" title="Reset shortcut to default" onClick={() => void state.reset(id)}>
              Customized
            </button>
          ) : null}
        </div>
        <p className="settings-help">{definition.description}</p>
        {unavailable !== null ? <p className="settings-help shortcut-unavailable">{unavailable}</p> : null}
        {customized && defaults.length > 0 ? (
          <p className="settings-help">Default: {defaults.map((binding) => sequenceText(binding.sequence, platform)).join(' / ')}</p>
        ) : null}
        {others.size > 0 ? <p className="settings-error">Also assigned to {[...others].join(', ')}</p> : null}
        <div className="shortcut-bindings">
          {bindings.length === 0 ? <span className="settings-help">No shortcut assigned</span> : null}
          {bindings.map((binding, index) => (
            <span key={index} className="shortcut-binding">
              <button
                type="button"
                data-keybinding-recorder="true"
                title={`${definition.label} shortcut. Click to record a new key combination.`}
                onClick={() => start(index)}
              >
                {isRecording(index) ? recorderCaption(recording!) : <KeyCaps sequence={binding.sequence} platform={platform} />}
              </button>
              {binding.context === 'terminal' ? <span className="settings-help">Terminal panes</span> : null}
              {binding.context === 'non-terminal' ? <span className="settings-help">Non-terminal panes</span> : null}
              {onlyDefault ? (
                <button
                  type="button"
                  disabled={!customized}
                  title={customized ? 'Reset shortcut to default' : 'Default shortcut cannot be removed'}
                  aria-label={customized ? 'Reset shortcut to default' : 'Default shortcut cannot be removed'}
                  onClick={() => void state.reset(id)}
                >
                  <Icon name="close" />
                </button>
              ) : (
                <button
                  type="button"
                  title="Remove shortcut"
                  aria-label="Remove shortcut"
                  onClick={() => void state.setBindings(id, bindings.filter((_, at) => at !== index))}
                >
                  <Icon name="close" />
                </button>
              )}
            </span>
          ))}
          {isRecording('new') ? (
            <span className="shortcut-binding">
              <button type="button" data-keybinding-recorder="true" title={`${definition.label} shortcut. Click to record a new key combination.`}>
                {recorderCaption(recording!)}
              </button>
              <button type="button" title="Cancel shortcut recording" aria-label="Cancel shortcut recording" onClick={stop}>
                <Icon name="close" />
              </button>
            </span>
          ) : null}
          <button type="button" title="Add shortcut" aria-label={`Add shortcut for ${definition.label}`} onClick={() => start('new')}>
            <Icon name="plus" />
          </button>
        </div>
      </div>
    );
  };

  return (
    <section>
      <h3>Keyboard Shortcuts</h3>
      <p className="settings-help">
        Click any shortcut to record a replacement, add a second binding, or remove it. Two-key sequences are supported - press the first chord,
        then the second.
      </p>
      <div className="settings-row">
        <input type="search" placeholder="Search shortcuts..." aria-label="Search shortcuts" value={query} onChange={(event) => setQuery(event.target.value)} />
        <button type="button" onClick={() => void state.resetAll()}>
          Reset all
        </button>
      </div>
      {groups.length === 0 ? <p className="settings-help">No shortcuts match "{query.trim()}".</p> : null}
      {groups.map((group) => (
        <div key={group.title} className={`shortcut-group shortcut-group-${group.layout}`}>
          <h4>{group.title}</h4>
          <p className="settings-help">{group.description}</p>
          {group.shown.map(action)}
        </div>
      ))}
    </section>
  );
}
