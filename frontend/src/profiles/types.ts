export type ProfileState = 'provisioning' | 'ready' | 'needs_reauth' | 'removing';

// The record every profile command answers.
export interface Profile {
  id: string;
  accountUserId: string;
  email: string;
  displayName: string;
  orgId: string;
  orgName: string;
  avatarUrl: string | null;
  avatarUpdatedAt: number;
  pinned: boolean;
  state: ProfileState;
  createdAt: number;
  lastActiveAt: number;
  activeSessions: number;
  hasPreciseSession: boolean;
  pendingRevocation: boolean;
}

export interface CreateProfileInput {
  accountUserId: string;
  email: string;
  displayName: string;
  orgId: string;
  orgName: string;
  avatarUrl?: string | null;
  state?: ProfileState | null;
}

export interface UpdateProfileInput {
  id: string;
  pinned?: boolean;
  state?: ProfileState;
}
