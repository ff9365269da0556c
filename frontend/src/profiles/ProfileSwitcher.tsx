import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { Listbox, ListboxGroup, ListboxOption, useListbox } from '../frame/components/Listbox';
import { Popover, Tooltip } from '../frame/components/Popover';
import type { ProfileStore } from './profileStore';
import { ProfileAvatar } from './ProfileAvatar';
import { profileActivity, switcherGroups } from './switcherModel';
import type { Profile } from './types';
import './profiles.css';

export const kAddFromVaultEvent = 'tavro:profiles:add-from-vault';
export const kOpenSettingsSectionEvent = 'tavro:open-settings-section';

export interface SwitcherUi {
  open: boolean;
  setOpen: (open: boolean) => void;
  toggle: () => void;
}

// Open state lives outside the view so the key binding can toggle it.
export function createSwitcherUi(): StoreApi<SwitcherUi> {
  return createStore<SwitcherUi>()((set, get) => ({
    open: false,
    setOpen: (open) => set({ open }),
    toggle: () => set({ open: !get().open }),
  }));
}

// Counts the profile store does not hold: agent sessions prompting and finished work not seen yet.
export interface ActivityCounts {
  prompting: (profileId: string) => number;
  unseen: (profileId: string) => number;
}

const kNoActivity: ActivityCounts = { prompting: () => 0, unseen: () => 0 };

function StateBadge({ profile }: { profile: Profile }) {
  if (profile.state === 'needs_reauth') return <span className="badge badge-warning">Sign in</span>;
  if (profile.state === 'provisioning') return <span className="badge">Setting up</span>;
  if (profile.state === 'removing') return <span className="badge">Removing</span>;
  return null;
}

// A row is disabled while any switch runs and while its profile is being set up or removed.
const rowDisabled = (profile: Profile, busy: boolean) => busy || profile.state === 'provisioning' || profile.state === 'removing';

function Row({ profile, active, switching, activity }: { profile: Profile; active: boolean; switching: boolean; activity: ActivityCounts }) {
  const dot = profileActivity(profile, activity.prompting(profile.id), activity.unseen(profile.id));
  let marker = null;
  if (active) marker = <span aria-label="Active profile">✓</span>;
  else if (switching) marker = <span aria-hidden="true">…</span>;
  else if (dot.tone !== null) {
    marker = (
      <Tooltip content={dot.label}>
        <span className={`activity-dot activity-${dot.tone}`} aria-label={dot.label} />
      </Tooltip>
    );
  }
  return (
    <ListboxOption value={profile.id} selected={active} className="profile-row" data={{ 'data-profile-id': profile.id }}>
      <ProfileAvatar profile={profile} size={32} />
      <span className="profile-row-text">
        <span className="profile-row-name">
          {profile.displayName} <StateBadge profile={profile} />
        </span>
        <span className="profile-row-detail">{`${profile.email} · ${profile.orgName}`}</span>
      </span>
      {marker}
    </ListboxOption>
  );
}

export function ProfileSwitcher({
  profiles,
  ui,
  activity = kNoActivity,
  onAddAccount,
  onAddFromVault,
  onManageAccounts,
}: {
  profiles: ProfileStore;
  ui: StoreApi<SwitcherUi>;
  activity?: ActivityCounts;
  onAddAccount: () => void;
  // Absent until the vault import can run; its entry is not shown then.
  onAddFromVault?: () => void;
  onManageAccounts: () => void;
}) {
  const list = useStore(profiles.store, (state) => state.profiles);
  const activeId = useStore(profiles.store, (state) => state.activeProfileId);
  const open = useStore(ui, (state) => state.open);
  const [search, setSearch] = useState('');
  const [switchingId, setSwitchingId] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const close = () => ui.getState().setOpen(false);

  useEffect(() => {
    if (!open) return;
    setSearch('');
    setFailure(null);
  }, [open]);

  const groups = switcherGroups(list, search);
  const shown = [...groups.pinned, ...groups.recent];
  const listbox = useListbox({
    entries: shown.map((profile) => ({ value: profile.id, disabled: rowDisabled(profile, switchingId !== null) })),
    onChoose: (id) => {
      const profile = shown.find((each) => each.id === id);
      if (profile !== undefined) choose(profile);
    },
  });

  const active = list.find((profile) => profile.id === activeId);
  if (active === undefined) return null;

  const choose = (profile: Profile) => {
    if (profile.id === activeId) {
      close();
      return;
    }
    setSwitchingId(profile.id);
    setFailure(null);
    profiles
      .setActive(profile.id)
      .then(close)
      .catch((error: unknown) => setFailure(error instanceof Error ? error.message : String(error)))
      .finally(() => setSwitchingId(null));
  };

  const label = `${active.displayName} · ${active.orgName}`;
  const rows = (shown: Profile[]) =>
    shown.map((profile) => (
      <Row
        key={profile.id}
        profile={profile}
        active={profile.id === activeId}
        switching={profile.id === switchingId}
        activity={activity}
      />
    ));

  return (
    <div className="profile-switcher">
      {/* Escape, a press outside and the button's toggle come from the popover. */}
      <Popover
        open={open}
        onOpenChange={(next) => ui.getState().setOpen(next)}
        align="end"
        initialFocus={field}
        tooltip={label}
        trigger={
          <button type="button" className="button profile-switcher-button" aria-haspopup="listbox">
            <ProfileAvatar profile={active} size={24} />
            <span>{label}</span>
          </button>
        }
      >
        <div className="profile-switcher-list" aria-label="Switch account or workspace">
          <input
            ref={field}
            type="search"
            className="profile-search"
            placeholder="Search name, email, or workspace"
            value={search}
            role="combobox"
            aria-expanded
            aria-autocomplete="list"
            {...listbox.controllerProps}
            onChange={(event) => setSearch(event.target.value)}
          />
          {failure !== null ? (
            <div className="error-box" role="alert">
              {failure}
            </div>
          ) : null}
          {/* The listbox holds the rows only: the search field and the footer are not its options. */}
          <Listbox state={listbox} label="Account and workspace profiles" className="profile-rows">
            {groups.pinned.length > 0 ? (
              <ListboxGroup label="Pinned" headingClassName="profile-group-heading">
                {rows(groups.pinned)}
              </ListboxGroup>
            ) : null}
            {groups.recent.length > 0 ? (
              <ListboxGroup label="Recent" headingClassName="profile-group-heading">
                {rows(groups.recent)}
              </ListboxGroup>
            ) : null}
          </Listbox>
          {groups.pinned.length + groups.recent.length === 0 ? (
            <div className="profile-empty">No matching accounts or workspaces</div>
          ) : null}
          <div className="profile-switcher-footer">
            <button
              type="button"
              onClick={() => {
                close();
                onAddAccount();
              }}
            >
              Add account…
            </button>
            {onAddFromVault !== undefined ? (
              <button
                type="button"
                onClick={() => {
                  close();
                  onAddFromVault();
                }}
              >
                Add from Tavro Passwords vault…
              </button>
            ) : null}
            <button
              type="button"
              onClick={() => {
                close();
                onManageAccounts();
                window.dispatchEvent(new CustomEvent(kOpenSettingsSectionEvent, { detail: 'accounts' }));
              }}
            >
              Manage accounts…
            </button>
          </div>
        </div>
      </Popover>
    </div>
  );
}
