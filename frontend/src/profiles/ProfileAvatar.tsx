import { useEffect, useState } from 'react';
import { invoke, isDesktop } from '../bridge/invoke';
import { avatarColour, avatarInitials, isDirectAvatarUrl } from './switcherModel';
import type { Profile } from './types';

export type AvatarSize = 24 | 32 | 40;

// A stored avatar reference the page cannot load itself is turned into a data URL by the backend;
// only the answer for the latest reference is kept.
function useAvatarPicture(profile: Profile): string | null {
  const url = profile.avatarUrl;
  const direct = url !== null && isDirectAvatarUrl(url);
  const [fetched, setFetched] = useState<string | null>(null);
  useEffect(() => {
    setFetched(null);
    if (url === null || direct || !isDesktop()) return;
    let current = true;
    invoke<string | null>('profiles_get_avatar_data_url', { profileId: profile.id })
      .then((answer) => {
        if (current) setFetched(answer);
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [profile.id, url, direct, profile.avatarUpdatedAt]);
  if (url === null) return null;
  return direct ? url : fetched;
}

export function ProfileAvatar({ profile, size = 24 }: { profile: Profile; size?: AvatarSize }) {
  const picture = useAvatarPicture(profile);
  const [broken, setBroken] = useState<string | null>(null);
  const style = { width: size, height: size, background: avatarColour(profile), fontSize: Math.round(size * 0.42) };
  return (
    <span className="profile-avatar" style={style} aria-hidden="true">
      {picture !== null && broken !== picture ? (
        <img src={picture} alt="" width={size} height={size} onError={() => setBroken(picture)} />
      ) : (
        avatarInitials(profile)
      )}
    </span>
  );
}
