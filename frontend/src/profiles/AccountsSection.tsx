// The settings section "accounts": every profile on this device, with its actions, and the
// identity activity log.
import { useState } from 'react';
import { useStore } from 'zustand';
import type { IdentityAuditEntry } from './profileService';
import type { ProfileStore } from './profileStore';
import { ProfileAvatar } from './ProfileAvatar';
import { EditProfileDialog, RemoveProfileDialog } from './ProfileDialogs';
import { kStateLabels } from './profileDialogs';
import type { Profile } from './types';
import './profiles.css';

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function IdentityActivity({ store, load }: { store: ProfileStore; load: () => Promise<IdentityAuditEntry[]> }) {
  const profiles = useStore(store.store, (state) => state.profiles);
  const [open, setOpen] = useState(false);
  const [entries, setEntries] = useState<IdentityAuditEntry[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const toggle = () => {
    if (open) {
      setOpen(false);
      return;
    }
    setOpen(true);
    setEntries(null);
    setFailure(null);
    load()
      .then(setEntries)
      .catch((error: unknown) => setFailure(messageOf(error)));
  };
  const owner = (id: string) => {
    const profile = profiles.find((p) => p.id === id);
    return profile === undefined ? 'Removed profile' : `${profile.displayName} · ${profile.orgName}`;
  };
  return (
    <section aria-label="Identity activity">
      <h3>Identity activity</h3>
      <p>Local profile, credential, and lease events. No message content or secrets.</p>
      <button type="button" className="button" onClick={toggle}>
        {open ? 'Hide' : 'View last 200'}
      </button>
      {open && failure !== null ? <div className="error-box">{failure}</div> : null}
      {open && failure === null && entries === null ? <p>Loading identity activity…</p> : null}
      {open && entries?.length === 0 ? <p>No identity activity yet.</p> : null}
      {open && entries !== null && entries.length > 0 ? (
        <ul className="identity-activity">
          {entries.map((entry, index) => (
            <li key={`${entry.ts}-${index}`}>
              <time dateTime={entry.ts}>{new Date(entry.ts).toLocaleString()}</time> <span>{entry.event.replaceAll('_', ' ')}</span>{' '}
              <span>{owner(entry.profileId)}</span> <span>{entry.detail}</span>
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

export function AccountsSection({
  store,
  onAddAccount,
  onAddFromVault,
  listIdentityAudit,
}: {
  store: ProfileStore;
  onAddAccount: () => void;
  // Absent until the vault import can run; its link is not shown then.
  onAddFromVault?: () => void;
  listIdentityAudit: () => Promise<IdentityAuditEntry[]>;
}) {
  const profiles = useStore(store.store, (state) => state.profiles);
  const activeId = useStore(store.store, (state) => state.activeProfileId);
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [failure, setFailure] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [removing, setRemoving] = useState<Profile | null>(null);

  // One action at a time per row.
  const act = (id: string, work: () => Promise<unknown>) => {
    if (busy.has(id)) return;
    setBusy((current) => new Set(current).add(id));
    setFailure(null);
    work()
      .catch((error: unknown) => setFailure(messageOf(error)))
      .finally(() =>
        setBusy((current) => {
          const next = new Set(current);
          next.delete(id);
          return next;
        }),
      );
  };

  return (
    <section className="accounts-section" aria-label="Accounts">
      <h2>Accounts</h2>
      <p>
        Each profile is one Tavro account in one workspace. Switching changes what this window shows; work already
        running under another profile keeps its original identity.
      </p>
      <button type="button" className="button" onClick={onAddAccount}>
        Add account
      </button>
      {onAddFromVault !== undefined ? (
        <a
          href="#"
          onClick={(event) => {
            event.preventDefault();
            onAddFromVault();
          }}
        >
          Add accounts from Tavro Passwords vault
        </a>
      ) : null}
      {failure !== null ? (
        <div className="error-box" role="alert">
          {failure}
        </div>
      ) : null}
      <ul className="accounts-list">
        {profiles.map((profile) => {
          const active = profile.id === activeId;
          const rowBusy = busy.has(profile.id);
          return (
            <li key={profile.id} data-profile-id={profile.id}>
              <button type="button" className="avatar-button" title="Edit Tavro profile" onClick={() => setEditing(profile.id)}>
                <ProfileAvatar profile={profile} size={40} />
              </button>
              <span>{profile.displayName}</span>
              {active ? <span className="ui-badge">Active</span> : null}
              <span className={profile.state === 'needs_reauth' ? 'ui-badge ui-badge-warning' : 'ui-badge'}>
                {kStateLabels[profile.state]}
              </span>
              {profile.activeSessions > 0 ? <span>{`${profile.activeSessions} running`}</span> : null}
              <span>{profile.email}</span>
              <span>{`Workspace: ${profile.orgName}`}</span>
              <button type="button" className="button" onClick={() => setEditing(profile.id)}>
                Edit profile
              </button>
              <button
                type="button"
                className="button"
                disabled={rowBusy}
                onClick={() => act(profile.id, () => store.update({ id: profile.id, pinned: !profile.pinned }))}
              >
                {profile.pinned ? 'Unpin' : 'Pin'}
              </button>
              {active ? null : (
                <button
                  type="button"
                  className="button"
                  disabled={rowBusy || profile.state !== 'ready'}
                  onClick={() => act(profile.id, () => store.setActive(profile.id))}
                >
                  Switch
                </button>
              )}
              <button
                type="button"
                className="button"
                title="Remove this account and workspace from this device"
                disabled={rowBusy}
                onClick={() => setRemoving(profile)}
              >
                Remove…
              </button>
            </li>
          );
        })}
      </ul>
      <IdentityActivity store={store} load={listIdentityAudit} />
      {editing !== null ? <EditProfileDialog store={store} profileId={editing} onClose={() => setEditing(null)} /> : null}
      {removing !== null ? <RemoveProfileDialog store={store} profile={removing} onClose={() => setRemoving(null)} /> : null}
    </section>
  );
}
