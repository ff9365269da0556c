// Ending the application or starting it again, through the shell's process facility. Both go
// through the app's usual exit steps; a relaunch starts a fresh copy in this one's place.
// Outside the desktop shell there is only the page: it reloads, and exit is refused.
import { invoke, isDesktop, needsDesktopError } from './invoke';

export async function exit(code = 0): Promise<void> {
  if (!isDesktop()) throw needsDesktopError('Quitting the application');
  await invoke('plugin:process|exit', { code });
}

// Falls back to reloading the page when the shell refuses.
export async function relaunch(): Promise<void> {
  if (!isDesktop()) {
    location.reload();
    return;
  }
  try {
    await invoke('plugin:process|restart');
  } catch {
    location.reload();
  }
}
