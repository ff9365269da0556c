// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installPageEventHandlers, kCloseEmployeeDetail, leaveViewsOnNewThread } from './pageEvents';
import { createThreadStore } from '../core/threadStore';
import { createShellStore, dockedFit, kMinMainWidth, kPanelStorageKey, kPanelWidthStorageKey, readPanelWidth, type KeyValueStorage } from '../frame/shellStore';
import { panelHasBody, panelUnavailableReason } from './panelBodies';

function memoryStorage(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  const storage: KeyValueStorage & { values: Map<string, string> } = {
    values,
    read: (key) => values.get(key) ?? null,
    write: (key, value) => void values.set(key, value),
  };
  return storage;
}

describe('the stored panel', () => {
  it.each([
    ['skills, which reopens docked', 'skills', 'skills'],
    ['the text null', 'null', null],
    ['an unknown panel', 'wallet', null],
    ['the account panel, which is never stored', 'account', null],
  ])('reads %s', (_label, stored, expected) => {
    expect(createShellStore(memoryStorage({ [kPanelStorageKey]: stored }), 1400).getState().panel).toBe(expected);
  });

  it('keeps the panel from before the account panel across a reload', () => {
    const storage = memoryStorage();
    const shell = createShellStore(storage, 1400);
    shell.getState().openPanel('database');
    shell.getState().openAccount(false);
    expect(shell.getState()).toMatchObject({ panel: 'account', accountMode: 'sign-in' });
    expect(createShellStore(storage, 1400).getState().panel).toBe('database');
    shell.getState().closePanel();
    expect(storage.values.get(kPanelStorageKey)).toBe('null');
  });

  it('signs in to another profile from the account panel when already signed in', () => {
    const shell = createShellStore(memoryStorage(), 1400);
    shell.getState().openAccount(true);
    expect(shell.getState().accountMode).toBe('add-profile');
  });
});

describe('the panel width', () => {
  it.each([
    ['nothing stored', null, 1400, 420],
    ['a width below the minimum, taken as the default', '200', 1400, 420],
    ['a width beyond 60 % of the window', '5000', 1400, 840],
    ['a width in bounds', '512', 1400, 512],
    ['text that is no whole number', '512.5', 1400, 420],
  ])('reads %s', (_label, stored, windowWidth, expected) => {
    expect(readPanelWidth(stored, windowWidth)).toBe(expected);
  });

  it('follows a drag within its bounds and is stored when the drag ends', () => {
    const storage = memoryStorage();
    const shell = createShellStore(storage, 1000);
    shell.getState().setPanelWidth(100, 1000);
    expect(shell.getState().panelWidth).toBe(320);
    shell.getState().setPanelWidth(900, 1000);
    expect(shell.getState().panelWidth).toBe(600);
    expect(storage.values.has(kPanelWidthStorageKey)).toBe(false);
    shell.getState().storePanelWidth();
    expect(storage.values.get(kPanelWidthStorageKey)).toBe('600');
    shell.getState().fitPanelWidth(800);
    expect(shell.getState().panelWidth).toBe(480);
  });
});

describe('a docked panel beside the main area', () => {
  it.each([
    ['a wide window: the panel as stored', 1400, false, 420, { width: 420, overlay: false }],
    ['the sidebar folded makes room', 1200, true, 420, { width: 420, overlay: false }],
    ['800 px: the panel shrinks to what leaves the main area its room', 800, true, 420, { width: 336, overlay: false }],
    ['800 px with the sidebar kept open: over the main area', 800, false, 420, { width: 420, overlay: true }],
    ['too narrow even at the minimum: over the main area', 700, true, 420, { width: 420, overlay: true }],
    ['an overlay never wider than the window beside the strip', 500, true, 480, { width: 456, overlay: true }],
  ])('%s', (_label, windowWidth, collapsed, stored, expected) => {
    const fit = dockedFit(windowWidth, collapsed, stored);
    expect(fit).toEqual(expected);
    if (!fit.overlay) expect(windowWidth - (collapsed ? 44 : 264) - fit.width).toBeGreaterThanOrEqual(kMinMainWidth);
  });

  it('folds the sidebar for the panel first, gives it back when the room returns, and leaves a fold the user undid', () => {
    const shell = createShellStore(memoryStorage(), 800);
    shell.getState().openPanel('skills');
    expect(shell.getState()).toMatchObject({ sidebarCollapsed: true, sidebarFoldedForPanel: true });
    shell.getState().fitPanelWidth(1400);
    expect(shell.getState().sidebarCollapsed).toBe(false);
    shell.getState().fitPanelWidth(800);
    expect(shell.getState().sidebarCollapsed).toBe(true);
    shell.getState().closePanel();
    expect(shell.getState().sidebarCollapsed).toBe(false);
    // An overlay panel takes no room: nothing folds.
    shell.getState().openPanel('settings');
    expect(shell.getState().sidebarCollapsed).toBe(false);
    shell.getState().openPanel('skills');
    shell.getState().toggleSidebar();
    expect(shell.getState()).toMatchObject({ sidebarCollapsed: false, sidebarFoldedForPanel: false });
    shell.getState().closePanel();
    expect(shell.getState().sidebarCollapsed).toBe(false);
  });

  it('comes back folded when the docked panel reopens in a narrow window', () => {
    expect(createShellStore(memoryStorage({ [kPanelStorageKey]: 'skills' }), 800).getState().sidebarCollapsed).toBe(true);
    expect(createShellStore(memoryStorage({ [kPanelStorageKey]: 'skills' }), 1400).getState().sidebarCollapsed).toBe(false);
  });

  it('stays at its minimum when resized below it, however far', () => {
    const shell = createShellStore(memoryStorage(), 800);
    shell.getState().openPanel('skills');
    for (const width of [300, 0, -50, Number.NaN]) {
      shell.getState().setPanelWidth(width, 800);
      expect(shell.getState().panelWidth).toBe(320);
    }
  });
});

