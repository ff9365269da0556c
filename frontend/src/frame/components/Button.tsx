// The page's buttons: one look per role, and an icon-only button that always has a name.
import type { ButtonHTMLAttributes, ReactElement, ReactNode } from 'react';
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

// A button's tooltip, the frame's (never the native title, which the page cannot close). A disabled
// button takes no pointer, so its tooltip hangs on a slot around it.
export function ButtonTooltip({ content, disabled, children }: { content: ReactNode; disabled?: boolean | undefined; children: ReactElement }) {
  if (disabled === true) {
    return (
      <Tooltip content={content}>
        <span className="icon-button-slot">{children}</span>
      </Tooltip>
    );
  }
  return <Tooltip content={content}>{children}</Tooltip>;
}

// Without text the label is the button's name and its tooltip.
export function IconButton({ label, icon, className, type = 'button', title, disabled, ...rest }: NativeButton & { label: string; icon: IconName }) {
  return (
    <ButtonTooltip content={title ?? label} disabled={disabled}>
      <button type={type} className={['icon-button', className].filter(Boolean).join(' ')} aria-label={label} disabled={disabled} {...rest}>
        <Icon name={icon} />
      </button>
    </ButtonTooltip>
  );
}

export function Badge({ tone = 'neutral', children, className }: { tone?: 'neutral' | 'accent' | 'warning' | 'danger' | 'success'; children: ReactNode; className?: string }) {
  return <span className={['ui-badge', `ui-badge-${tone}`, className].filter(Boolean).join(' ')}>{children}</span>;
}
