// Links inside the page never navigate the web view away from the app: web addresses open in
// the user's browser, and chat links to files open in the editor.

export type LinkTarget = { kind: 'file'; path: string } | { kind: 'external'; url: string };

const kWebScheme = /^https?:/i;

export function isWebUrl(target: string): boolean {
  return kWebScheme.test(target.trim());
}

function joinPath(folder: string, relative: string): string {
  const parts = folder.replace(/\/+$/, '').split('/');
  for (const part of relative.split('/')) {
    if (part === '.' || part === '') continue;
    if (part === '..') {
      if (parts.length > 1) parts.pop();
    } else {
      parts.push(part);
    }
  }
  return parts.join('/') || '/';
}

// For the links that message views render: file links are resolved against the view's folder.
export function classifyLink(target: string, workingFolder: string | null): LinkTarget {
  const isFile =
    !target.startsWith('//') &&
    (target.startsWith('/') || target.startsWith('./') || target.startsWith('../') || target.startsWith('~'));
  if (!isFile) return { kind: 'external', url: target };
  if (target.startsWith('/') || target.startsWith('~') || workingFolder === null) return { kind: 'file', path: target };
  return { kind: 'file', path: joinPath(workingFolder, target) };
}

// One listener on the whole document, in the bubbling phase, so any handler nearer the anchor
// that consumed the click (preventDefault) keeps it.
export function installLinkHandler(root: Document, openExternal: (url: string) => unknown): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented) return;
    const start = event.target as Element | null;
    const anchor = start?.closest?.('a[href]') as HTMLAnchorElement | null | undefined;
    if (!anchor) return;
    const target = anchor.getAttribute('data-external-url') ?? anchor.getAttribute('href') ?? '';
    if (!isWebUrl(target)) return;
    event.preventDefault();
    void openExternal(target);
  };
  root.addEventListener('click', onClick);
  return () => root.removeEventListener('click', onClick);
}
