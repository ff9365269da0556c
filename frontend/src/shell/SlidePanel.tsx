import { QueryClientProvider } from '@tanstack/react-query';
import { useEffect, useRef, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { useStore } from 'zustand';
import { AccountPanel } from '../auth/AccountPanel';
import { ChatSessionsPanel } from '../chat/screen/SessionsPanel';
import { SkillsExplorer, SkillsPanelContext } from '../skills/SkillsExplorer';
import { ErrorSurface } from './ErrorSurface';
import { SettingsPanel } from './SettingsPanel';
import { useServices } from './services';
import { isResizablePanel, kFixedPanelWidths, kPanelPresentation, kPanelTitles, type PanelKind } from '../frame/shellStore';
import { Icon } from '../frame/icons';

const kKeyboardStepPx = 16;

function PanelFrame({ panel }: { panel: PanelKind }) {
  const { shell } = useServices();
  const width = useStore(shell, (state) => state.panelWidth);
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
    shell.getState().setPanelWidth(shell.getState().panelWidth + step, window.innerWidth);
    shell.getState().storePanelWidth();
  };

  return (
    <aside
      ref={dialog}
      className="slide-panel"
      data-panel={panel}
      data-presentation={kPanelPresentation[panel]}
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
          onClick={() => shell.getState().closePanel()}
        >
          <Icon name="close" />
        </button>
      </header>
      {/* The panel's own area mounts its screen here. */}
      <div className="panel-body" data-area={panel}>
        {panel === 'account' ? <AccountPanel /> : null}
        {panel === 'settings' ? <SettingsPanel /> : null}
        {panel === 'sessions' ? <ChatSessionsPanel /> : null}
        {panel === 'skills' ? <SkillsPanel /> : null}
      </div>
    </aside>
  );
}

// The docked skills panel is the sidebar form of the skills explorer.
function SkillsPanel() {
  const { skills, queryClient } = useServices();
  if (skills === undefined) return null;
  return (
    <QueryClientProvider client={queryClient}>
      <SkillsPanelContext.Provider value={skills.panel}>
        <SkillsExplorer />
      </SkillsPanelContext.Provider>
    </QueryClientProvider>
  );
}

// Overlay panels sit above the main area with a backdrop; the skills panel docks beside it.
export function OverlayPanel() {
  const { shell } = useServices();
  const panel = useStore(shell, (state) => state.panel);
  if (panel === null || kPanelPresentation[panel] === 'docked') return null;
  return (
    <div className="panel-layer">
      <div className="panel-backdrop" onClick={() => shell.getState().closePanel()} />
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
