// The page's buttons: one look per role, and an icon-only button that always has a name.
import type { ButtonHTMLAttributes, ReactNode } from 'react';
import { Icon, type IconName } from '../icons';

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

// Without text the label is the button's name and its tooltip.
export function IconButton({ label, icon, className, type = 'button', title, ...rest }: NativeButton & { label: string; icon: IconName }) {
  return (
    <button type={type} className={['icon-button', className].filter(Boolean).join(' ')} aria-label={label} title={title ?? label} {...rest}>
      <Icon name={icon} />
    </button>
  );
}

export function Badge({ tone = 'neutral', children, className }: { tone?: 'neutral' | 'accent' | 'warning' | 'danger' | 'success'; children: ReactNode; className?: string }) {
  return <span className={['ui-badge', `ui-badge-${tone}`, className].filter(Boolean).join(' ')}>{children}</span>;
}
