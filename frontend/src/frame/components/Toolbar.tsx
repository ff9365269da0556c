// A row of actions that keeps its first controls in view and, when the pane is too narrow for the
// rest, folds them into a "More actions" menu instead of wrapping.
import * as RadixMenu from '@radix-ui/react-dropdown-menu';
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Icon } from '../icons';

export interface ToolbarAction {
  key: string;
  label: string;
  onSelect: () => void;
  disabled?: boolean;
  // Disabled in look and name only, so its title still explains why.
  ariaDisabled?: boolean;
  title?: string | undefined;
  testId?: string;
  pressed?: boolean;
}

// Room kept for the menu button once the actions are folded.
const kMenuRoom = 36;

export function Toolbar({ label, primary, actions, className }: { label: string; primary?: ReactNode; actions: readonly ToolbarAction[]; className?: string }) {
  const bar = useRef<HTMLDivElement>(null);
  const [folded, setFolded] = useState(false);
  // The width the unfolded row needed, so it unfolds once that much room is back.
  const needed = useRef(0);

  useLayoutEffect(() => {
    const element = bar.current;
    if (element === null || typeof ResizeObserver !== 'function') return;
    const measure = () => {
      if (!folded && element.scrollWidth > element.clientWidth + 1) {
        needed.current = element.scrollWidth;
        setFolded(true);
      } else if (folded && element.clientWidth >= needed.current + kMenuRoom) {
        setFolded(false);
      }
    };
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    measure();
    return () => observer.disconnect();
  }, [folded, actions.length]);

  return (
    <div ref={bar} className={['ui-toolbar', className].filter(Boolean).join(' ')} role="toolbar" aria-label={label} data-folded={folded ? 'true' : undefined}>
      {primary}
      {folded ? (
        actions.length > 0 ? (
          <RadixMenu.Root modal={false}>
            <RadixMenu.Trigger asChild>
              <button type="button" className="icon-button" aria-label="More actions" title="More actions">
                <Icon name="more" />
              </button>
            </RadixMenu.Trigger>
            <RadixMenu.Portal>
              <RadixMenu.Content className="ui-menu" align="end" sideOffset={4} collisionPadding={8}>
                {actions.map((action) => (
                  <RadixMenu.Item
                    key={action.key}
                    className="ui-menu-item"
                    disabled={action.disabled === true}
                    aria-disabled={action.ariaDisabled}
                    title={action.title}
                    data-testid={action.testId}
                    onSelect={action.onSelect}
                  >
                    {action.label}
                  </RadixMenu.Item>
                ))}
              </RadixMenu.Content>
            </RadixMenu.Portal>
          </RadixMenu.Root>
        ) : null
      ) : (
        actions.map((action) => (
          <button
            key={action.key}
            type="button"
            className="btn btn-quiet"
            disabled={action.disabled}
            aria-disabled={action.ariaDisabled}
            aria-expanded={action.pressed}
            title={action.title}
            data-testid={action.testId}
            onClick={action.onSelect}
          >
            {action.label}
          </button>
        ))
      )}
    </div>
  );
}
