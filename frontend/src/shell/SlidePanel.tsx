import { lazy, Suspense, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { ErrorSurface } from './ErrorSurface';
import { kOpenMissionTaskEvent } from '../runs/missionEvents';
import { kOpenSettingsSectionEvent } from '../profiles/ProfileSwitcher';
import type { SkillsPanelDeps } from '../skills/SkillsExplorer';
import type { QueryCache } from './queryCache';
import { useServices } from './useServices';
import type { BodiedPanel } from './panelBodies';
import { dockedFit, isResizablePanel, kFixedPanelWidths, kPanelPresentation, kPanelTitles, type PanelKind } from '../frame/shellStore';
import { Icon } from '../frame/icons';
import { lazyView } from '../frame/components/Loading';
import { resentOnceListening } from './resentOnceListening';
import { LeaveGuardDialog, settingsLeaveText } from '../settings/leaveGuard';

// The settings sections load on the panel's first opening, not with the first screen.
const SettingsPanel = lazy(async () => ({ default: (await import('./SettingsPanel')).SettingsPanel }));
const DatabasePanelHost = lazy(async () => ({ default: (await import('./DatabasePanelHost')).DatabasePanelHost }));
const MissionControlPanel = lazy(async () => ({ default: (await import('./MissionControlHost')).MissionControlPanel }));
const MeetingsPanel = lazy(async () => ({ default: (await import('../meetings/MeetingsPanel')).MeetingsPanel }));
// The sign-in panel, the sessions list and the skills explorer load on their panel's first opening too.
const AccountPanel = lazyView(async () => (await import('../auth/AccountPanel')).AccountPanel);
const ChatSessionsPanel = lazyView(async () => (await import('../chat/screen/SessionsPanel')).ChatSessionsPanel);
// The explorer reads the catalogue through the page's server cache, whose code comes with it.
const SkillsExplorerIn = lazyView(async () => {
  const [{ SkillsExplorer, SkillsPanelContext }, { QueryClientProvider }, { createQueryClient }] = await Promise.all([
    import('../skills/SkillsExplorer'),
    import('@tanstack/react-query'),
    import('./queryClient'),
  ]);
  return function SkillsExplorerInPanel({ panel, cache }: { panel: SkillsPanelDeps; cache: QueryCache }) {
    return (
      <QueryClientProvider client={cache.ensure(createQueryClient)}>
        <SkillsPanelContext.Provider value={panel}>
          <SkillsExplorer />
        </SkillsPanelContext.Provider>
      </QueryClientProvider>
    );
  };
});

const SendHeldSection = resentOnceListening(kOpenSettingsSectionEvent);
const SendHeldTask = resentOnceListening(kOpenMissionTaskEvent);

const kKeyboardStepPx = 16;

// The body of each panel of `panelBodies.ts`, no more and no fewer; each loads on its first opening.
const kPanelBodies: Record<BodiedPanel, () => ReactNode> = {
  account: () => <AccountPanel />,
  settings: () => (
    <Suspense fallback={null}>
      <SettingsPanel />
      <SendHeldSection />
    </Suspense>
  ),
  sessions: () => <ChatSessionsPanel />,
  database: () => (
    <Suspense fallback={null}>
      <DatabasePanelHost />
    </Suspense>
  ),
  meetings: () => (
    <Suspense fallback={null}>
      <MeetingsPanel />
    </Suspense>
  ),
  skills: () => <SkillsPanel />,
  missioncontrol: () => (
    <Suspense fallback={null}>
      <MissionControlPanel />
      <SendHeldTask />
    </Suspense>
  ),
};

// Closing the settings panel asks first while a section holds something the user would lose.
function useGuardedClose(): { requestClose: () => void; guard: ReactNode } {
  const { shell } = useServices();
  const [asking, setAsking] = useState<string | null>(null);
  const requestClose = () => {
    const text = shell.getState().panel === 'settings' ? settingsLeaveText() : null;
    if (text !== null) setAsking(text);
    else shell.getState().closePanel();
  };
  const guard =
    asking !== null ? (
      <LeaveGuardDialog
        text={asking}
        onStay={() => setAsking(null)}
        onLeave={() => {
          setAsking(null);
          shell.getState().closePanel();
        }}
      />
    ) : null;
  return { requestClose, guard };
}

function PanelFrame({ panel }: { panel: PanelKind }) {
  const { shell } = useServices();
  const { requestClose, guard } = useGuardedClose();
  const docked = kPanelPresentation[panel] === 'docked';
  // A docked panel is drawn as wide as the main area allows, over it once even its minimum does not fit.
  const width = useStore(shell, (state) => (docked ? dockedFit(state.windowWidth, state.sidebarCollapsed, state.panelWidth).width : state.panelWidth));
  const overlay = useStore(shell, (state) => docked && dockedFit(state.windowWidth, state.sidebarCollapsed, state.panelWidth).overlay);
  const resizable = isResizablePanel(panel);
  const dialog = useRef<HTMLElement>(null);

  // Focus moves into the panel so the keyboard works there at once.
  useEffect(() => {
    dialog.current?.focus({ preventScroll: true });
  }, [panel]);

  const startResize = (event: ReactPointerEvent<HTMLDivElement>) => {
    event.preventDefault();
    const handle = event.currentTarget;
    handle.setPointerCapture(event.pointerId);
    const onMove = (move: PointerEvent) => shell.getState().setPanelWidth(window.innerWidth - move.clientX, window.innerWidth);
    const onUp = () => {
      handle.removeEventListener('pointermove', onMove);
      handle.removeEventListener('pointerup', onUp);
      handle.removeEventListener('pointercancel', onUp);
      shell.getState().storePanelWidth();
    };
    handle.addEventListener('pointermove', onMove);
    handle.addEventListener('pointerup', onUp);
    handle.addEventListener('pointercancel', onUp);
  };

  const resizeByKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.key === 'ArrowLeft' ? kKeyboardStepPx : event.key === 'ArrowRight' ? -kKeyboardStepPx : 0;
    if (step === 0) return;
    event.preventDefault();
    shell.getState().setPanelWidth(width + step, window.innerWidth);
    shell.getState().storePanelWidth();
  };

  return (
    <aside
      ref={dialog}
      className="slide-panel"
      data-panel={panel}
      data-presentation={kPanelPresentation[panel]}
      data-fit={overlay ? 'overlay' : undefined}
      aria-label={kPanelTitles[panel]}
      tabIndex={-1}
      style={{ width: resizable ? width : kFixedPanelWidths[panel] }}
    >
      {resizable ? (
        <div
          className="panel-resize"
          role="separator"
          aria-orientation="vertical"
          aria-label="Resize panel"
          aria-valuenow={width}
          tabIndex={0}
          onPointerDown={startResize}
          onKeyDown={resizeByKey}
        />
      ) : null}
      <header className="panel-header">
        <h2>{kPanelTitles[panel]}</h2>
        <button
          type="button"
          className="icon-button"
          aria-label="Close panel"
          title="Close panel"
          onClick={requestClose}
        >
          <Icon name="close" />
        </button>
      </header>
      {/* The panel's own area mounts its screen here. */}
      <div className="panel-body" data-area={panel}>
        <PanelBody panel={panel} />
      </div>
      {guard}
    </aside>
  );
}

