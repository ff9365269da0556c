// Menus, pickers and popovers over Radix: Escape, outside pointers, focus return and placement come
// from it; the tooltip is the page's own. The content stays in the screen's tree (no portal), so its styles and tests find it;
// `AnchoredPopover`'s goes to the body's end.
import * as RadixPopover from '@radix-ui/react-popover';
import {
  cloneElement,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type MouseEvent,
  type PointerEvent,
  type ReactElement,
  type ReactNode,
  type RefObject,
} from 'react';
import { createPortal } from 'react-dom';

export function Popover({
  open,
  onOpenChange,
  trigger,
  children,
  side = 'bottom',
  align = 'start',
  initialFocus,
  tooltip,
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
  // The trigger's tooltip, the frame's; none while the popover is open, so it never covers it.
  tooltip?: ReactNode;
}) {
  return (
    <RadixPopover.Root open={open} onOpenChange={onOpenChange}>
      <Tooltip content={open ? null : tooltip}>
        <RadixPopover.Trigger asChild>{trigger}</RadixPopover.Trigger>
      </Tooltip>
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

// A text tooltip on hover and keyboard focus, drawn by the page (a native title is the toolkit's and
// outlives the pointer). It closes on pointer leave, a press, a scroll, a resize, the window's blur and
// Escape; Escape still reaches the dialog or menu around it. The surface goes to the body's end.
// Without content (null, or an empty text) it shows nothing.
const kTooltipDelayMs = 400;
const kTooltipGap = 4;
const kTooltipMargin = 8;

type Handler<E> = ((event: E) => void) | undefined;
function both<E>(own: Handler<E>, ours: (event: E) => void) {
  return (event: E) => {
    own?.(event);
    ours(event);
  };
}

export function Tooltip({ content, children }: { content: ReactNode; children: ReactElement }) {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const surface = useRef<HTMLDivElement | null>(null);
  const id = useId();
  const empty = content === null || content === undefined || content === false || content === '';
  const cancel = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const hide = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setAnchor(null);
    setPlace(null);
  }, []);
  useEffect(() => hide, [hide]);
  useEffect(() => {
    if (empty) hide();
  }, [empty, hide]);
  useEffect(() => {
    if (anchor === null) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') hide();
    };
    // A scroll of what holds the trigger moves it away from the tooltip.
    const onScroll = (event: Event) => {
      if (event.target instanceof Node && event.target.contains(anchor)) hide();
    };
    window.addEventListener('resize', hide);
    window.addEventListener('blur', hide);
    window.addEventListener('scroll', onScroll, true);
    document.addEventListener('pointerdown', hide, true);
    document.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('resize', hide);
      window.removeEventListener('blur', hide);
      window.removeEventListener('scroll', onScroll, true);
      document.removeEventListener('pointerdown', hide, true);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [anchor, hide]);
  // Below the trigger, above it when there is no room, kept inside the window.
  useLayoutEffect(() => {
    if (anchor === null || surface.current === null) return;
    if (!anchor.isConnected) {
      hide();
      return;
    }
    const at = anchor.getBoundingClientRect();
    const own = surface.current.getBoundingClientRect();
    const below = at.bottom + kTooltipGap;
    const top = below + own.height + kTooltipMargin <= window.innerHeight ? below : Math.max(kTooltipMargin, at.top - kTooltipGap - own.height);
    const centred = at.left + at.width / 2 - own.width / 2;
    const left = Math.min(Math.max(kTooltipMargin, centred), Math.max(kTooltipMargin, window.innerWidth - kTooltipMargin - own.width));
    setPlace({ left, top });
  }, [anchor, content, hide]);

  const props = children.props as {
    onPointerEnter?: Handler<PointerEvent<HTMLElement>>;
    onPointerLeave?: Handler<PointerEvent<HTMLElement>>;
    onFocus?: Handler<FocusEvent<HTMLElement>>;
    onBlur?: Handler<FocusEvent<HTMLElement>>;
    onClick?: Handler<MouseEvent<HTMLElement>>;
  };
  const trigger = cloneElement(children, {
    onPointerEnter: both(props.onPointerEnter, (event: PointerEvent<HTMLElement>) => {
      if (event.pointerType === 'touch' || empty) return;
      const target = event.currentTarget;
      cancel();
      timer.current = setTimeout(() => {
        timer.current = null;
        setAnchor(target);
      }, kTooltipDelayMs);
    }),
    onPointerLeave: both(props.onPointerLeave, hide),
    onFocus: both(props.onFocus, (event: FocusEvent<HTMLElement>) => {
      // The keyboard's focus only: a press, or a screen placing the focus, shows nothing.
      if (!empty && event.currentTarget.matches(':focus-visible')) setAnchor(event.currentTarget);
    }),
    onBlur: both(props.onBlur, hide),
    onClick: both(props.onClick, hide),
    'aria-describedby': anchor !== null && !empty ? id : undefined,
  } as Record<string, unknown>);
  return (
    <>
      {trigger}
      {anchor !== null && !empty
        ? createPortal(
            <div
              ref={surface}
              id={id}
              role="tooltip"
              // Read as the trigger's description (aria-describedby), not as content of its own
              // outside the page's landmarks.
              aria-hidden="true"
              className="ui-tooltip"
              style={{ position: 'fixed', left: place?.left ?? 0, top: place?.top ?? 0, visibility: place === null ? 'hidden' : 'visible' }}
            >
              {content}
            </div>,
            document.body,
          )
        : null}
    </>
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