describe('page events for the shell', () => {
  let uninstall = () => {};
  afterEach(() => uninstall());

  const send = (name: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));

  function setup() {
    const shell = createShellStore(memoryStorage(), 1400);
    const focusEditor = vi.fn();
    uninstall = installPageEventHandlers(window, shell, { focusEditor });
    return { shell, focusEditor };
  }

  it('opens settings without toggling them, while the Settings button toggles', () => {
    const { shell } = setup();
    send('tavro:open-panel', 'settings');
    send('tavro:open-panel', 'settings');
    expect(shell.getState().panel).toBe('settings');
    shell.getState().togglePanel('settings');
    expect(shell.getState().panel).toBeNull();
  });

  it('closes the panel for chat and for the editor, which also gets the focus', () => {
    const { shell, focusEditor } = setup();
    send('tavro:open-settings');
    send('tavro:open-panel', 'chat');
    expect(shell.getState().panel).toBeNull();
    send('tavro:open-panel', 'tasks');
    send('tavro:open-panel', 'editor');
    expect(shell.getState().panel).toBeNull();
    expect(focusEditor).toHaveBeenCalledOnce();
    send('tavro:open-panel', 'account');
    expect(shell.getState().panel).toBeNull();
  });

  it('opens no panel the page draws no body for; the meetings panel opens, also to search transcripts', () => {
    const { shell } = setup();
    for (const panel of ['tasks']) {
      send('tavro:open-panel', panel);
      expect(shell.getState().panel).toBeNull();
    }
    expect(panelHasBody('meetings')).toBe(true);
    send('tavro:open-panel', 'meetings');
    expect(shell.getState().panel).toBe('meetings');
    shell.getState().closePanel();
    send('tavro:search-transcripts', 'launch plan');
    expect(shell.getState().panel).toBe('meetings');
    expect(shell.getState().transcriptSearch).toEqual({ text: 'launch plan', request: 1 });
    send('tavro:search-transcripts');
    expect(shell.getState().transcriptSearch).toEqual({ text: '', request: 2 });
    expect(panelUnavailableReason('meetings')).toBeNull();
    send('tavro:open-panel', 'missioncontrol');
    expect(shell.getState().panel).toBe('missioncontrol');
    expect(panelUnavailableReason('tasks')).toBe('Tasks is not available yet in this build.');
    expect(panelUnavailableReason('settings')).toBeNull();
  });

  it('opens the database panel asked by event', () => {
    const { shell } = setup();
    expect(panelUnavailableReason('database')).toBeNull();
    send('tavro:open-panel', 'database');
    expect(shell.getState().panel).toBe('database');
  });

  it('closes a shown employee before opening the catalog, and says so', () => {
    const { shell } = setup();
    const closed = vi.fn();
    window.addEventListener(kCloseEmployeeDetail, closed);
    send('tavro:open-employee-detail', { employeeId: 'emp-7' });
    expect(shell.getState().employeeDetailId).toBe('emp-7');
    send('tavro:open-catalog');
    expect(shell.getState()).toMatchObject({ employeeDetailId: null, catalogOpen: true });
    expect(closed).toHaveBeenCalledOnce();
    send('tavro:open-catalog');
    expect(closed).toHaveBeenCalledOnce();
    send('tavro:open-employee-detail', { employeeId: 'emp-8' });
    expect(shell.getState()).toMatchObject({ employeeDetailId: 'emp-8', catalogOpen: false });
    window.removeEventListener(kCloseEmployeeDetail, closed);
  });

  it('opens the add-from-vault dialog', () => {
    const { shell } = setup();
    send('tavro:profiles:add-from-vault');
    expect(shell.getState().addFromVaultOpen).toBe(true);
  });
});

describe('a new active thread and the views over it', () => {
  it('leaves the employee view and the catalog for a chosen thread, and keeps them over the start-up restore', () => {
    const shell = createShellStore(memoryStorage(), 1400);
    const threads = createThreadStore();
    const target = new EventTarget();
    const closed = vi.fn();
    target.addEventListener(kCloseEmployeeDetail, closed);
    const stop = leaveViewsOnNewThread(threads, shell, target);
    shell.getState().openEmployee('emp-archived');
    // The history loaded late: the last thread comes back while the user looks at the employee.
    threads.setState({ activeThreadId: 'last', activeThreadKind: 'chat', restoredSelection: true });
    expect(shell.getState().employeeDetailId).toBe('emp-archived');
    expect(closed).not.toHaveBeenCalled();
    threads.setState({ activeThreadId: 'picked', activeThreadKind: 'chat', restoredSelection: false });
    expect(shell.getState().employeeDetailId).toBeNull();
    expect(closed).toHaveBeenCalledOnce();
    shell.getState().openCatalog();
    threads.setState({ activeThreadId: 'other', restoredSelection: false });
    expect(shell.getState().catalogOpen).toBe(false);
    stop();
  });
});
