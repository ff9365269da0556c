// A section that opens and closes under its own button: the button says whether it is open and
// names the part it shows, and the closed part is out of the tab order and the accessibility tree.
import { useId, type ReactNode } from 'react';
import { Icon } from '../icons';

export interface DisclosureProps {
  label: string;
  open: boolean;
  onToggle: (open: boolean) => void;
  children: ReactNode;
  className?: string;
  // A screen's own class prefix for the section, its button (`-toggle`) and its body (`-body`), so its
  // styles and tests keep their hooks beside the frame's `ui-disclosure` ones.
  hook?: string;
}

export function Disclosure({ label, open, onToggle, children, className, hook }: DisclosureProps) {
  const id = useId();
  const named = (part: string, extra?: string) => ['ui-disclosure' + part, hook === undefined ? undefined : hook + part, extra].filter(Boolean).join(' ');
  return (
    <section className={named('', className)} data-open={open ? 'true' : 'false'}>
      <button type="button" className={named('-toggle')} aria-expanded={open} aria-controls={id} onClick={() => onToggle(!open)}>
        <Icon name={open ? 'chevronDown' : 'chevronRight'} />
        <span>{label}</span>
      </button>
      <div id={id} className={named('-body')} hidden={!open}>
        {children}
      </div>
    </section>
  );
}
