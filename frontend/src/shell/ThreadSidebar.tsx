import { useStore } from 'zustand';
import { NewThreadMenu } from '../threads/NewThreadMenu';
import { Icon } from './icons';
import { useServices } from './services';

// The frame of the thread list; the chat area fills it with the threads.
export function ThreadSidebar() {
  const { shell, keybindings, areas } = useServices();
  const ThreadList = areas.threadList;
  const collapsed = useStore(shell, (state) => state.sidebarCollapsed);
  useStore(keybindings, (state) => state.overrides);
  const keys = keybindings.getState().display('global.toggleSidebar', false);
  return (
    <nav className="thread-sidebar" data-collapsed={collapsed ? 'true' : undefined} aria-label="Threads">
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
      <div className="thread-list" data-area="threads" hidden={collapsed}>
        {areas.createTerminalThread !== undefined ? <NewThreadMenu createTerminalThread={areas.createTerminalThread} /> : null}
        {ThreadList !== undefined ? <ThreadList /> : null}
      </div>
    </nav>
  );
}
