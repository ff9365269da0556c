import { lazy, Suspense, useCallback, useEffect, useMemo, useRef } from 'react';
import { useStore } from 'zustand';
import { ApprovalsAreaContext } from '../approvals/area';
import { invoke, isDesktop } from '../bridge/invoke';
import { installWorkspaceKeyHandler } from '../keybindings/dispatchers';
import { WorkspaceView } from '../workspaces/WorkspaceView';
import { kFocusPaneEvent, selectTerminalFocus } from '../workspaces/workspaceStore';
import { CatalogBoundary, ErrorSurface } from './ErrorSurface';
import { GlobalOverlays } from './Overlays';
import { StatusBar } from './StatusBar';
import { kCloseEmployeeDetail, installPageEventHandlers, leaveViewsOnNewThread } from './pageEvents';
import type { ShellServices } from './services';
import { useServices } from './useServices';
import { createShellOperations, registerGlobalActions, workspaceActionHandlers } from './shellOperations';
import { DockedPanel, OverlayPanel } from './SlidePanel';
import { ThreadSidebar } from './ThreadSidebar';
import { TitleBar } from './TitleBar';
import { Icon } from '../frame/icons';
import { mountRuns } from '../runs/area';
import { mountMeetings } from '../meetings/area';
import { lazyView } from '../frame/components/Loading';

// The employee screen loads the first time an employee is opened.
const EmployeeDetailScreen = lazy(() => import('../employees/EmployeeDetailScreen').then((module) => ({ default: module.EmployeeDetailScreen })));
// An archived employee's view loads the first time one is opened.
const ArchivedEmployeeView = lazyView(async () => (await import('../employees/ArchivedEmployeeView')).ArchivedEmployeeView, { label: 'Loading employee...' });
// The agent catalog loads the first time it opens.
const AgentCatalogScreen = lazy(() => import('../employees/AgentCatalogScreen').then((module) => ({ default: module.AgentCatalogScreen })));
// The sign-in's stored default organization, for a profile without one; the catalog reads it once.
const readDefaultOrganization = () => invoke('get_setting', { store: 'auth.json', key: 'default_organization_id' });

// The index backfill runs once per mount; the shell counts as ready when it ends either way.
function startBackfill(services: ShellServices): void {
  const profileId = services.areas.activeProfileId?.() ?? null;
  const done = () => services.shell.getState().setReady(true);
  if (profileId === null || !isDesktop()) {
    done();
    return;
  }
  invoke('backfill_conversation_fts', { profileId })
    .catch((error: unknown) => console.warn('[App] conversation index backfill failed:', error))
    .finally(done);
}

function MainArea() {
  const { shell, employees, profiles } = useServices();
  const catalogOpen = useStore(shell, (state) => state.catalogOpen);
  const employeeId = useStore(shell, (state) => state.employeeDetailId);
  // The catalog follows a profile switch to the new organization.
  const activeOrgId = useStore(profiles.store.store, (state) => state.profiles.find((profile) => profile.id === state.activeProfileId)?.orgId ?? null);
  const activeOrganizationId = useCallback(() => activeOrgId, [activeOrgId]);
  if (catalogOpen) {
    return (
      <CatalogBoundary onBack={() => shell.getState().closeCatalog()}>
        <div className="area-frame" data-area="agent-catalog" aria-label="Agent catalog">
          {employees !== undefined ? (
            <Suspense fallback={<p>Loading catalog...</p>}>
              <AgentCatalogScreen
                client={employees.client}
                activeOrganizationId={activeOrganizationId}
                readDefaultOrganization={readDefaultOrganization}
                onClose={() => shell.getState().closeCatalog()}
              />
            </Suspense>
          ) : null}
        </div>
      </CatalogBoundary>
    );
  }
  const closeEmployee = () => {
    shell.getState().closeEmployee();
    window.dispatchEvent(new CustomEvent(kCloseEmployeeDetail));
  };
  // An id that is not on the roster but archived opens the archived view.
  if (employeeId !== null && employees !== undefined && !employees.roster.isOnRoster(employeeId) && employees.roster.archivedById(employeeId) !== undefined) {
    return (
      <div className="area-frame" data-area="employee" data-employee-id={employeeId} aria-label="Employee">
        <ArchivedEmployeeView area={employees} employeeId={employeeId} onClose={closeEmployee} />
      </div>
    );
  }
  if (employeeId !== null && employees !== undefined) {
    return (
      <div className="area-frame" data-area="employee" data-employee-id={employeeId} aria-label="Employee">
        <Suspense fallback={<p>Loading employee...</p>}>
          <EmployeeDetailScreen
            area={employees}
            employeeId={employeeId}
            onClose={closeEmployee}
            activeProfileId={() => profiles.store.get().activeProfileId}
            activeOrganization={() => {
              const profile = profiles.store.activeProfile();
              return profile === null || profile.orgId === '' ? null : { id: profile.orgId, name: profile.orgName };
            }}
            onOpenChat={(employee, provider) =>
              void employees.threads
                ?.startEmployeeThread({
                  employeeId: employee.id,
                  ...(provider === undefined ? {} : { provider }),
                  ...(employee.modelId === null ? {} : { model: employee.modelId }),
                })
                .catch((error: unknown) => console.warn('[employees] opening the chat failed:', error))
            }
          />
        </Suspense>
      </div>
    );
  }
  if (employeeId !== null) {
    return (
      <div className="area-frame" data-area="employee" data-employee-id={employeeId} aria-label="Employee">
        <button
          type="button"
          className="icon-button area-close"
          aria-label="Back to workspace"
          title="Back to workspace"
          onClick={() => {
            shell.getState().closeEmployee();
            window.dispatchEvent(new CustomEvent(kCloseEmployeeDetail));
          }}
        >
          <Icon name="close" />
        </button>
      </div>
    );
  }
  return <WorkspaceView />;
}

