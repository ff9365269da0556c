// What the root view does when the window's sign-in state flips: signed-in services start, and a
// sign-out (or the sign-out half of a profile switch) drops everything the last account's pages
// held, so the next account never sees it.
import type { QueryCache } from './queryCache';
import type { AuthStore } from '../auth/authStore';
import type { StoreApi } from 'zustand/vanilla';
import type { SwitcherUi } from '../profiles/ProfileSwitcher';
import type { ThreadStore } from '../core/threadStore';
import type { WorkspaceStore } from '../workspaces/workspaceStore';
import type { ShellStore } from '../frame/shellStore';

export const kSignedInLog = '[App] User authenticated, starting services...';
export const kSignedOutLog = '[App] User logged out, stopping services...';

export interface SignInTransitionDeps {
  auth: AuthStore;
  queryCache: QueryCache;
  workspaces: WorkspaceStore;
  threads: ThreadStore;
  shell: ShellStore;
  switcher: StoreApi<SwitcherUi>;
}

export function watchSignInTransitions(deps: SignInTransitionDeps): () => void {
  return deps.auth.store.subscribe((state, previous) => {
    if (state.isAuthenticated === previous.isAuthenticated) return;
    if (state.isAuthenticated) {
      console.info(kSignedInLog);
      return;
    }
    console.info(kSignedOutLog);
    deps.queryCache.clear();
    // Threads before workspaces: the workspaces drop panes whose thread went away.
    deps.threads.setState({ threads: [], activeThreadId: null, activeThreadKind: null });
    deps.workspaces.getState().reset();
    // Views of the account's own records; the panel and the appearance stay the window's.
    const shell = deps.shell.getState();
    shell.closeEmployee();
    shell.closeCatalog();
    shell.setHistorySearchOpen(false);
    deps.switcher.getState().setOpen(false);
  });
}
