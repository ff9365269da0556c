export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

declare global {
  interface Window {
    // Installed by the desktop shell into the web view; absent in a plain browser or under tests.
    __TAVRO__?: { invoke: Invoke };
  }
}

// The bridge is looked up on every call rather than once at import, so a page script that
// loads before the shell has installed it still reaches the backend later.
export const invoke: Invoke = (command, args) => {
  const bridge = typeof window === 'undefined' ? undefined : window.__TAVRO__;
  if (bridge === undefined) {
    // A plain string, like the backend's own errors, so stores can show it unchanged.
    return Promise.reject(
      `Cannot run "${command}": the Tavro desktop bridge is not available (the page is not running inside the desktop app).`,
    );
  }
  return bridge.invoke(command, args);
};
