// The sidebar's "New" menu: the terminal entries, a coding agent's command line or a plain shell,
// each opening a terminal thread.
import { useState } from 'react';
import type { TerminalCliKind } from '../terminals/types';

export interface NewTerminalOptions {
  title?: string;
  cliKind?: TerminalCliKind;
}

interface MenuEntry {
  testId: string;
  label: string;
  description: string;
  chip?: string;
  options: NewTerminalOptions;
}

export const kNewThreadMenuSections: ReadonlyArray<{ header: string; entries: readonly MenuEntry[] }> = [
  {
    header: 'Command line',
    entries: [
      { testId: 'new-claude-cli', label: 'Claude Code', description: 'Runs claude in a terminal pane', chip: 'CLI', options: { cliKind: 'claude' } },
      { testId: 'new-codex-cli', label: 'Codex', description: 'Runs codex in a terminal pane', chip: 'CLI', options: { cliKind: 'codex' } },
    ],
  },
  {
    header: 'Shell',
    entries: [{ testId: 'new-terminal', label: 'Terminal', description: 'Plain shell at project root', options: { title: 'Terminal' } }],
  },
];

export function NewThreadMenu({ createTerminalThread }: { createTerminalThread: (options: NewTerminalOptions) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="new-thread-menu">
      <button type="button" className="new-thread-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        New
      </button>
      {open ? (
        <div role="menu" className="new-thread-entries">
          {kNewThreadMenuSections.map((section) => (
            <div role="group" aria-label={section.header} key={section.header}>
              <div className="new-thread-header">{section.header}</div>
              {section.entries.map((entry) => (
                <button
                  type="button"
                  role="menuitem"
                  key={entry.testId}
                  data-testid={entry.testId}
                  onClick={() => {
                    setOpen(false);
                    createTerminalThread(entry.options);
                  }}
                >
                  <span className="new-thread-label">{entry.label}</span>
                  {entry.chip !== undefined ? <span className="new-thread-chip">{entry.chip}</span> : null}
                  <span className="new-thread-description">{entry.description}</span>
                </button>
              ))}
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}
