import { useEffect, useRef } from 'react';

export type ContextMenuItem = 'separator' | { label: string; shortcut?: string; disabled?: boolean; run: () => void };

// A menu at the pointer; any press outside it, Escape or a choice closes it.
export function ContextMenu({
  x,
  y,
  items,
  onClose,
  onChoose,
}: {
  x: number;
  y: number;
  items: ContextMenuItem[];
  onClose: () => void;
  onChoose?: () => void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      if (!menu.current?.contains(event.target as Node)) onClose();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('mousedown', onPress, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('mousedown', onPress, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [onClose]);
  return (
    <div className="context-menu" role="menu" ref={menu} style={{ left: x, top: y }}>
      {items.map((item, index) =>
        item === 'separator' ? (
          <div key={`separator-${index}`} className="context-menu-separator" role="separator" />
        ) : (
          <button
            key={item.label}
            type="button"
            role="menuitem"
            className="context-menu-item"
            disabled={item.disabled}
            onClick={() => {
              onClose();
              onChoose?.();
              item.run();
            }}
          >
            <span>{item.label}</span>
            {item.shortcut ? <kbd>{item.shortcut}</kbd> : null}
          </button>
        ),
      )}
    </div>
  );
}
