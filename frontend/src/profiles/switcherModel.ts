// What the profile switcher and the avatars show, kept apart from the views so the rules can be
// checked on their own.
import type { Profile } from './types';

export const kMaxShownProfiles = 50;

export interface SwitcherGroups {
  pinned: Profile[];
  recent: Profile[];
}

// The list keeps the backend's order (pinned first, then by recent use); the search looks at the
// name, email and workspace as one text.
export function switcherGroups(profiles: readonly Profile[], search: string): SwitcherGroups {
  const needle = search.trim().toLowerCase();
  const shown = profiles
    .filter((p) => `${p.displayName} ${p.email} ${p.orgName}`.toLowerCase().includes(needle))
    .slice(0, kMaxShownProfiles);
  return { pinned: shown.filter((p) => p.pinned), recent: shown.filter((p) => !p.pinned) };
}

export function avatarColour(profile: Pick<Profile, 'accountUserId' | 'orgId'>): string {
  let h = 0;
  for (const char of `${profile.accountUserId}:${profile.orgId}`) {
    h = (Math.imul(h, 31) + (char.codePointAt(0) ?? 0)) >>> 0;
  }
  return `hsl(${h % 360}, 42%, 42%)`;
}

export function avatarInitials(profile: Pick<Profile, 'displayName' | 'email'>): string {
  const words = profile.displayName.trim().split(/\s+/).filter((word) => word !== '');
  let initials = '?';
  if (words.length >= 2) initials = `${[...words[0]!][0]}${[...words[words.length - 1]!][0]}`;
  else if (words.length === 1) initials = [...words[0]!].slice(0, 2).join('');
  else if (profile.email !== '') initials = [...profile.email].slice(0, 2).join('');
  return initials.toUpperCase();
}

// A picture the page can show as it is; anything else is fetched through the backend.
export function isDirectAvatarUrl(url: string): boolean {
  if (url.startsWith('data:') || url.startsWith('blob:')) return true;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && !parsed.pathname.includes('/users/');
  } catch {
    return false;
  }
}

export interface Activity {
  running: number;
  finished: number;
  tone: 'running' | 'finished' | null;
  label: string;
}

export function profileActivity(profile: Profile, promptingSessions: number, unseenCompletions: number): Activity {
  const running = Math.max(profile.activeSessions, promptingSessions);
  const tone = running > 0 ? 'running' : unseenCompletions > 0 ? 'finished' : null;
  return { running, finished: unseenCompletions, tone, label: `${running} running · ${unseenCompletions} finished` };
}
