// The checks and texts of the edit and remove dialogs, apart from the views.
import type { Profile } from './types';

export const kAvatarTypes = ['image/png', 'image/jpeg', 'image/webp'] as const;
export const kMaxAvatarBytes = 2_097_152;
export const kMaxDisplayNameLength = 255;

export function avatarFileProblem(file: { type: string; size: number }): string | null {
  if (!(kAvatarTypes as readonly string[]).includes(file.type)) return 'Choose a PNG, JPEG, or WebP image.';
  if (file.size > kMaxAvatarBytes) return 'Profile images must be 2 MB or smaller.';
  return null;
}

export function displayNameProblem(name: string): string | null {
  return name.trim() === '' ? 'Display name must not be blank.' : null;
}

export interface RemovalTexts {
  intro: string;
  sessions: string | null;
  outcome: string;
  pending: string | null;
  confirm: string;
}

export function removalTexts(profile: Profile): RemovalTexts {
  const precise = profile.hasPreciseSession;
  const running = profile.activeSessions;
  let sessions: string | null = null;
  if (running === 1) sessions = '1 running agent session will be stopped.';
  else if (running > 1) sessions = `${running} running agent sessions will be stopped.`;
  return {
    intro: precise
      ? 'Tavro will revoke this device session, this profile’s agent leases, and its API keys before deleting its local credentials and data.'
      : 'This profile predates precise device sessions. Tavro will revoke its agent leases and API keys, then sign this account out everywhere before deleting local credentials and data.',
    sessions,
    outcome: precise
      ? 'Other workspace profiles stay signed in. If revocation cannot be confirmed, removal remains pending for retry.'
      : 'Other workspace profiles for this account will require sign-in again. If revocation cannot be confirmed, removal remains pending for retry.',
    pending: profile.pendingRevocation
      ? 'A previous attempt could not confirm this profile’s revocations. Removing anyway deletes its local data and credentials now; Tavro keeps retrying the revocations in the background for 7 days, then stops.'
      : null,
    confirm: precise ? 'Revoke session & remove' : 'Sign out everywhere & remove',
  };
}

export const kStateLabels: Record<Profile['state'], string> = {
  ready: 'Ready',
  needs_reauth: 'Sign-in required',
  provisioning: 'Finishing setup',
  removing: 'Removing',
};
