// Window events other parts of the page send to the shell ("tavro:open-panel" and friends).
import type { ThreadStore } from '../core/threadStore';
import type { PanelKind, ShellStore } from '../frame/shellStore';
import { panelHasBody } from './panelBodies';

export const kCloseEmployeeDetail = 'tavro:close-employee-detail';

const kOpenablePanels = new Set<string>(['settings', 'database', 'tasks', 'sessions', 'meetings', 'missioncontrol', 'skills']);

export interface PageEventActions {
  focusEditor: () => void;
}

export function installPageEventHandlers(target: EventTarget, shell: ShellStore, actions: PageEventActions): () => void {
  const detail = (event: Event) => (event as CustomEvent<unknown>).detail;
  const handlers: Record<string, (event: Event) => void> = {
    'tavro:open-panel': (event) => {
      const panel = detail(event);
      if (panel === 'chat') {
        shell.getState().closePanel();
      } else if (panel === 'editor') {
        shell.getState().closePanel();
        actions.focusEditor();
      } else if (typeof panel === 'string' && kOpenablePanels.has(panel) && panelHasBody(panel as PanelKind)) {
        // Opens and never toggles: a link that says "open settings" must not close them.
        shell.getState().openPanel(panel as PanelKind);
      }
    },
    'tavro:open-settings': () => shell.getState().openPanel('settings'),
    'tavro:search-transcripts': (event) => {
      if (!panelHasBody('meetings')) return;
      const text = detail(event);
      shell.getState().searchTranscripts(typeof text === 'string' ? text : '');
    },
    'tavro:profiles:add-from-vault': () => shell.getState().setAddFromVaultOpen(true),
    'tavro:open-employee-detail': (event) => {
      const value = detail(event) as { employeeId?: unknown } | null;
      if (typeof value?.employeeId === 'string') shell.getState().openEmployee(value.employeeId);
    },
    [kCloseEmployeeDetail]: () => shell.getState().closeEmployee(),
    'tavro:open-catalog': () => {
      if (shell.getState().openCatalog()) target.dispatchEvent(new CustomEvent(kCloseEmployeeDetail));
    },
    'tavro:close-catalog': () => shell.getState().closeCatalog(),
  };
  for (const [name, handler] of Object.entries(handlers)) target.addEventListener(name, handler);
  return () => {
    for (const [name, handler] of Object.entries(handlers)) target.removeEventListener(name, handler);
  };
}

// A thread chosen as active leaves any employee view and the catalog. The start-up restore of the
// last thread does not: it can land after the user opened a view while the history loaded.
export function leaveViewsOnNewThread(threads: ThreadStore, shell: ShellStore, target: EventTarget): () => void {
  return threads.subscribe((state, previous) => {
    if (state.activeThreadId === previous.activeThreadId || state.restoredSelection === true) return;
    if (shell.getState().employeeDetailId !== null) {
      shell.getState().closeEmployee();
      target.dispatchEvent(new CustomEvent(kCloseEmployeeDetail));
    }
    shell.getState().closeCatalog();
  });
}
