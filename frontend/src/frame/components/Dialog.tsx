// Modal dialogs over Radix: the focus is trapped inside and given back to where it was, Escape and
// the backdrop close it, the page behind is inert and hidden from assistive technology, and the title
// names it. A screen mounts one while it should show and unmounts it to close it. Confirmations use
// AlertDialog, whose backdrop does not dismiss unless the screen asks.
// In the window a dialog goes to the layer at the end of the body (`#dialog-layer`), so a pane's
// containment cannot bound its backdrop and it covers the whole window; where there is no layer (a
// screen rendered on its own) it stays in place.
import * as RadixAlert from '@radix-ui/react-alert-dialog';
import * as RadixDialog from '@radix-ui/react-dialog';
import { useEffect, useLayoutEffect, useRef, useState, type HTMLAttributes, type KeyboardEvent, type MouseEvent, type ReactNode, type RefObject } from 'react';

export interface DialogProps {
  // The dialog's name, and its heading unless `heading` is false (the screen then draws its own).
  title: string;
  heading?: 'h2' | 'h3' | false;
  onClose: () => void;
  // False while something runs that must not be abandoned: Escape and the backdrop do nothing.
  dismissible?: boolean;
  // Whether a click on the backdrop closes it too (a plain dialog's does, a confirmation's not).
  backdropCloses?: boolean;
  // Where the focus starts; otherwise the first control, or the dialog itself.
  initialFocus?: RefObject<HTMLElement | null>;
  // Where the focus goes back on closing, where the opener lost it before the dialog showed (a
  // button disabled while the dialog's content loads); otherwise the element focused at opening.
  returnFocus?: RefObject<HTMLElement | null>;
  className?: string;
  overlayClassName?: string;
  overlayTestId?: string;
  testId?: string;
  children: ReactNode;
}

const kTabbable = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(kTabbable)].filter(
    (element) => !(element as HTMLButtonElement).disabled && element.tabIndex >= 0 && element.closest('[hidden], [inert]') === null,
  );
}

// Tab and Shift+Tab go round the dialog's own controls, and never leave it.
function cycleTab(event: KeyboardEvent<HTMLElement>) {
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
  const controls = tabbables(event.currentTarget);
  event.preventDefault();
  // The library's own trap on the same surface would move the focus a second time.
  event.stopPropagation();
  if (controls.length === 0) return;
  const at = controls.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : (at + 1) % controls.length;
  controls[next]!.focus();
}

function useModal({ onClose, dismissible = true, initialFocus, returnFocus }: DialogProps) {
  // Taken before the dialog's first render moves the focus, so closing can give it back.
  const [opener] = useState(() => (typeof document === 'undefined' ? null : (document.activeElement as HTMLElement | null)));
  const content = useRef<HTMLDivElement>(null);
  // A press that began inside the dialog and ended on the backdrop is not a click on the backdrop,
  // and a press on the backdrop that already closed it is not a second close.
  const pressedInside = useRef(false);
  const closedByPress = useRef(false);
  const back = useRef(returnFocus);
  back.current = returnFocus;
  useEffect(
    () => () => {
      const target = back.current?.current ?? opener;
      if (target?.isConnected) target.focus();
    },
    [opener],
  );
  const close = () => {
    if (dismissible) onClose();
  };
  return {
    content,
    rootProps: { open: true, onOpenChange: (open: boolean) => !open && close() },
    overlayProps: {
      onMouseDown: (event: MouseEvent) => {
        pressedInside.current = event.target !== event.currentTarget;
        closedByPress.current = !pressedInside.current;
        if (closedByPress.current) close();
      },
      onClick: (event: MouseEvent) => {
        const skip = pressedInside.current || closedByPress.current;
        pressedInside.current = false;
        closedByPress.current = false;
        if (event.target === event.currentTarget && !skip) close();
      },
    },
    contentHandlers: {
      onOpenAutoFocus: (event: Event) => {
        event.preventDefault();
        const surface = content.current;
        if (surface === null) return;
        (initialFocus?.current ?? tabbables(surface)[0] ?? surface).focus();
      },
      onCloseAutoFocus: (event: Event) => event.preventDefault(),
      // The backdrop's own handlers decide, so a press begun inside and let go outside keeps it open.
      onPointerDownOutside: (event: Event) => event.preventDefault(),
      onInteractOutside: (event: Event) => event.preventDefault(),
      // The press goes no further: a panel or a running turn behind the dialog keeps its own Escape.
      onEscapeKeyDown: (event: globalThis.KeyboardEvent) => {
        event.stopPropagation();
        if (!dismissible) event.preventDefault();
      },
    },
  };
}