export function AppShell() {
  const services = useServices();
  const operations = useMemo(() => createShellOperations(services), [services]);
  const main = useRef<HTMLElement>(null);

  useEffect(() => {
    const { shell, workspaces, threads, keybindings, globalKeys, appearance } = services;
    const cleanups: (() => void)[] = [];
    cleanups.push(workspaces.getState().connectThreads());
    void appearance.getState().load();
    startBackfill(services);
    if (services.runs !== undefined) {
      const { store } = services.profiles;
      cleanups.push(
        mountRuns(services.runs, {
          activeProfileId: () => store.get().activeProfileId,
          onActiveProfileChange: (listener) =>
            store.store.subscribe((state, previous) => {
              if (state.activeProfileId !== previous.activeProfileId) listener();
            }),
        }),
      );
    }
    cleanups.push(installPageEventHandlers(window, shell, { focusEditor: operations.focusEditor }));
    if (services.meetings !== undefined) cleanups.push(mountMeetings(services.meetings.meetings, shell));

    // Focus memory: closing a panel puts the keyboard back where it was in the workspace.
    let lastFocused: HTMLElement | null = null;
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target as HTMLElement;
      if (main.current?.contains(target) && !target.closest('[data-focus-memory-ignore], .panel-layer')) lastFocused = target;
    };
    document.addEventListener('focusin', onFocusIn);
    cleanups.push(() => document.removeEventListener('focusin', onFocusIn));
    cleanups.push(
      shell.subscribe((state, previous) => {
        if (state.panel !== null || previous.panel === null) return;
        if (lastFocused?.isConnected) lastFocused.focus({ preventScroll: true });
        else window.dispatchEvent(new CustomEvent(kFocusPaneEvent));
      }),
    );

    cleanups.push(
      installWorkspaceKeyHandler(keybindings, workspaceActionHandlers(services), () =>
        selectTerminalFocus(workspaces.getState()),
      ),
    );
    cleanups.push(registerGlobalActions(globalKeys, operations));

    cleanups.push(leaveViewsOnNewThread(threads, shell, window));

    const onResize = () => shell.getState().fitPanelWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    cleanups.push(() => window.removeEventListener('resize', onResize));
    return () => {
      for (const cleanup of cleanups.reverse()) cleanup();
    };
  }, [services, operations]);

  return (
    <ApprovalsAreaContext.Provider value={services.approvals ?? null}>
    <div className="app-shell">
      <ErrorSurface surface="titlebar">
        <TitleBar operations={operations} />
      </ErrorSurface>
      <div className="shell-body">
        <ErrorSurface surface="thread_sidebar">
          <ThreadSidebar />
        </ErrorSurface>
        <main className="main-area" ref={main}>
          <ErrorSurface surface="main">
            <MainArea />
          </ErrorSurface>
          <OverlayPanel />
        </main>
        <DockedPanel />
      </div>
      <ErrorSurface surface="status_bar">
        <StatusBar />
      </ErrorSurface>
      <ErrorSurface surface="publish_modals">{null}</ErrorSurface>
      <GlobalOverlays />
    </div>
    </ApprovalsAreaContext.Provider>
  );
}