function PanelBody({ panel }: { panel: PanelKind }) {
  return (kPanelBodies as Partial<Record<PanelKind, () => ReactNode>>)[panel]?.() ?? null;
}

// The docked skills panel is the sidebar form of the skills explorer.
function SkillsPanel() {
  const { skills, queryCache } = useServices();
  if (skills === undefined) return null;
  return <SkillsExplorerIn panel={skills.panel} cache={queryCache} />;
}

// Overlay panels sit above the main area with a backdrop; the skills panel docks beside it.
export function OverlayPanel() {
  const { shell } = useServices();
  const panel = useStore(shell, (state) => state.panel);
  const { requestClose, guard } = useGuardedClose();
  if (panel === null || kPanelPresentation[panel] === 'docked') return null;
  return (
    <div className="panel-layer">
      <div className="panel-backdrop" onClick={requestClose} />
      {guard}
      <ErrorSurface surface="slide_panel">
        <PanelFrame panel={panel} />
      </ErrorSurface>
    </div>
  );
}

export function DockedPanel() {
  const panel = useStore(useServices().shell, (state) => state.panel);
  if (panel === null || kPanelPresentation[panel] !== 'docked') return null;
  return (
    <ErrorSurface surface="slide_panel">
      <PanelFrame panel={panel} />
    </ErrorSurface>
  );
}
