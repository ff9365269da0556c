// The bridge as the conversation commands and the stores over them use it: the backend's commands
// and events, and the active profile.
import type { EventCallback, InvokeArgs, UnlistenFn } from '../bridge/invoke';

export interface ChatBridge {
  invoke: <T = unknown>(command: string, args?: InvokeArgs) => Promise<T>;
  listen: (event: string, callback: EventCallback) => Promise<UnlistenFn>;
  desktop: () => boolean;
  // The active profile id, or the profile store's error when work needs one and none is active.
  requireProfileId: () => string;
  // The profile new records go under: before the profile store is initialized it waits for it.
  profileIdForNewRecord?: () => Promise<string>;
  profileState: () => { activeProfileId: string | null; initialized: boolean; migrationPending: boolean };
}
