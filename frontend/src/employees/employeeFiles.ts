/**
 * Downloading an employee's file (run artifacts, chat file chips): the save dialog first, then the
 * backend asks the vendor for a fresh link, checks it and streams the file to the chosen path (with
 * its size cap). The effects are injected, so the rules are tested without a window.
 */

export type DownloadResult = { kind: 'saved'; path: string } | { kind: 'cancelled' } | { kind: 'error'; message: string };

// What the backend's download answers: saved, the failing status (0: no usable link), expired or too large.
export type SaveOutcome = { outcome: 'saved' | 'failed' | 'expired' | 'too_large'; status: number | null };

export interface DownloadDeps {
  // The save dialog ("Save File" with a default name); null when cancelled.
  chooseDestination: (defaultName: string) => Promise<string | null>;
  // The backend's download of the deployment's file to the path the dialog returned.
  saveTo: (deploymentId: string, fileId: string, destination: string) => Promise<SaveOutcome>;
  log?: (message: string, detail: string) => void;
}

const kGeneric = "I couldn't download this file. Please try again.";
const kExpired = 'This download link has expired. Please try again for a new link.';
const kTooLarge = 'This file is too large to download here.';

export function downloadFailureText(status: number): string {
  if (status === 403) return "Only the Employee's owner can download this file.";
  if (status === 404 || status === 410) return 'This file or download link is no longer available. Please try again for a new link.';
  if (status === 409) return 'This file is still being checked. Please try again in a moment.';
  if (status === 429) return "You've reached your download limit for now. Please try again in a minute.";
  return kGeneric;
}

/** The save dialog's default name: the last path segment, trimmed; "download" for "", "." or "..". */
export function defaultDownloadName(name: string): string {
  const segment = name.split(/[/\\]/).pop()?.trim() ?? '';
  return segment === '' || segment === '.' || segment === '..' ? 'download' : segment;
}

export async function downloadEmployeeFile(
  deps: DownloadDeps,
  file: { deploymentId: string; fileId: string; name: string },
): Promise<DownloadResult> {
  try {
    const path = await deps.chooseDestination(defaultDownloadName(file.name));
    if (path === null) return { kind: 'cancelled' };
    const saved = await deps.saveTo(file.deploymentId, file.fileId, path);
    if (saved.outcome === 'saved') return { kind: 'saved', path };
    if (saved.outcome === 'expired') return { kind: 'error', message: kExpired };
    if (saved.outcome === 'too_large') return { kind: 'error', message: kTooLarge };
    return { kind: 'error', message: downloadFailureText(saved.status ?? 0) };
  } catch (error) {
    (deps.log ?? ((message, detail) => console.warn(message, detail)))(
      '[employee-files] download failed:',
      error instanceof Error ? error.name : typeof error,
    );
    return { kind: 'error', message: kGeneric };
  }
}
