// A button's dropdown menu and a right-press context menu over Radix: Escape, an outside press,
// arrow keys, typeahead and the focus given back to the button come from it. Entries are
// `MenuItem`s, group names `MenuLabel`s, so the menu holds only what a menu may.
import * as RadixContext from '@radix-ui/react-context-menu';
import * as RadixMenu from '@radix-ui/react-dropdown-menu';
import { useRef, type ReactElement, type ReactNode } from 'react';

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

// A menu on a right press (or the context-menu key) over `children`, the area it belongs to.
export function ContextMenu({
  children,
  onOpenChange,
  ...surface
}: MenuSurfaceProps & { children: ReactElement; menu: ReactNode; onOpenChange?: (open: boolean) => void }) {
  return (
    <RadixContext.Root modal={false} {...(onOpenChange ? { onOpenChange } : {})}>
      <RadixContext.Trigger asChild>{children}</RadixContext.Trigger>
      <RadixContext.Content
        className={['ui-menu', surface.className].filter(Boolean).join(' ')}
        data-testid={surface.testId}
        aria-label={surface.label}
        collisionPadding={8}
        loop
      >
        {surface.menu}
      </RadixContext.Content>
    </RadixContext.Root>
  );
}

export function MenuItem({
  onSelect,
  disabled,
  testId,
  title,
  className,
  keepOpen,
  children,
}: {
  onSelect?: () => void;
  disabled?: boolean;
  testId?: string;
  title?: string;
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
