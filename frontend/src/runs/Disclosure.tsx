// A section that opens and closes under its own button: the button says whether it is open and
// names the part it shows, and the closed part is out of the tab order and the accessibility tree.
import { useId, type ReactNode } from 'react';
import { Icon } from '../frame/icons';

export function Disclosure({ label, open, onToggle, children, className }: { label: string; open: boolean; onToggle: (open: boolean) => void; children: ReactNode; className?: string }) {
  const id = useId();
  return (
    <section className={['mission-disclosure', className].filter(Boolean).join(' ')} data-open={open ? 'true' : 'false'}>
      <button type="button" className="mission-disclosure-toggle" aria-expanded={open} aria-controls={id} onClick={() => onToggle(!open)}>
        <Icon name={open ? 'chevronDown' : 'chevronRight'} />
        <span>{label}</span>
      </button>
      <div id={id} className="mission-disclosure-body" hidden={!open}>
        {children}
      </div>
    </section>
  );
}
