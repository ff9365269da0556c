import { useStore } from 'zustand';
import { kAddFromVaultEvent, ProfileSwitcher } from '../profiles/ProfileSwitcher';
import { WorkspaceControls } from '../workspaces/WorkspaceControls';
import { IconButton } from '../frame/components/Button';
import { type IconName } from '../frame/icons';
import { UpdateIndicator } from '../updates/UpdateIndicator';
import { useServices } from './useServices';
import type { ShellOperations } from './shellOperations';
import { kPanelsWithBody } from './panelBodies';
import { kPanelTitles, type PanelKind } from '../frame/shellStore';
import { commandBuilt } from '../bridge/availability';
import { invoke, isDesktop, listen } from '../bridge/invoke';
import { desktopRecordingAdapter } from '../recording/adapter';
import { pendingRecordingOffer } from '../recording/offer';
import { WorkflowRecorderControl } from '../recording/WorkflowRecorderControl';

// Made on first use: a page that never shows the title bar asks the backend nothing.
let recorderAdapter: ReturnType<typeof desktopRecordingAdapter> | null = null;
function recorder() {
  recorderAdapter ??= desktopRecordingAdapter(isDesktop() ? { invoke: (command, args) => invoke(command, args), listen: (event, handler) => listen(event, handler) } : null);
  return recorderAdapter;
}
const recorderBuilt = () => commandBuilt((command, args) => invoke(command, args), 'recording_start');
const offerRecording = (session: Parameters<typeof pendingRecordingOffer.offer>[0]) => pendingRecordingOffer.offer(session);
import { TitlebarMeetingsButton, TitlebarRecordPrompt } from '../meetings/TitlebarMeetings';

function PanelButton({
  panel,
  label,
  icon,
  onClick,
}: {
  panel: PanelKind;
  label: string;
  icon: IconName;
  onClick: () => void;
}) {
  const open = useStore(useServices().shell, (state) => state.panel === panel);
  return (
    <IconButton label={label} icon={icon} aria-pressed={open} onClick={onClick} />
  );
}

// The meetings button carries the recording, processing and ready states.
function MeetingsButton() {
  const open = useStore(useServices().shell, (state) => state.panel === 'meetings');
  return <TitlebarMeetingsButton active={open} />;
}

// The window's one top heading, first in the title bar's banner so the headings of the sidebar and
// the screens follow it in order: the name of what the main area shows. It is for assistive
// technology; the screens draw their own titles.
function ShownViewHeading() {
  const { shell, threads } = useServices();
  const panel = useStore(shell, (state) => state.panel);
  const catalogOpen = useStore(shell, (state) => state.catalogOpen);
  const employee = useStore(shell, (state) => state.employeeDetailId !== null);
  const title = useStore(threads, (state) => state.threads.find((thread) => thread.id === state.activeThreadId)?.title ?? null);
  const name = panel !== null ? kPanelTitles[panel] : catalogOpen ? 'Agent catalog' : employee ? 'Employee' : (title ?? 'Workspace');
  return <h1 className="visually-hidden">{name}</h1>;
}

export function TitleBar({ operations }: { operations: ShellOperations }) {
  const { keybindings, areas, profiles, shell, auth, updates } = useServices();
  useStore(keybindings, (state) => state.overrides);
  const historyKeys = keybindings.getState().display('global.searchHistory', false);
  // One decision for both controls. Signed in, the switcher. Signed out, "Sign In" unless a profile
  // is active (its session ended, or the registry was read without tokens): then the switcher, whose
  // menu signs in again, except while the account panel is signing in, which keeps "Sign In" until
  // it is done.
  const signedIn = useStore(auth.store, (state) => state.isAuthenticated);
  const hasProfile = useStore(profiles.store.store, (state) => state.profiles.some((profile) => profile.id === state.activeProfileId));
  const signingIn = useStore(shell, (state) => state.panel === 'account');
  const showSwitcher = hasProfile && (signedIn || !signingIn);
  const showSignIn = !signedIn && !showSwitcher;
  return (
    // The bar moves the window; its controls opt out so clicks on them stay clicks.
    <header className="title-bar" data-drag-region="true">
      <ShownViewHeading />
      <WorkspaceControls />
      <div className="title-bar-spacer" />
      <div className="title-bar-actions">
        {updates ? <UpdateIndicator updater={updates.updater} /> : null}
        <IconButton label="Search history" icon="search" title={`Search history (${historyKeys})`} onClick={operations.searchHistory} />
        <WorkflowRecorderControl adapter={recorder()} onSessionStop={offerRecording} built={recorderBuilt} />
        {kPanelsWithBody.has('meetings') ? (
          <>
            <TitlebarRecordPrompt />
            <MeetingsButton />
          </>
        ) : null}
        <PanelButton panel="missioncontrol" label="Mission Control" icon="mission" onClick={operations.toggleMissionControl} />
        <PanelButton panel="settings" label="Settings" icon="settings" onClick={operations.toggleSettings} />
        <PanelButton panel="skills" label="Skills" icon="skills" onClick={operations.toggleSkills} />
        {showSwitcher ? (
          <ProfileSwitcher
            profiles={profiles.store}
            ui={profiles.ui}
            onAddAccount={operations.openAccount}
            {...(areas.vaultImport === undefined
              ? {}
              : { onAddFromVault: () => window.dispatchEvent(new CustomEvent(kAddFromVaultEvent)) })}
            onManageAccounts={() => shell.getState().openPanel('settings')}
          />
        ) : !showSignIn ? null : (
          <button type="button" className="btn btn-primary sign-in" onClick={operations.openAccount}>
            Sign In
          </button>
        )}
      </div>
    </header>
  );
}
