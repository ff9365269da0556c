// The tab bar of the shown session.
import { fileNameOf, isMarkdownPath } from './fileTypes';
import type { EditorTab } from './tabStore';

export interface FileTabsProps {
  tabs: EditorTab[];
  activeTabId: string | null;
  onActivate: (id: string) => void;
  onClose: (id: string) => void;
  preview: boolean;
  onTogglePreview: () => void;
}

export function FileTabs({ tabs, activeTabId, onActivate, onClose, preview, onTogglePreview }: FileTabsProps) {
  const active = tabs.find((tab) => tab.id === activeTabId) ?? null;
  return (
    <div className="file-tabs" role="tablist">
      {tabs.length === 0 ? <span className="file-tabs-empty">No files open</span> : null}
      {tabs.map((tab) => (
        <div
          key={tab.id}
          role="tab"
          tabIndex={0}
          className="file-tab"
          data-testid="file-tab"
          aria-selected={tab.id === activeTabId}
          title={tab.filePath}
          onClick={() => onActivate(tab.id)}
          onKeyDown={(event) => {
            if (event.key !== 'Enter' && event.key !== ' ') return;
            event.preventDefault();
            onActivate(tab.id);
          }}
          onAuxClick={(event) => {
            if (event.button !== 1) return;
            event.preventDefault();
            onClose(tab.id);
          }}
        >
          {tab.isDirty ? (
            <span className="file-tab-dirty" aria-label="Unsaved changes">
              ●
            </span>
          ) : null}
          <span className="file-tab-name">{tab.fileName || fileNameOf(tab.filePath)}</span>
          <button
            type="button"
            className="file-tab-close"
            data-testid="file-tab-close"
            aria-label={`Close ${tab.fileName}`}
            onClick={(event) => {
              event.stopPropagation();
              onClose(tab.id);
            }}
          >
            ×
          </button>
        </div>
      ))}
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
    </div>
  );
}
