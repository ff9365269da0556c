// Menus, pickers and popovers over Radix: Escape, outside pointers, focus return and placement come
// from it. The content stays in the screen's tree (no portal), so its styles and tests find it;
// `AnchoredPopover`'s goes to the body's end.
import * as RadixPopover from '@radix-ui/react-popover';
import * as RadixTooltip from '@radix-ui/react-tooltip';
import { useMemo, type ReactElement, type ReactNode, type RefObject } from 'react';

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

// A popover a screen opens beside an element of its own (a button that toggles it itself, or a
// mark it placed): Escape and a press outside both close it; a press on the element is left to the
// element. The surface goes to the end of the body, so no pane's overflow cuts it.
export function AnchoredPopover({
  anchor,
  onClose,
  children,
  side = 'top',
  align = 'start',
  sideOffset = 6,
  onOutsidePress,
  closeOnFocusOutside = true,
}: {
  anchor: HTMLElement | null;
  onClose: () => void;
  // One element: it becomes the popover's surface and keeps its own role.
  children: ReactElement;
  side?: 'top' | 'bottom' | 'left' | 'right';
  align?: 'start' | 'center' | 'end';
  sideOffset?: number;
  // Sees a press outside before it closes the popover; `preventDefault` keeps it open.
  onOutsidePress?: (event: { preventDefault: () => void }) => void;
  // Whether the focus leaving the surface (Tab past its end) closes it as a press outside does.
  closeOnFocusOutside?: boolean;
}) {
  const virtual = useMemo(() => ({ current: anchor ?? document.body }), [anchor]);
  const onAnchor = (event: { target: EventTarget | null; preventDefault: () => void }) => {
    if (anchor !== null && event.target instanceof Node && anchor.contains(event.target)) event.preventDefault();
  };
  const onPointerOutside = (event: { target: EventTarget | null; preventDefault: () => void }) => {
    onAnchor(event);
    onOutsidePress?.(event);
  };
  return (
    <RadixPopover.Root open onOpenChange={(open) => !open && onClose()}>
      <RadixPopover.Anchor virtualRef={virtual} />
      <RadixPopover.Portal>
        <RadixPopover.Content
          asChild
          side={side}
          align={align}
          sideOffset={sideOffset}
          collisionPadding={8}
          // The screen's own fields take the focus where they ask for it.
          onOpenAutoFocus={(event) => event.preventDefault()}
          onPointerDownOutside={onPointerOutside}
          onFocusOutside={closeOnFocusOutside ? onAnchor : (event) => event.preventDefault()}
        >
          {children}
        </RadixPopover.Content>
      </RadixPopover.Portal>
    </RadixPopover.Root>
  );
}
