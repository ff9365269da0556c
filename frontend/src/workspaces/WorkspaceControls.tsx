import { useRef, type KeyboardEvent } from 'react';
import { useStore } from 'zustand';
import { usePageServices } from '../frame/services';
import type { Platform } from '../keybindings/chord';
import type { KeybindingStore } from '../keybindings/keybindingStore';
import { Icon } from '../frame/icons';
import { kFocusPaneEvent, kMaxPanes, selectActiveWorkspace, type Workspace, type WorkspaceStore } from './workspaceStore';

// What the title bar's workspace controls read of the page's services.
export interface WorkspaceControlsServices {
  workspaces: WorkspaceStore;
  keybindings: KeybindingStore;
  platform: Platform;
}

export function workspaceTabTitle(workspace: Workspace, active: boolean, mac: boolean): string {
  let title = `Workspace ${workspace.number}`;
  if (workspace.needsAttention && !active) title += ' - awaiting input';
  else if (workspace.windows.length === 0) title += ' (empty)';
  if (workspace.number <= 10) {
    const digit = workspace.number % 10;
    title += `  -  ${mac ? `Cmd${digit}` : `Ctrl+${digit}`}`;
  }
  return title;
}

// The left side of the title bar: one tab per workspace, then the pane buttons.
export function WorkspaceControls() {
  const { workspaces: store, keybindings, platform } = usePageServices<WorkspaceControlsServices>();
  const workspaces = useStore(store, (state) => state.workspaces);
  const activeNumber = useStore(store, (state) => state.activeNumber);
  // Re-render when the bindings shown in the titles change.
  useStore(keybindings, (state) => state.overrides);
  const tabs = useRef<HTMLDivElement>(null);
  const active = selectActiveWorkspace({ workspaces, activeNumber });
  const mac = platform === 'mac';
  const full = active.windows.length >= kMaxPanes;
  const { display } = keybindings.getState();
  const split = (direction: 'row' | 'column') => {
    store.getState().splitFocusedPane(direction);
    window.dispatchEvent(new CustomEvent(kFocusPaneEvent));
  };

  // Arrow keys move between the tabs; only the selected tab is in the tab order.
  const onTabKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.key === 'ArrowRight' ? 1 : event.key === 'ArrowLeft' ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const at = workspaces.findIndex((workspace) => workspace.number === active.number);
    const next = workspaces[(at + step + workspaces.length) % workspaces.length];
    if (next === undefined) return;
    store.getState().switchTo(next.number);
    requestAnimationFrame(() => tabs.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus());
  };

  return (
    <div className="workspace-controls" data-focus-memory-ignore="true">
      <div className="workspace-tabs" role="tablist" aria-label="Workspaces" ref={tabs} onKeyDown={onTabKey}>
        {workspaces.map((workspace) => {
          const selected = workspace.number === active.number;
          return (
            <button
              key={workspace.number}
              type="button"
              role="tab"
              className="workspace-tab"
              aria-selected={selected}
              tabIndex={selected ? 0 : -1}
              data-empty={workspace.windows.length === 0 ? 'true' : undefined}
              title={workspaceTabTitle(workspace, selected, mac)}
              onClick={() => store.getState().switchTo(workspace.number)}
            >
              {workspace.number}
              {workspace.needsAttention ? <span className="attention-dot" aria-label="awaiting input" /> : null}
            </button>
          );
        })}
      </div>
      <button
        type="button"
        className="icon-button"
        aria-label="New workspace"
        title="New workspace"
        onClick={() => store.getState().addWorkspace()}
      >
        <Icon name="plus" />
      </button>
      <button
        type="button"
        className="icon-button"
        aria-label="Split right"
        title={full ? 'Maximum panes reached' : `Split right (${display('pane.splitRight', false)})`}
        disabled={full}
        onClick={() => split('row')}
      >
        <Icon name="splitRight" />
      </button>
      <button
        type="button"
        className="icon-button"
        aria-label="Split down"
        title={full ? 'Maximum panes reached' : `Split down (${display('pane.splitDown', false)})`}
        disabled={full}
        onClick={() => split('column')}
      >
        <Icon name="splitDown" />
      </button>
      {active.windows.length > 1 ? (
        <button
          type="button"
          className="icon-button"
          aria-label="Close pane"
          title={`Close pane (${mac ? 'Shift+Cmd+W' : 'Ctrl+Shift+W'})`}
          onClick={() => store.getState().closeFocusedWindow()}
        >
          <Icon name="close" />
        </button>
      ) : null}
    </div>
  );
}
