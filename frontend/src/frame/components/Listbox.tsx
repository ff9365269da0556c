// A list of options chosen from the keyboard as well as by a click. The focus stays on one element
// (a search field or the list itself) and the active option is named by `aria-activedescendant`:
// ArrowUp/Down move it, Home/End go to the ends, Enter chooses it; a disabled option is skipped and
// chosen by nothing. One state may drive several lists (a field over "Models" and "External agents"),
// and a list may hold named groups of options (`ListboxGroup`).
import { createContext, useContext, useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';

export interface ListboxEntry {
  value: string;
  disabled?: boolean;
}

export interface ListboxOptions {
  // Every option of every list this state drives, in the order the arrows walk them.
  entries: readonly ListboxEntry[];
  onChoose: (value: string) => void;
  // Enter with no active option chooses the first enabled one (a search field's "take the match").
  enterChoosesFirst?: boolean;
  // Keys the owner keeps for itself (a composer's Tab, a field's Escape): return true when handled.
  onOtherKey?: (event: KeyboardEvent<HTMLElement>) => boolean;
  // The arrows go round from the last option to the first and back.
  wrap?: boolean;
  // Until the arrows move it, the first enabled option is the active one (a highlight that starts on
  // the first match, taken by Enter).
  activeFirst?: boolean;
  // Moving the pointer over an option makes it the active one.
  hoverActivates?: boolean;
  // Fixed ids where other code names the list and its options; otherwise they are made up.
  ids?: { list: string; option: (value: string) => string };
}

export interface ListboxState {
  active: string | null;
  setActive: (value: string | null) => void;
  optionId: (value: string) => string;
  listId: string;
  isDisabled: (value: string) => boolean;
  hoverActivates: boolean;
  choose: (value: string) => void;
  onKeyDown: (event: KeyboardEvent<HTMLElement>) => void;
  // For the element that keeps the focus while the list shows.
  controllerProps: {
    'aria-controls': string;
    'aria-activedescendant': string | undefined;
    onKeyDown: (event: KeyboardEvent<HTMLElement>) => void;
  };
}

function step(entries: readonly ListboxEntry[], from: number, by: 1 | -1, wrap = false): number {
  for (let at = from + by; at >= 0 && at < entries.length; at += by) {
    if (entries[at]!.disabled !== true) return at;
  }
  // Round the end once: from past the other end, so the option it started from is reached last.
  if (wrap && from >= 0 && from < entries.length) return step(entries, by === 1 ? -1 : entries.length, by);
  return -1;
}

export function useListbox({
  entries,
  onChoose,
  enterChoosesFirst = false,
  onOtherKey,
  wrap = false,
  activeFirst = false,
  hoverActivates = false,
  ids,
}: ListboxOptions): ListboxState {
  const base = useId();
  const [active, setActive] = useState<string | null>(null);
  const found = active === null ? -1 : entries.findIndex((entry) => entry.value === active);
  // An option that went away (the query changed) or turned disabled is no longer active.
  const kept = found >= 0 && entries[found]!.disabled !== true;
  const index = kept ? found : activeFirst ? step(entries, -1, 1) : -1;
  const current = index >= 0 ? entries[index]!.value : null;
  const optionId = ids?.option ?? ((value: string) => `${base}-option-${entries.findIndex((entry) => entry.value === value)}`);
  const isDisabled = (value: string) => entries.find((entry) => entry.value === value)?.disabled === true;
  const choose = (value: string) => {
    if (entries.some((entry) => entry.value === value && entry.disabled !== true)) onChoose(value);
  };

  const move = (to: number) => {
    if (to < 0) return;
    const value = entries[to]!.value;
    setActive(value);
    document.getElementById(optionId(value))?.scrollIntoView?.({ block: 'nearest' });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const at = current === null ? -1 : index;
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        move(at < 0 ? step(entries, -1, 1) : step(entries, at, 1, wrap));
        return;
      case 'ArrowUp':
        event.preventDefault();
        move(at < 0 ? step(entries, entries.length, -1) : step(entries, at, -1, wrap));
        return;
      case 'Home':
        event.preventDefault();
        move(step(entries, -1, 1));
        return;
      case 'End':
        event.preventDefault();
        move(step(entries, entries.length, -1));
        return;
      case 'Enter': {
        const chosen = current ?? (enterChoosesFirst ? (entries[step(entries, -1, 1)]?.value ?? null) : null);
        if (chosen === null) {
          if (onOtherKey?.(event) === true) return;
          // Nothing to choose: the key does nothing rather than submit a form around the field.
          event.preventDefault();
          return;
        }
        event.preventDefault();
        choose(chosen);
        return;
      }
      default:
        onOtherKey?.(event);
    }
  };

  return {
    active: current,
    setActive,
    optionId,
    listId: ids?.list ?? `${base}-list`,
    isDisabled,
    hoverActivates,
    choose,
    onKeyDown,
    controllerProps: {
      'aria-controls': ids?.list ?? `${base}-list`,
      'aria-activedescendant': current === null ? undefined : optionId(current),
      onKeyDown,
    },
  };
}

