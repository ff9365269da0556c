import { useStore } from 'zustand';
import { usePageServices } from '../frame/services';
import type { KeybindingStore } from '../keybindings/keybindingStore';
import { IconButton } from '../frame/components/Button';
import { Tabs } from '../frame/components/Tabs';
import { kFocusPaneEvent, kMaxPanes, selectActiveWorkspace, type Workspace, type WorkspaceStore } from './workspaceStore';

// What the title bar's workspace controls read of the page's services.
export interface WorkspaceControlsServices {
  workspaces: WorkspaceStore;
  keybindings: KeybindingStore;
}

// `keys` is the switch binding as the key-binding model shows it, empty where there is none.
export function workspaceTabTitle(workspace: Workspace, active: boolean, keys: string): string {
  let title = `Workspace ${workspace.number}`;
  if (workspace.needsAttention && !active) title += ' - awaiting input';
  else if (workspace.windows.length === 0) title += ' (empty)';
  if (keys !== '') title += `  -  ${keys}`;
  return title;
}

// Workspaces 1 to 10 have a switch binding each.
const switchKeys = (display: (action: string, terminal: boolean) => string, number: number) =>
  number >= 1 && number <= 10 ? display(`workspace.switch${number}`, false) : '';

// The left side of the title bar: one tab per workspace, then the pane buttons.
export function WorkspaceControls() {
  const { workspaces: store, keybindings } = usePageServices<WorkspaceControlsServices>();
  const workspaces = useStore(store, (state) => state.workspaces);
  const activeNumber = useStore(store, (state) => state.activeNumber);
  // Re-render when the bindings shown in the titles change.
  useStore(keybindings, (state) => state.overrides);
  const active = selectActiveWorkspace({ workspaces, activeNumber });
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
          tooltip: workspaceTabTitle(workspace, workspace.number === active.number, switchKeys(display, workspace.number)),
          data: { 'data-empty': workspace.windows.length === 0 ? 'true' : undefined },
          label: (
            <>
              {workspace.number}
              {workspace.needsAttention ? <span className="attention-dot" aria-label="awaiting input" /> : null}
            </>
          ),
        }))}
      />
      <IconButton label="New workspace" icon="plus" onClick={() => store.getState().addWorkspace()} />
      <IconButton
        label="Split right"
        icon="splitRight"
        title={full ? 'Maximum panes reached' : `Split right (${display('pane.splitRight', false)})`}
        disabled={full}
        onClick={() => split('row')}
      />
      <IconButton
        label="Split down"
        icon="splitDown"
        title={full ? 'Maximum panes reached' : `Split down (${display('pane.splitDown', false)})`}
        disabled={full}
        onClick={() => split('column')}
      />
      {active.windows.length > 1 ? (
        <IconButton label="Close pane" icon="close" title={`Close pane (${display('pane.close', false)})`} onClick={() => store.getState().closeFocusedWindow()} />
      ) : null}
    </div>
  );
}
