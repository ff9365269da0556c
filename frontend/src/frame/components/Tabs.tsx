// A tab set over Radix tabs: arrows (with wrap-around), Home and End move between the tabs and show
// the tab reached, Tab goes on into the shown panel, and each panel is named by its tab. The screen
// keeps its own classes and test ids on the list, the tabs and the panels.
import * as RadixTabs from '@radix-ui/react-tabs';
import type { ReactNode } from 'react';
import { Tooltip } from './Popover';

export interface TabEntry {
  value: string;
  label: ReactNode;
  testId?: string;
  className?: string;
  disabled?: boolean;
  // The tab's accessible name where its text alone would not say it.
  ariaLabel?: string;
  // Shown in the frame's tooltip (a native title is the toolkit's and outlives the pointer).
  tooltip?: string;
  // Marks the screen's stylesheet reads (`data-empty`).
  data?: Record<`data-${string}`, string | undefined>;
}

export function Tabs({
  value,
  onValueChange,
  label,
  tabs,
  className,
  listClassName,
  testId,
  orientation = 'horizontal',
  panels = true,
  children,
}: {
  value: string;
  onValueChange: (value: string) => void;
  label: string;
  tabs: readonly TabEntry[];
  className?: string;
  listClassName?: string;
  testId?: string;
  orientation?: 'horizontal' | 'vertical';
  // False where what a tab shows lies outside the set (the workspace's panes): no tab then names a
  // panel it does not have.
  panels?: boolean;
  // The panels (`TabPanel`), in any place inside the set.
  children?: ReactNode;
}) {
  return (
    <RadixTabs.Root value={value} onValueChange={onValueChange} activationMode="automatic" orientation={orientation} className={className}>
      {/* Tab lands on the shown tab itself rather than on the list handing the focus on. */}
      <RadixTabs.List className={listClassName} aria-label={label} data-testid={testId} loop tabIndex={-1}>
        {tabs.map((tab) => (
          <Tooltip key={tab.value} content={tab.tooltip}>
            <RadixTabs.Trigger
              value={tab.value}
              disabled={tab.disabled === true}
              className={tab.className}
              data-testid={tab.testId}
              aria-label={tab.ariaLabel}
              tabIndex={tab.value === value ? 0 : -1}
              {...tab.data}
              {...(panels ? {} : { 'aria-controls': undefined })}
              // The library chooses on a pointer press; a click without one (assistive technology's) chooses too.
              onClick={() => onValueChange(tab.value)}
            >
              {tab.label}
            </RadixTabs.Trigger>
          </Tooltip>
        ))}
      </RadixTabs.List>
      {children}
    </RadixTabs.Root>
  );
}

// The panel of one tab; only the shown tab's panel is mounted.
export function TabPanel({ value, className, testId, children }: { value: string; className?: string; testId?: string; children: ReactNode }) {
  return (
    <RadixTabs.Content value={value} className={className} data-testid={testId}>
      {children}
    </RadixTabs.Content>
  );
}
