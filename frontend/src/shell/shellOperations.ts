// What the title bar and the key bindings do, in one place so a button and its shortcut never
// drift apart.
import type { ActionHandler, GlobalDispatcher } from '../keybindings/dispatchers';
import type { ShellServices } from './services';
import { kFocusPaneEvent } from '../workspaces/workspaceStore';
import { panelHasBody, panelUnavailableReason } from './panelBodies';

export interface ShellOperations {
  toggleSettings: () => void;
  toggleMeetings: () => void;
  toggleMissionControl: () => void;
  toggleSkills: () => void;
  closePanel: () => boolean;
  focusChat: () => void;
  focusEditor: () => void;
  openFiles: () => void;
  newChat: () => void;
  newTerminal: () => void;
  searchMeetings: () => void;
  searchHistory: () => void;
  toggleSidebar: () => void;
  openAccount: () => void;
}

export function createShellOperations(services: ShellServices, target: EventTarget = window): ShellOperations {
  const { shell, workspaces, threads, areas } = services;
  const closeOverlays = () => {
    shell.getState().closePanel();
  };
  return {
    toggleSettings: () => shell.getState().togglePanel('settings'),
    toggleMeetings: () => shell.getState().togglePanel('meetings'),
    toggleMissionControl: () => shell.getState().togglePanel('missioncontrol'),
    toggleSkills: () => shell.getState().togglePanel('skills'),
    closePanel: () => {
      if (shell.getState().historySearchOpen) {
        shell.getState().setHistorySearchOpen(false);
        return true;
      }
      return shell.getState().closePanel();
    },
    focusChat: () => {
      closeOverlays();
      target.dispatchEvent(new CustomEvent(kFocusPaneEvent));
    },
    focusEditor: () => {
      closeOverlays();
      const { activeThreadKind } = threads.getState();
      if (activeThreadKind !== 'editor' && areas.selectEditorThread?.() === true) return;
      workspaces.getState().bindEditorToWorkspace(null);
      target.dispatchEvent(new CustomEvent(kFocusPaneEvent));
    },
    openFiles: () => areas.openFolderDialog?.(),
    newChat: () => {
      closeOverlays();
      areas.createChatThread?.();
    },
    newTerminal: () => {
      closeOverlays();
      areas.createTerminalThread?.({ title: 'Terminal' });
    },
    searchMeetings: () => {
      if (panelHasBody('meetings')) shell.getState().searchTranscripts('');
    },
    searchHistory: () => {
      closeOverlays();
      shell.getState().setHistorySearchOpen(true);
    },
    toggleSidebar: () => shell.getState().toggleSidebar(),
    openAccount: () => shell.getState().openAccount(areas.isSignedIn()),
  };
}

// Why a global action has no key in this build; null when it has. Transcript search opens the
// meetings panel, so it is bound only while that panel has a body.
export function globalActionUnavailable(action: string): string | null {
  if (action === 'global.searchMeetings' && !panelHasBody('meetings')) return `Not bound: ${panelUnavailableReason('meetings')}`;
  return null;
}

export function registerGlobalActions(dispatcher: GlobalDispatcher, operations: ShellOperations): () => void {
  const all: Record<string, ActionHandler> = {
    'global.focusChat': operations.focusChat,
    'global.openSettings': operations.toggleSettings,
    'global.toggleSidebar': operations.toggleSidebar,
    'global.closePanel': operations.closePanel,
    'global.focusEditor': operations.focusEditor,
    'global.openFiles': operations.openFiles,
    'global.newChat': operations.newChat,
    'global.newTerminal': operations.newTerminal,
    'global.searchMeetings': operations.searchMeetings,
    'global.searchHistory': operations.searchHistory,
  };
  const handlers = Object.fromEntries(Object.entries(all).filter(([action]) => globalActionUnavailable(action) === null));
  for (const [action, handler] of Object.entries(handlers)) dispatcher.register(action, handler);
  return () => {
    for (const action of Object.keys(handlers)) dispatcher.unregister(action);
  };
}

export function workspaceActionHandlers(services: ShellServices, target: EventTarget = window) {
  const { workspaces, areas } = services;
  const ws = () => workspaces.getState();
  // Pane actions move keyboard focus along with the pane focus.
  const andFocus = (action: () => void) => () => {
    action();
    target.dispatchEvent(new CustomEvent(kFocusPaneEvent));
  };
  const handlers: Record<string, ActionHandler | undefined> = {
    'workspace.next': () => ws().cycleWorkspace(1),
    'workspace.previous': () => ws().cycleWorkspace(-1),
    'profile.openSwitcher': () => areas.toggleProfileSwitcher?.(),
    'pane.focusLeft': andFocus(() => ws().focusPaneInDirection('left')),
    'pane.focusRight': andFocus(() => ws().focusPaneInDirection('right')),
    'pane.focusUp': andFocus(() => ws().focusPaneInDirection('up')),
    'pane.focusDown': andFocus(() => ws().focusPaneInDirection('down')),
    'pane.focusPrevious': andFocus(() => ws().focusPreviousPane()),
    'pane.focusNext': andFocus(() => ws().focusNextPane()),
    'pane.splitRight': andFocus(() => ws().splitFocusedPane('row')),
    'pane.splitDown': andFocus(() => ws().splitFocusedPane('column')),
    'pane.close': andFocus(() => ws().closeFocusedWindow()),
    'pane.zoom': () => ws().toggleZoomFocusedPane(),
    'pane.resizeLeft': () => ws().resizeFocusedPane('left'),
    'pane.resizeRight': () => ws().resizeFocusedPane('right'),
    'pane.resizeUp': () => ws().resizeFocusedPane('up'),
    'pane.resizeDown': () => ws().resizeFocusedPane('down'),
  };
  for (let n = 1; n <= 10; n++) handlers[`workspace.switch${n}`] = () => ws().switchOrCreate(n);
  for (let n = 1; n <= 9; n++) handlers[`profile.switch${n}`] = () => areas.activateProfileAt?.(n - 1);
  return handlers;
}
