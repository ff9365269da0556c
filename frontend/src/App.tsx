import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { OtpModal } from './api/OtpModal';
import { SessionExpiredModal } from './auth/SignInForm';
import { relaunch } from './bridge/process';
import { runtime } from './bridge/runtime';
import { AboutDialog } from './shell/AboutDialog';
import { AppShell } from './shell/AppShell';
import { runRootStartup } from './shell/boot';
import { RootErrorBoundary } from './shell/ErrorSurface';
import { useServices } from './shell/useServices';
import { watchSignInTransitions } from './shell/signInTransitions';

function restart() {
  void relaunch();
}

function BootScreen() {
  const { boot } = useServices();
  const stalled = useStore(boot, (state) => state.stalled);
  const phase = useStore(boot, (state) => state.phase);
  return (
    <div className="boot-screen" role="status">
      <div className="spinner" aria-hidden="true" />
      <p>Loading...</p>
      {stalled ? (
        <>
          <p className="boot-stalled">
            Starting is taking longer than expected (stuck on {phase}). Restarting Tavro usually fixes this.
          </p>
          <button type="button" className="button" onClick={restart}>
            Restart Tavro
          </button>
        </>
      ) : null}
    </div>
  );
}

// The root view: start-up in order, the shell once sign-in is settled, and the dialogs that
// live outside the shell so they survive it failing.
export function App() {
  const services = useServices();
  const loading = useStore(services.boot, (state) => state.loading);
  // The shell reads the sign-in state through its areas; a change must reach it.
  useStore(services.auth.store, (state) => state.isAuthenticated);
  const [desktopNative] = useState(() => runtime().mode === 'desktop-native');

  useEffect(
    () =>
      watchSignInTransitions({
        auth: services.auth,
        queryCache: services.queryCache,
        workspaces: services.workspaces,
        threads: services.threads,
        shell: services.shell,
        switcher: services.profiles.ui,
      }),
    [services],
  );

  useEffect(() => {
    const signal = { cancelled: false };
    let undo: (() => void) | undefined;
    void runRootStartup(
      {
        boot: services.boot,
        hooks: services.areas.startup,
        loadKeybindings: () => services.keybindings.getState().load(),
        startKeybindings: () => services.globalKeys.start(),
        stopKeybindings: () => services.globalKeys.stop(),
      },
      signal,
    ).then((cleanup) => {
      if (signal.cancelled) cleanup();
      else undo = cleanup;
    });
    return () => {
      signal.cancelled = true;
      undo?.();
    };
  }, [services]);

  return (
    <>
      {loading ? (
        <BootScreen />
      ) : (
        <>
          <RootErrorBoundary>
            <AppShell />
          </RootErrorBoundary>
          {desktopNative ? <AboutDialog /> : null}
          <SessionExpiredModal auth={services.auth} flows={services.signIn} />
        </>
      )}
      {/* From the first render on: a vendor call made during start-up may be refused for a
          one-time password, and would wait for ever without it. */}
      <OtpModal service={services.profiles.otp} />
    </>
  );
}
