/**
 * Downloading an employee's file (run artifacts, chat file chips): the save dialog first, then a
 * fresh download link, checked before it is fetched, and the bytes written through the backend.
 * The effects are injected, so the rules are tested without a window.
 */

export type DownloadResult = { kind: 'saved'; path: string } | { kind: 'cancelled' } | { kind: 'error'; message: string };

export interface DownloadDeps {
  // The save dialog ("Save File" with a default name); null when cancelled.
  chooseDestination: (defaultName: string) => Promise<string | null>;
  // POST the deployment's file download: {status} on failure, else the link.
  requestLink: (deploymentId: string, fileId: string) => Promise<{ status: number } | { url: unknown; expiresAt: unknown }>;
  // GET without caching through the desktop's network client.
  fetchLink: (url: string) => Promise<{ status: number; bytes: Uint8Array }>;
  writeBase64: (path: string, content: string) => Promise<void>;
  now?: () => number;
  log?: (message: string, detail: string) => void;
}

const kGeneric = "I couldn't download this file. Please try again.";
const kExpired = 'This download link has expired. Please try again for a new link.';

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

function base64Of(bytes: Uint8Array): string {
  let binary = '';
  for (let at = 0; at < bytes.length; at += 32_768) binary += String.fromCharCode(...bytes.subarray(at, at + 32_768));
  return btoa(binary);
}

export async function downloadEmployeeFile(
  deps: DownloadDeps,
  file: { deploymentId: string; fileId: string; name: string },
): Promise<DownloadResult> {
  const now = deps.now ?? (() => Date.now());
  try {
    const path = await deps.chooseDestination(defaultDownloadName(file.name));
    if (path === null) return { kind: 'cancelled' };
    const link = await deps.requestLink(file.deploymentId, file.fileId);
    if ('status' in link) return { kind: 'error', message: downloadFailureText(link.status) };
    if (typeof link.url !== 'string' || !/^https?:\/\//i.test(link.url)) return { kind: 'error', message: kGeneric };
    const expires = typeof link.expiresAt === 'string' ? Date.parse(link.expiresAt) : NaN;
    if (!Number.isFinite(expires) || expires <= now()) return { kind: 'error', message: kExpired };
    const fetched = await deps.fetchLink(link.url);
    if (fetched.status < 200 || fetched.status > 299) return { kind: 'error', message: downloadFailureText(fetched.status) };
    await deps.writeBase64(path, base64Of(fetched.bytes));
    return { kind: 'saved', path };
  } catch (error) {
    (deps.log ?? ((message, detail) => console.warn(message, detail)))(
      '[employee-files] download failed:',
      error instanceof Error ? error.name : typeof error,
    );
    return { kind: 'error', message: kGeneric };
  }
}
