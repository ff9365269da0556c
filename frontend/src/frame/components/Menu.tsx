// A button's dropdown menu and a menu at the pointer over Radix: Escape, an outside press,
// arrow keys, typeahead and the focus given back to the button come from it. Entries are
// `MenuItem`s, group names `MenuLabel`s, so the menu holds only what a menu may.
import * as RadixMenu from '@radix-ui/react-dropdown-menu';
import * as RadixPointMenu from '@radix-ui/react-menu';
import { Icon } from '../icons';
import { useMemo, useRef, type ReactElement, type ReactNode } from 'react';

interface MenuSurfaceProps {
  className?: string;
  testId?: string;
  label?: string;
  children: ReactNode;
}

export function Menu({
  open,
  onOpenChange,
  trigger,
  side = 'bottom',
  align = 'start',
  ...surface
}: MenuSurfaceProps & {
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  // The button that opens it; Radix adds the toggle and the menu's ARIA state.
  trigger: ReactElement;
  side?: 'top' | 'bottom' | 'left' | 'right';
  align?: 'start' | 'center' | 'end';
}) {
  const controlled = open === undefined ? {} : { open };
  const button = useRef<HTMLButtonElement>(null);
  return (
    <RadixMenu.Root modal={false} {...controlled} {...(onOpenChange ? { onOpenChange } : {})}>
      <RadixMenu.Trigger asChild ref={button}>
        {trigger}
      </RadixMenu.Trigger>
      <RadixMenu.Content
        className={['ui-menu', surface.className].filter(Boolean).join(' ')}
        data-testid={surface.testId}
        aria-label={surface.label}
        side={side}
        align={align}
        sideOffset={4}
        collisionPadding={8}
        loop
        // Escape gives the focus back to the button at once, whatever the entry that had it does next.
        onEscapeKeyDown={() => button.current?.focus()}
      >
        {surface.children}
      </RadixMenu.Content>
    </RadixMenu.Root>
  );
}

// A menu at a point of the window (a right press's), over the library's bare menu anchored there:
// Escape, a press outside and a choice close it, arrows move. Its entries are `PointMenuItem`s.
export function PointMenu({ x, y, onClose, ...surface }: MenuSurfaceProps & { x: number; y: number; onClose: () => void }) {
  const anchor = useMemo(() => ({ current: { getBoundingClientRect: () => DOMRect.fromRect({ x, y, width: 0, height: 0 }) } }), [x, y]);
  return (
    <RadixPointMenu.Root open modal={false} onOpenChange={(open) => !open && onClose()}>
      <RadixPointMenu.Anchor virtualRef={anchor} />
      <RadixPointMenu.Content
        className={['ui-menu', surface.className].filter(Boolean).join(' ')}
        data-testid={surface.testId}
        aria-label={surface.label}
        side="bottom"
        align="start"
        collisionPadding={8}
        // The entries take the focus, so arrows and Escape work at once; closing gives it back to
        // where it was (a terminal's input, a message).
        loop
        // The library gives the focus back a tick after the menu is gone; by then a right press may
        // have opened the next menu or a press put the focus elsewhere, and taking it from there
        // would close that menu at once. So it goes back only when nothing holds it.
        onCloseAutoFocus={(event) => {
          if (!focusIsLost()) event.preventDefault();
        }}
      >
        {surface.children}
      </RadixPointMenu.Content>
    </RadixPointMenu.Root>
  );
}

function focusIsLost(): boolean {
  const focused = document.activeElement;
  return focused === null || focused === document.body || !focused.isConnected;
}

export function PointMenuItem({ onSelect, disabled, label, children }: { onSelect: () => void; disabled?: boolean; label?: string; children: ReactNode }) {
  return (
    <RadixPointMenu.Item className="ui-menu-item" disabled={disabled === true} aria-label={label} onSelect={onSelect}>
      {children}
    </RadixPointMenu.Item>
  );
}

export function PointMenuSeparator() {
  return <RadixPointMenu.Separator className="ui-menu-separator" />;
}

export function MenuItem({
  onSelect,
  disabled,
  testId,
  title,
  label,
  className,
  keepOpen,
  children,
}: {
  onSelect?: () => void;
  disabled?: boolean;
  testId?: string;
  title?: string;
  // The entry's accessible name where its text alone would not say what it acts on.
  label?: string;
  className?: string;
  // The entry's own handler decides whether the menu closes.
  keepOpen?: boolean;
  children: ReactNode;
}) {
  return (
    <RadixMenu.Item
      className={['ui-menu-item', className].filter(Boolean).join(' ')}
      disabled={disabled === true}
      data-testid={testId}
      title={title}
      aria-label={label}
      onSelect={(event) => {
        if (keepOpen) event.preventDefault();
        onSelect?.();
      }}
    >
      {children}
    </RadixMenu.Item>
  );
}

export function MenuLabel({ children }: { children: ReactNode }) {
  return <RadixMenu.Label className="ui-menu-label">{children}</RadixMenu.Label>;
}

export function MenuSeparator() {
  return <RadixMenu.Separator className="ui-menu-separator" />;
}

// One choice among several: each entry says whether it is the chosen one, and marks it.
export function MenuRadioGroup({ value, onValueChange, children }: { value: string; onValueChange: (value: string) => void; children: ReactNode }) {
  return (
    <RadixMenu.RadioGroup value={value} onValueChange={onValueChange}>
      {children}
    </RadixMenu.RadioGroup>
  );
}

export function MenuRadioItem({
  value,
  testId,
  disabled,
  reason,
  children,
}: {
  value: string;
  testId?: string;
  disabled?: boolean;
  // Why a disabled entry cannot be chosen, shown under its name rather than only as a tooltip.
  reason?: string;
  children: ReactNode;
}) {
  return (
    <RadixMenu.RadioItem className="ui-menu-item ui-menu-choice" value={value} data-testid={testId} disabled={disabled === true}>
      <span className="ui-menu-mark">
        <RadixMenu.ItemIndicator>
          <Icon name="check" />
        </RadixMenu.ItemIndicator>
      </span>
      {reason !== undefined ? (
        <span className="ui-menu-entry">
          <span className="ui-menu-entry-name">{children}</span>
          <span className="ui-menu-reason">{reason}</span>
        </span>
      ) : (
        children
      )}
    </RadixMenu.RadioItem>
  );
}
