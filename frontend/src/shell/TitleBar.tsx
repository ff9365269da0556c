import { useStore } from 'zustand';
import { kAddFromVaultEvent, ProfileSwitcher } from '../profiles/ProfileSwitcher';
import { WorkspaceControls } from '../workspaces/WorkspaceControls';
import { Icon, type IconName } from '../frame/icons';
import { UpdateIndicator } from '../updates/UpdateIndicator';
import { useServices } from './services';
import type { ShellOperations } from './shellOperations';
import { kPanelsWithBody } from './SlidePanel';
import type { PanelKind } from '../frame/shellStore';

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
    <button type="button" className="icon-button" aria-label={label} title={label} aria-pressed={open} onClick={onClick}>
      <Icon name={icon} />
    </button>
  );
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
      <WorkspaceControls />
      <div className="title-bar-spacer" />
      <div className="title-bar-actions">
        {updates ? <UpdateIndicator updater={updates.updater} /> : null}
        <button
          type="button"
          className="icon-button"
          aria-label="Search history"
          title={`Search history (${historyKeys})`}
          onClick={operations.searchHistory}
        >
          <Icon name="search" />
        </button>
        {kPanelsWithBody.has('meetings') ? <PanelButton panel="meetings" label="Meetings" icon="meetings" onClick={operations.toggleMeetings} /> : null}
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