const ListboxContext = createContext<ListboxState | null>(null);

export function Listbox({
  state,
  label,
  className,
  testId,
  focusable = false,
  secondary = false,
  autoFocus = false,
  children,
}: {
  state: ListboxState;
  label: string;
  className?: string;
  testId?: string;
  // The list takes the focus itself (no field drives it): Tab reaches it, and the keys act on it.
  focusable?: boolean;
  // A second list driven by the same state; it carries no id of its own.
  secondary?: boolean;
  // A focusable list that takes the focus as it shows (opened from a button).
  autoFocus?: boolean;
  children: ReactNode;
}) {
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    if (focusable && autoFocus) list.current?.focus();
  }, [focusable, autoFocus]);
  const own = focusable
    ? {
        tabIndex: 0,
        'aria-activedescendant': state.controllerProps['aria-activedescendant'],
        onKeyDown: state.onKeyDown,
      }
    : {};
  return (
    <ListboxContext.Provider value={state}>
      <ul ref={list} id={secondary ? undefined : state.listId} role="listbox" aria-label={label} className={className} data-testid={testId} {...own}>
        {children}
      </ul>
    </ListboxContext.Provider>
  );
}

// A named group of a list's options under its visible heading.
export function ListboxGroup({ label, headingClassName, className, children }: { label: string; headingClassName?: string; className?: string; children: ReactNode }) {
  return (
    <li role="presentation" className={className}>
      <div className={headingClassName} aria-hidden="true">
        {label}
      </div>
      <ul role="group" aria-label={label} className="ui-listbox-group">
        {children}
      </ul>
    </li>
  );
}

export function ListboxOption({
  value,
  selected = false,
  className,
  testId,
  title,
  data,
  children,
}: {
  value: string;
  selected?: boolean;
  className?: string;
  testId?: string;
  title?: string;
  // The screen's own data attributes on the option (its hooks for other code and tests).
  data?: Record<`data-${string}`, string>;
  children: ReactNode;
}) {
  const state = useContext(ListboxContext);
  if (state === null) throw new Error('ListboxOption outside a Listbox');
  const disabled = state.isDisabled(value);
  const active = state.active === value;
  return (
    <li
      id={state.optionId(value)}
      role="option"
      // Reached by the arrows from the element holding the focus, never by Tab.
      tabIndex={-1}
      aria-selected={selected}
      aria-disabled={disabled || undefined}
      className={['ui-listbox-option', active ? 'is-active' : '', className].filter(Boolean).join(' ')}
      data-testid={testId}
      title={title}
      {...data}
      // The focus stays where it was, so the field keeps its caret and its keys.
      onMouseDown={(event) => event.preventDefault()}
      onMouseMove={state.hoverActivates && !disabled && !active ? () => state.setActive(value) : undefined}
      onClick={() => state.choose(value)}
    >
      {children}
    </li>
  );
}
