// The page's buttons: one look per role, and an icon-only button that always has a name.
import type { ButtonHTMLAttributes, ReactNode } from 'react';
import { Icon, type IconName } from '../icons';
import { Tooltip } from './Popover';

export type ButtonVariant = 'primary' | 'secondary' | 'quiet' | 'danger';

type NativeButton = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type'> & { type?: 'button' | 'submit' };

export function buttonClass(variant: ButtonVariant = 'secondary', extra?: string): string {
  return ['btn', `btn-${variant}`, extra].filter(Boolean).join(' ');
}

export function Button({ variant = 'secondary', icon, className, children, type = 'button', ...rest }: NativeButton & { variant?: ButtonVariant; icon?: IconName }) {
  return (
    <button type={type} className={buttonClass(variant, className)} {...rest}>
      {icon !== undefined ? <Icon name={icon} /> : null}
      {children}
    </button>
  );
}

// Without text the label is the button's name and its tooltip (the frame's, never the native title,
// which the page cannot close). A disabled button takes no pointer, so its tooltip hangs on a slot
// around it.
export function IconButton({ label, icon, className, type = 'button', title, disabled, ...rest }: NativeButton & { label: string; icon: IconName }) {
  const button = (
    <button type={type} className={['icon-button', className].filter(Boolean).join(' ')} aria-label={label} disabled={disabled} {...rest}>
      <Icon name={icon} />
    </button>
  );
  const tip = title ?? label;
  if (disabled === true) {
    return (
      <Tooltip content={tip}>
        <span className="icon-button-slot">{button}</span>
      </Tooltip>
    );
  }
  return <Tooltip content={tip}>{button}</Tooltip>;
}

export function Badge({ tone = 'neutral', children, className }: { tone?: 'neutral' | 'accent' | 'warning' | 'danger' | 'success'; children: ReactNode; className?: string }) {
  return <span className={['ui-badge', `ui-badge-${tone}`, className].filter(Boolean).join(' ')}>{children}</span>;
}
