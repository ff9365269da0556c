import { useStore } from 'zustand';
import { usePageServices } from '../frame/services';
import type { Platform } from '../keybindings/chord';
import type { KeybindingStore } from '../keybindings/keybindingStore';
import { Icon } from '../frame/icons';
import { Tabs } from '../frame/components/Tabs';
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
  const active = selectActiveWorkspace({ workspaces, activeNumber });
  const mac = platform === 'mac';
  const full = active.windows.length >= kMaxPanes;
  const { display } = keybindings.getState();
  const split = (direction: 'row' | 'column') => {
    store.getState().splitFocusedPane(direction);
    window.dispatchEvent(new CustomEvent(kFocusPaneEvent));
  };

  return (
    <div className="workspace-controls" data-focus-memory-ignore="true">
      {/* Arrows move between the workspaces and switch to the one reached; only the shown one is in the tab order. */}
      <Tabs
        value={String(active.number)}
        onValueChange={(value) => store.getState().switchTo(Number(value))}
        label="Workspaces"
        listClassName="workspace-tabs"
        panels={false}
        tabs={workspaces.map((workspace) => ({
          value: String(workspace.number),
          className: 'workspace-tab',
          title: workspaceTabTitle(workspace, workspace.number === active.number, mac),
          data: { 'data-empty': workspace.windows.length === 0 ? 'true' : undefined },
          label: (
            <>
              {workspace.number}
              {workspace.needsAttention ? <span className="attention-dot" aria-label="awaiting input" /> : null}
            </>
          ),
        }))}
      />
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
