// The sidebar's "New" button and its menu: a chat, then one group per area that starts threads.
// While a group's launch runs the button is disabled and shows what the launch is doing.
import { useState, type ComponentType, type ReactNode } from 'react';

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
  const controls: NewMenuControls = { close: () => setOpen(false), reopen: () => setOpen(true), setLaunching };
  const toggle = () => {
    if (!open) onOpen?.();
    setOpen(!open);
  };
  return (
    <div className="new-menu">
      <button type="button" className="new-menu-button" data-testid="new-menu-button" aria-haspopup="menu" aria-expanded={open} disabled={launching !== null} onClick={toggle}>
        {launching ?? 'New'}
      </button>
      {open ? (
        <div className="new-menu-entries" role="menu" data-testid="new-menu">
          {createChatThread ? (
            <button
              type="button"
              data-testid="new-chat"
              onClick={() => {
                setOpen(false);
                createChatThread();
              }}
            >
              Chat
            </button>
          ) : null}
          {groups.map(({ id, Entries }) => (
            <Entries key={id} menu={controls} />
          ))}
        </div>
      ) : null}
      {below}
    </div>
  );
}
