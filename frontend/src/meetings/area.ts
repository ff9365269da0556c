// The meetings area as the shell makes it once: the meeting store over the bridge, and what its
// views need from the rest of the page (sign-in, the sign-in dialog, the browser, the renderer).
import type { ShellStore } from '../frame/shellStore';
import { createMeetingStore, type MeetingStore, type MeetingStoreDeps } from './meetingStore';

export interface MeetingsArea {
  meetings: MeetingStore;
  signedIn: () => boolean;
  // Subscribes to sign-in changes; answers the unsubscribe.
  watchSignIn: (listener: () => void) => () => void;
  openSignIn: () => void;
  openLink: (url: string) => void;
  togglePanel: () => void;
}

export interface MeetingsAreaDeps extends MeetingStoreDeps {
  signedIn: () => boolean;
  watchSignIn: (listener: () => void) => () => void;
  openSignIn: () => void;
  openLink: (url: string) => void;
  togglePanel: () => void;
}

export function createMeetingsArea(deps: MeetingsAreaDeps): MeetingsArea {
  return {
    meetings: createMeetingStore(deps),
    signedIn: deps.signedIn,
    watchSignIn: deps.watchSignIn,
    openSignIn: deps.openSignIn,
    openLink: deps.openLink,
    togglePanel: deps.togglePanel,
  };
}

// The part of the page's services the meeting views read.
export interface MeetingsServices {
  meetings?: MeetingsArea;
}

// What the main view starts when it mounts, in this order and without waiting, and stops when it
// goes: the meeting events (with the close guard), the start-up repair, the detection poll; and
// the shell's asks to focus the transcript search.
export function mountMeetings(store: MeetingStore, shell: ShellStore): () => void {
  void store.startMeetingEventListeners();
  void store.reconcileStaleCaptures();
  store.startAutoDetect();
  const pending = shell.getState().transcriptSearch;
  if (pending !== null) store.requestSearchFocus(pending.text);
  const stopWatching = shell.subscribe((state, previous) => {
    const ask = state.transcriptSearch;
    if (ask !== null && ask !== previous.transcriptSearch) store.requestSearchFocus(ask.text);
  });
  return () => {
    stopWatching();
    store.stopMeetingEventListeners();
    store.stopAutoDetect();
  };
}
