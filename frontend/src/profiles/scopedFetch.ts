// Work that talks to the vendor API names its profile when it starts, so an answer that arrives
// after a switch still belongs to the profile that asked.
import { kScopedProfileHeader, type FetchFunction } from '../api/apiFetch';
import type { UrlInput } from '../api/apiBase';

export interface ScopedAnswer {
  profileId: string;
  response: Response;
}

export function profileScopedFetch(requireActiveProfileId: () => string, fetch: FetchFunction) {
  return async (input: UrlInput, init?: RequestInit): Promise<ScopedAnswer> => {
    const profileId = requireActiveProfileId();
    const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
    headers.set(kScopedProfileHeader, profileId);
    return { profileId, response: await fetch(input, { ...init, headers }) };
  };
}
