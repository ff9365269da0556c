// The sidebar's "New" button and its menu: a chat, then one group per area that starts threads.
// While a group's launch runs the button is disabled and shows what the launch is doing.
// The menu is the page's dropdown: Escape and an outside press close it, arrows move through its
// entries, the focus goes back to "New"; a group's entries are `MenuItem`s under a `MenuLabel`.
import { useState, type ComponentType, type ReactNode } from 'react';
import { Menu, MenuItem } from '../frame/components/Menu';

export interface NewMenuControls {
  close: () => void;
  reopen: () => void;
  // The text the button shows while a launch runs; null when it is over.
  setLaunching: (text: string | null) => void;
}

export interface NewMenuGroup {
  id: string;
  Entries: ComponentType<{ menu: NewMenuControls }>;
}

export function NewMenu({
  createChatThread,
  groups,
  onOpen,
  below,
}: {
  createChatThread?: (() => void) | undefined;
  groups: readonly NewMenuGroup[];
  onOpen?: (() => void) | undefined;
  below?: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const [launching, setLaunching] = useState<string | null>(null);
  const controls: NewMenuControls = {
    close: () => setOpen(false),
    // A task later: the closing menu gives the focus back to "New" first, which would close it again.
    reopen: () => void setTimeout(() => setOpen(true), 0),
    setLaunching,
  };
  const change = (next: boolean) => {
    if (next && !open) onOpen?.();
    setOpen(next);
  };
  return (
    <div className="new-menu">
      <Menu
        open={open}
        onOpenChange={change}
        className="new-menu-entries"
        testId="new-menu"
        label="New"
        trigger={
          <button
            type="button"
            className="new-menu-button"
            data-testid="new-menu-button"
            disabled={launching !== null}
            // A click with no press before it (an assistive technology's, a script's) opens it too.
            onClick={(event) => {
              if (event.detail === 0 && !open) change(true);
            }}
          >
            {launching ?? 'New'}
          </button>
        }
      >
        {createChatThread ? (
          <MenuItem testId="new-chat" onSelect={createChatThread}>
            Chat
          </MenuItem>
        ) : null}
        {groups.map(({ id, Entries }) => (
          <Entries key={id} menu={controls} />
        ))}
      </Menu>
      {below}
    </div>
  );
}
