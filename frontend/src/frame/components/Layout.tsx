// Blocks the screens share: cards, empty states, fields, and lists that show no browser markers.
import type { HTMLAttributes, LiHTMLAttributes, ReactNode } from 'react';

export function Card({ title, actions, tone, className, children, ...rest }: HTMLAttributes<HTMLDivElement> & { title?: ReactNode; actions?: ReactNode; tone?: 'warning' | 'danger' }) {
  return (
    <div className={['ui-card', tone ? `ui-card-${tone}` : '', className].filter(Boolean).join(' ')} {...rest}>
      {title !== undefined || actions !== undefined ? (
        <div className="ui-card-head">
          <div className="ui-card-title">{title}</div>
          {actions !== undefined ? <div className="ui-card-actions">{actions}</div> : null}
        </div>
      ) : null}
      {children}
    </div>
  );
}

export function EmptyState({ title, children, className, ...rest }: HTMLAttributes<HTMLDivElement> & { title: ReactNode }) {
  return (
    <div className={['ui-empty', className].filter(Boolean).join(' ')} {...rest}>
      <h2>{title}</h2>
      {children}
    </div>
  );
}

export function Field({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children: ReactNode }) {
  return (
    <label className="ui-field">
      <span className="ui-field-label">{label}</span>
      {children}
      {hint !== undefined ? <span className="ui-field-hint">{hint}</span> : null}
    </label>
  );
}

export function List({ className, children, ...rest }: HTMLAttributes<HTMLUListElement>) {
  return (
    <ul className={['list-plain', className].filter(Boolean).join(' ')} {...rest}>
      {children}
    </ul>
  );
}

// A row: its main control, then actions that show on hover or keyboard focus.
export function ListRow({ selected, actions, className, children, ...rest }: LiHTMLAttributes<HTMLLIElement> & { selected?: boolean; actions?: ReactNode }) {
  return (
    <li className={['list-row', className].filter(Boolean).join(' ')} aria-current={selected ? 'true' : undefined} {...rest}>
      {children}
      {actions !== undefined ? <span className="list-row-actions">{actions}</span> : null}
    </li>
  );
}
