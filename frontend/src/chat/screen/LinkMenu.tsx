// The context menu of a link in a rendered message: open it, copy its address (or the resolved
// path of a file link), and copy the selected text.
import { useEffect } from 'react';
import { classifyLink, type LinkTarget } from '../../bridge/links';
import { PointMenu, PointMenuItem, PointMenuSeparator } from '../../frame/components/Menu';

export interface LinkMenuState {
  x: number;
  y: number;
  target: LinkTarget;
  selection: string;
}

// The menu for a right click, or null when it was not on a message link.
export function linkMenuFor(event: { target: EventTarget | null; clientX: number; clientY: number }, projectRoot: string | null, selection: string): LinkMenuState | null {
  const anchor = (event.target as Element | null)?.closest?.('a.external-link') as HTMLAnchorElement | null | undefined;
  if (!anchor) return null;
  const href = anchor.dataset.externalUrl ?? anchor.getAttribute('href') ?? '';
  if (href === '') return null;
  return { x: event.clientX, y: event.clientY, target: classifyLink(href, projectRoot), selection };
}

export function LinkMenu(props: {
  menu: LinkMenuState;
  open: (target: LinkTarget) => void;
  copyText: (text: string) => Promise<void>;
  onClose: () => void;
}) {
  const { menu, onClose } = props;
  // Leaving the window closes it too, as a native menu does.
  useEffect(() => {
    window.addEventListener('blur', onClose);
    return () => window.removeEventListener('blur', onClose);
  }, [onClose]);
  const file = menu.target.kind === 'file';
  const address = menu.target.kind === 'file' ? menu.target.path : menu.target.url;
  const copy = (text: string) => {
    props.copyText(text).catch((error: unknown) => {
      console.warn('[ChatLinkContextMenu] Copy failed:', error instanceof Error ? error.name : 'Error');
    });
    onClose();
  };
  return (
    <PointMenu x={menu.x} y={menu.y} onClose={onClose} className="link-menu" label={file ? 'File link' : 'Link'}>
      <PointMenuItem
        onSelect={() => {
          props.open(menu.target);
          onClose();
        }}
      >
        {file ? 'Open file' : 'Open link'}
      </PointMenuItem>
      <PointMenuItem onSelect={() => copy(address)}>{file ? 'Copy path' : 'Copy link address'}</PointMenuItem>
      {menu.selection !== '' ? (
        <>
          <PointMenuSeparator />
          <PointMenuItem onSelect={() => copy(menu.selection)}>Copy</PointMenuItem>
        </>
      ) : null}
    </PointMenu>
  );
}
