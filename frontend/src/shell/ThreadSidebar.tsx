import { useStore } from 'zustand';
import { Icon } from '../frame/icons';
import { EmployeesSection } from '../employees/EmployeesSection';
import { MissionActivitySection, NewMissionEntry } from '../runs/MissionActivity';
import { NewMenu } from './NewMenu';
import { useServices } from './useServices';

// The frame of the thread list; the chat area fills it with the threads.
export function ThreadSidebar() {
  const { shell, keybindings, areas, runs, employees, threads } = useServices();
  const openMissions = () => shell.getState().openPanel('missioncontrol');
  const ThreadList = areas.threadList;
  const Notice = areas.newMenuNotice;
  const collapsed = useStore(shell, (state) => state.sidebarCollapsed);
  useStore(keybindings, (state) => state.overrides);
  const keys = keybindings.getState().display('global.toggleSidebar', false);
  return (
    <nav className="thread-sidebar" data-collapsed={collapsed ? 'true' : undefined} aria-label="Threads">
      <h2 className="visually-hidden">Threads</h2>
      <button
        type="button"
        className="icon-button sidebar-toggle"
        aria-label={collapsed ? 'Show sidebar' : 'Hide sidebar'}
        aria-expanded={!collapsed}
        title={`${collapsed ? 'Show' : 'Hide'} sidebar (${keys})`}
        onClick={() => shell.getState().toggleSidebar()}
      >
        <Icon name="sidebar" />
      </button>
      {collapsed ? null : (
        <NewMenu createChatThread={areas.createChatThread} groups={areas.newMenuGroups ?? []} onOpen={areas.newMenuOpened} below={Notice ? <Notice /> : null} />
      )}
      <div className="thread-list" data-area="threads" hidden={collapsed}>
        {ThreadList !== undefined ? <ThreadList /> : null}
      </div>
      {/* The employees section, with "New Mission" at its foot. */}
      {(runs !== undefined || employees !== undefined) && !collapsed ? (
        <div className="sidebar-missions" data-area="employees">
          {employees !== undefined ? <EmployeesSection area={employees} threadStore={threads} /> : null}
          {runs !== undefined ? <NewMissionEntry store={runs.store} openPanel={openMissions} /> : null}
          {runs !== undefined ? <MissionActivitySection store={runs.store} openPanel={openMissions} /> : null}
        </div>
      ) : null}
    </nav>
  );
}
