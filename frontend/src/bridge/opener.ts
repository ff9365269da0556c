// Handing URLs and files to the user's applications. The shell opens only what its opener scopes
// admit (web, mail and phone links); anything else is refused with its message, which these
// functions pass on unchanged.
import { message } from './dialog';
import { invoke, isDesktop, needsDesktopError } from './invoke';

// `withApp` names an application: its desktop id ("firefox"), its program or its name. Without
// it the desktop's default handler opens the URL.
export async function openUrl(url: string, withApp?: string): Promise<void> {
  if (!isDesktop()) {
    window.open(url, '_blank', 'noopener,noreferrer');
    return;
  }
  await invoke('plugin:opener|open_url', withApp === undefined ? { url } : { url, with: withApp });
}

// Shows the file (or each of the files) selected in the file manager.
export async function revealItemInDir(path: string | string[]): Promise<void> {
  if (!isDesktop()) throw needsDesktopError('Showing a file in its folder');
  await invoke('plugin:opener|reveal_item_in_dir', { paths: typeof path === 'string' ? [path] : path });
}

// A link the user pressed: a refusal or a failure to hand it on is logged and told in a message
// dialog, so the press never just does nothing.
export async function openExternal(url: string): Promise<void> {
  try {
    await openUrl(url);
  } catch (error) {
    console.error(`Failed to open ${url}:`, error);
    const reason = error instanceof Error ? error.message : String(error);
    await message(`${url} could not be opened: ${reason}`, { title: 'Link not opened', kind: 'error' }).catch(() => undefined);
  }
}
