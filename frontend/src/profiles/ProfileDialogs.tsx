import { useRef, useState } from 'react';
import { useStore } from 'zustand';
import { AlertDialog, Dialog } from '../frame/components/Dialog';
import type { ProfileStore } from './profileStore';
import { ProfileAvatar } from './ProfileAvatar';
import { avatarFileProblem, displayNameProblem, kMaxDisplayNameLength, removalTexts } from './profileDialogs';
import type { Profile } from './types';

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function EditProfileDialog({ store, profileId, onClose }: { store: ProfileStore; profileId: string; onClose: () => void }) {
  const profile = useStore(store.store, (state) => state.profiles.find((p) => p.id === profileId));
  const [name, setName] = useState(profile?.displayName ?? '');
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  if (profile === undefined) return null;
  const hasPhoto = profile.avatarUrl !== null;

  const run = async (work: () => Promise<void>, thenClose: boolean) => {
    setSaving(true);
    setFailure(null);
    try {
      await work();
      if (thenClose) onClose();
    } catch (error) {
      setFailure(messageOf(error));
    } finally {
      setSaving(false);
    }
  };
  const choose = (file: File | undefined) => {
    if (file === undefined) return;
    const problem = avatarFileProblem(file);
    if (problem !== null) {
      setFailure(problem);
      return;
    }
    void run(async () => {
      await store.uploadAvatar(profile.id, file);
      if (picker.current !== null) picker.current.value = '';
    }, false);
  };
  const save = () => {
    const problem = displayNameProblem(name);
    if (problem !== null) {
      setFailure(problem);
      return;
    }
    void run(() => store.updateRemoteProfile(profile.id, { displayName: name.trim() }), true);
  };

  return (
    <Dialog title="Edit Tavro profile" onClose={onClose}>
      <p>Your name and photo belong to your Tavro account and update in every workspace profile for this account.</p>
      <ProfileAvatar profile={profile} size={40} />
      <input
        ref={picker}
        type="file"
        accept="image/png,image/jpeg,image/webp"
        hidden
        onChange={(event) => choose(event.target.files?.[0])}
      />
      <button type="button" className="button" disabled={saving} onClick={() => picker.current?.click()}>
        {hasPhoto ? 'Replace photo' : 'Upload photo'}
      </button>
      {hasPhoto ? (
        <button
          type="button"
          className="button"
          disabled={saving}
          onClick={() => void run(() => store.updateRemoteProfile(profile.id, { clearAvatar: true }), false)}
        >
          Remove photo
        </button>
      ) : null}
      <label>
        Display name
        <input value={name} maxLength={kMaxDisplayNameLength} onChange={(event) => setName(event.target.value)} />
      </label>
      {failure !== null ? (
        <div className="error-box" role="alert">
          {failure}
        </div>
      ) : null}
      <div className="modal-actions">
        <button type="button" className="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button button-primary" disabled={saving} onClick={save}>
          {saving ? 'Saving…' : 'Save changes'}
        </button>
      </div>
    </Dialog>
  );
}

export function RemoveProfileDialog({ store, profile, onClose }: { store: ProfileStore; profile: Profile; onClose: () => void }) {
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const texts = removalTexts(profile);
  const remove = (removeAnyway: boolean) => {
    setRunning(true);
    setFailure(null);
    store
      .removeFromDevice(profile.id, { removeAnyway })
      .then(onClose)
      .catch((error: unknown) => setFailure(messageOf(error)))
      .finally(() => setRunning(false));
  };
  return (
    <AlertDialog title="Remove from this device?" dismissible={!running} onClose={onClose}>
      <p>{texts.intro}</p>
      <div className="profile-card">
        <ProfileAvatar profile={profile} size={32} />
        <div>
          <div>{profile.displayName}</div>
          <div className="profile-row-detail">{`${profile.email} · ${profile.orgName}`}</div>
        </div>
      </div>
      {texts.sessions !== null ? <p>{texts.sessions}</p> : null}
      <p>{texts.outcome}</p>
      {texts.pending !== null ? <p>{texts.pending}</p> : null}
      {failure !== null ? (
        <div className="error-box" role="alert">
          {failure}
        </div>
      ) : null}
      <div className="modal-actions">
        <button type="button" className="button" onClick={onClose}>
          Cancel
        </button>
        {texts.pending !== null ? (
          <button type="button" className="button" disabled={running} onClick={() => remove(true)}>
            Remove anyway
          </button>
        ) : null}
        <button type="button" className="button button-primary" disabled={running} onClick={() => remove(false)}>
          {running ? 'Revoking…' : texts.confirm}
        </button>
      </div>
    </AlertDialog>
  );
}
