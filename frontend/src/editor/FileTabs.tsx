// The tab bar of the shown session. The tab list holds only the tabs (arrow keys move between
// them, from the headless library's tabs); each close button sits beside its tab outside the list:
// the list lays out no box of its own (display: contents), so tabs and close buttons are items of
// one strip, put in turn by their order. The preview toggle comes after the strip so that it is
// never scrolled out of view.
import * as Tabs from '@radix-ui/react-tabs';
import { useEffect, useRef } from 'react';
import { fileNameOf, isMarkdownPath } from './fileTypes';
import type { EditorTab } from './tabStore';
import { Icon } from '../frame/icons';

export interface FileTabsProps {
  tabs: EditorTab[];
  activeTabId: string | null;
  onActivate: (id: string) => void;
  onClose: (id: string) => void;
  preview: boolean;
  onTogglePreview: () => void;
  // The id of the element showing the active tab's file (its tab panel), and the prefix of the
  // tabs' own ids.
  panelId: string;
}

export function fileTabDomId(panelId: string, index: number): string {
  return `${panelId}-tab-${index}`;
}

export function FileTabs({ tabs, activeTabId, onActivate, onClose, preview, onTogglePreview, panelId }: FileTabsProps) {
  const active = tabs.find((tab) => tab.id === activeTabId) ?? null;
  const stripRef = useRef<HTMLDivElement>(null);
  // The active tab is scrolled into the strip's view, however it became active.
  useEffect(() => {
    const selected = stripRef.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');
    selected?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [activeTabId, tabs.length]);
  return (
    <Tabs.Root
      className="file-tabs"
      value={activeTabId ?? ''}
      onValueChange={onActivate}
      activationMode="automatic"
    >
      {tabs.length === 0 ? <span className="file-tabs-empty">No files open</span> : null}
      {tabs.length > 0 ? (
        <div className="file-tabs-strip" ref={stripRef}>
          <Tabs.List className="file-tab-list" aria-label="Open files" loop>
            {tabs.map((tab, index) => {
              const selected = tab.id === activeTabId;
              return (
                <Tabs.Trigger
                  key={tab.id}
                  value={tab.id}
                  id={fileTabDomId(panelId, index)}
                  aria-controls={selected ? panelId : undefined}
                  className="file-tab"
                  data-testid="file-tab"
                  data-tab-id={tab.id}
                  title={tab.filePath}
                  style={{ order: 2 * index }}
                  onClick={() => onActivate(tab.id)}
                  onAuxClick={(event) => {
                    if (event.button !== 1) return;
                    event.preventDefault();
                    onClose(tab.id);
                  }}
                >
                  {tab.isDirty ? (
                    <span className="file-tab-dirty" aria-hidden="true">
                      ●
                    </span>
                  ) : null}
                  <span className="file-tab-name">{tab.fileName || fileNameOf(tab.filePath)}</span>
                  {/* The dot alone is not read out: the tab's name says it. */}
                  {tab.isDirty ? <span className="visually-hidden">, Unsaved changes</span> : null}
                </Tabs.Trigger>
              );
            })}
          </Tabs.List>
          {tabs.map((tab, index) => (
            <button
              key={tab.id}
              type="button"
              className="file-tab-close"
              data-testid="file-tab-close"
              data-tab-id={tab.id}
              data-selected={tab.id === activeTabId ? 'true' : undefined}
              aria-label={`Close ${tab.fileName}`}
              tabIndex={tab.id === activeTabId ? 0 : -1}
              style={{ order: 2 * index + 1 }}
              onClick={() => onClose(tab.id)}
            >
              <Icon name="close" size={12} />
            </button>
          ))}
        </div>
      ) : null}
      {active !== null && isMarkdownPath(active.filePath) ? (
        <button
          type="button"
          className="file-tabs-preview"
          title={preview ? 'Hide preview' : 'Show preview'}
          aria-pressed={preview}
          onClick={onTogglePreview}
        >
          {preview ? 'Hide preview' : 'Show preview'}
        </button>
      ) : null}
    </Tabs.Root>
  );
}
