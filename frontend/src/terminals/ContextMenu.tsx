import { PointMenu, PointMenuItem, PointMenuSeparator } from '../frame/components/Menu';

export type ContextMenuItem = 'separator' | { label: string; shortcut?: string; disabled?: boolean; run: () => void };

// The terminal's menu at the pointer; a press outside it, Escape or a choice closes it.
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
  return (
    <PointMenu x={x} y={y} onClose={onClose} className="context-menu" label="Terminal">
      {items.map((item, index) =>
        item === 'separator' ? (
          <PointMenuSeparator key={`separator-${index}`} />
        ) : (
          <PointMenuItem
            key={item.label}
            {...(item.disabled === undefined ? {} : { disabled: item.disabled })}
            onSelect={() => {
              onClose();
              onChoose?.();
              item.run();
            }}
          >
            <span>{item.label}</span>
            {item.shortcut ? <kbd>{item.shortcut}</kbd> : null}
          </PointMenuItem>
        ),
      )}
    </PointMenu>
  );
}