export const kDialogLayerId = 'dialog-layer';

// Everything beside the dialog's branch, from the layer up to the body, is inert while it shows, so
// neither a press nor Tab reaches the shell behind; a dialog over a dialog makes the first inert too.
// Each element counts the dialogs holding it, so the shell stays inert while any of them shows,
// whichever closes first; an element made inert by someone else is left as it is.
const inertHolds = new Map<HTMLElement, number>();

function useInertBeside(start: HTMLElement | null) {
  useLayoutEffect(() => {
    if (start === null || !start.isConnected) return;
    const made: HTMLElement[] = [];
    for (let node: HTMLElement = start; node.parentElement !== null && node !== document.body; node = node.parentElement) {
      for (const sibling of node.parentElement.children) {
        if (sibling === node || !(sibling instanceof HTMLElement) || sibling.tagName === 'SCRIPT') continue;
        const holds = inertHolds.get(sibling) ?? 0;
        if (holds === 0 && sibling.inert) continue;
        inertHolds.set(sibling, holds + 1);
        sibling.inert = true;
        made.push(sibling);
      }
    }
    return () => {
      for (const element of made) {
        const holds = (inertHolds.get(element) ?? 1) - 1;
        if (holds > 0) {
          inertHolds.set(element, holds);
        } else {
          inertHolds.delete(element);
          element.inert = false;
        }
      }
    };
  }, [start]);
}

// The title's element; Radix gives it the id that names the dialog.
function Heading({ as, ...rest }: HTMLAttributes<HTMLHeadingElement> & { as: 'h2' | 'h3' }) {
  return as === 'h3' ? <h3 {...rest} /> : <h2 {...rest} />;
}

// The two libraries' parts take the same props as they are used here.
interface ModalParts {
  Root: typeof RadixDialog.Root;
  Portal: typeof RadixDialog.Portal;
  Overlay: typeof RadixDialog.Overlay;
  Content: typeof RadixDialog.Content;
  Title: typeof RadixDialog.Title;
}
const kDialogParts: ModalParts = RadixDialog;
const kAlertParts: ModalParts = { Root: RadixAlert.Root, Portal: RadixAlert.Portal, Overlay: RadixAlert.Overlay, Content: RadixAlert.Content, Title: RadixAlert.Title };

function Modal({ parts, backdropClosesByDefault, ...props }: DialogProps & { parts: ModalParts; backdropClosesByDefault: boolean }) {
  const { title, heading = 'h2', className = 'modal', overlayClassName = 'modal-layer', overlayTestId, testId, children } = props;
  const backdropCloses = props.backdropCloses ?? backdropClosesByDefault;
  const modal = useModal(props);
  const { Root, Portal, Overlay, Content, Title } = parts;
  const [layer] = useState(() => (typeof document === 'undefined' ? null : document.getElementById(kDialogLayerId)));
  // The portal mounts a render later, so the branch is known from its element's ref.
  const [overlay, setOverlay] = useState<HTMLDivElement | null>(null);
  useInertBeside(layer !== null ? overlay : null);
  const surface = (
      <Overlay ref={setOverlay} className={overlayClassName} data-testid={overlayTestId} {...(backdropCloses ? modal.overlayProps : {})}>
        <Content
          ref={modal.content}
          className={className}
          aria-label={title}
          aria-describedby={undefined}
          data-testid={testId}
          {...modal.contentHandlers}
        >
          <div className="ui-dialog-keys" onKeyDown={cycleTab}>
            {heading !== false ? (
              <Title asChild>
                <Heading as={heading}>
                  {title}
                </Heading>
              </Title>
            ) : null}
            {children}
          </div>
        </Content>
      </Overlay>
  );
  return (
    <Root {...modal.rootProps}>
      {layer !== null ? <Portal container={layer}>{surface}</Portal> : surface}
    </Root>
  );
}

export function Dialog(props: DialogProps) {
  return <Modal {...props} parts={kDialogParts} backdropClosesByDefault />;
}

// A question with a cancel and a confirm: the role says so, and the backdrop cancels it only when
// the screen asks (`backdropCloses`).
export function AlertDialog(props: DialogProps) {
  return <Modal {...props} parts={kAlertParts} backdropClosesByDefault={false} />;
}
