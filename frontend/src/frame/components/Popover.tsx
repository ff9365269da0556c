// Menus, pickers and popovers over Radix: Escape, outside pointers, focus return and placement come
// from it. The content stays in the screen's tree (no portal), so its styles and tests find it.
import * as RadixPopover from '@radix-ui/react-popover';
import * as RadixTooltip from '@radix-ui/react-tooltip';
import type { ReactElement, ReactNode, RefObject } from 'react';

export function Popover({
  open,
  onOpenChange,
  trigger,
  children,
  side = 'bottom',
  align = 'start',
  initialFocus,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  // The button that toggles it; Radix adds the toggle, so it takes no click handler of its own.
  trigger: ReactElement;
  // One element: it becomes the popover's surface and keeps its own role.
  children: ReactElement;
  side?: 'top' | 'bottom' | 'left' | 'right';
  align?: 'start' | 'center' | 'end';
  // Where the focus goes once the content is there; otherwise the screen places it.
  initialFocus?: RefObject<HTMLElement | null>;
}) {
  return (
    <RadixPopover.Root open={open} onOpenChange={onOpenChange}>
      <RadixPopover.Trigger asChild>{trigger}</RadixPopover.Trigger>
      <RadixPopover.Content
        asChild
        side={side}
        align={align}
        sideOffset={4}
        collisionPadding={8}
        // The screens put the focus where they want it (a search field, the first entry).
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          initialFocus?.current?.focus();
        }}
      >
        {children}
      </RadixPopover.Content>
    </RadixPopover.Root>
  );
}

// A text tooltip on hover and keyboard focus.
export function Tooltip({ content, children }: { content: ReactNode; children: ReactElement }) {
  return (
    <RadixTooltip.Provider delayDuration={400}>
      <RadixTooltip.Root>
        <RadixTooltip.Trigger asChild>{children}</RadixTooltip.Trigger>
        <RadixTooltip.Portal>
          <RadixTooltip.Content className="ui-tooltip" sideOffset={4} collisionPadding={8}>
            {content}
          </RadixTooltip.Content>
        </RadixTooltip.Portal>
      </RadixTooltip.Root>
    </RadixTooltip.Provider>
  );
}
