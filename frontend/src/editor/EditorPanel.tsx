// The editor pane: its header with the save state, the active session's tabs and the view for the
// active tab (code, picture, PDF, and a Markdown preview beside the code when asked for).
import { lazy, Suspense, type ComponentType, useCallback, useEffect, useId, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useStore } from 'zustand';
import { usePageServices } from '../frame/services';
import type { EditorArea } from './area';
import { FileTabs, fileTabDomId } from './FileTabs';
import { isImagePath, isMarkdownPath, isPdfPath } from './fileTypes';
import { ImageViewer, type ViewerFiles } from './ImageViewer';
import { MarkdownPreview } from './MarkdownPreview';
import { kChatActions, setSelectionHandler, type SelectionPayload } from './selectionActions';
import { activeTabOf, deriveSessions } from './tabStore';
import type { SavedSnapshot } from './CodeEditor';
import type { InlineEditRequest } from './InlineEditPopover';
import './editor.css';
import { Icon } from '../frame/icons';
import { makeChord, shortcutHint } from '../keybindings/chord';
import { CodeIndexBlock, type CodeIndexPort } from './CodeIndexBlock';

// The editor and the PDF renderer are large; they load the first time a tab needs them.
const CodeEditor = lazy(async () => ({ default: (await import('./CodeEditor')).CodeEditor }));
const PdfViewer = lazy(async () => ({ default: (await import('./PdfViewer')).PdfViewer }));
const InlineEditPopover = lazy(async () => ({ default: (await import('./InlineEditPopover')).InlineEditPopover }));

export interface EditorPanelServices {
  editor?: EditorArea;
  platform: 'mac' | 'non-mac';
  // The open project's code index, shown beside the files.
  search?: { codeIndex: CodeIndexPort };
  // The skills screens' publish button for a skill's own file, or nothing for any other file.
  skillPublish?: ComponentType<{ filePath: string }>;
}

type SaveStatus = { kind: 'idle' } | { kind: 'saving'; id: string } | { kind: 'failed'; message: string };

function messageOf(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return text === '' ? 'Unable to save' : text;
}

export function EditorPanel({ onClose }: { onClose?: () => void }) {
  const { editor: area, platform, search, skillPublish } = usePageServices<EditorPanelServices>();
  if (area === undefined) return <p className="pane-empty">The editor is not available here.</p>;
  return (
    <Panel
      area={area}
      platform={platform}
      {...(onClose ? { onClose } : {})}
      {...(search ? { codeIndex: search.codeIndex } : {})}
      {...(skillPublish ? { publish: skillPublish } : {})}
    />
  );
}

function Panel({
  area,
  platform,
  onClose,
  codeIndex,
  publish: Publish,
}: {
  area: EditorArea;
  platform: 'mac' | 'non-mac';
  onClose?: () => void;
  codeIndex?: CodeIndexPort;
  publish?: ComponentType<{ filePath: string }>;
}) {
  const state = useStore(area.tabs.scoped.view);
  const active = activeTabOf(state);
  const session = useMemo(() => deriveSessions(state).find((candidate) => candidate.cwd === active?.cwd) ?? null, [state, active?.cwd]);
  const [status, setStatus] = useState<SaveStatus>({ kind: 'idle' });
  const [saved, setSaved] = useState<SavedSnapshot | null>(null);
  const [preview, setPreview] = useState(false);
  const panelId = `file-panel-${useId().replace(/[^a-zA-Z0-9_-]/g, '')}`;
  const activeIndex = session?.tabs.findIndex((tab) => tab.id === active?.id) ?? -1;
  const [inlineEdit, setInlineEdit] = useState<InlineEditRequest | null>(null);
  const counter = useRef(0);
  const saving = status.kind === 'saving';
  const editorSettings = useSyncExternalStore(area.settings.subscribe, area.settings.get);

  const viewerFiles = useMemo<ViewerFiles>(
    () => ({
      readFileBase64: (path) => area.invoke<string>('read_file_base64', { path }),
      openWithDefaultApp: async (path) => void (await area.invoke('open_path_with_default_app', { path })),
    }),
    [area],
  );

  // A new active tab: the project folder shows its path, and an old save failure goes.
  useEffect(() => {
    if (active === null) return;
    area.projectRoot.getState().setSelectedPath(active.filePath);
    setStatus((current) => (current.kind === 'failed' ? { kind: 'idle' } : current));
  }, [area, active?.id, active?.filePath]);

  const save = useCallback(async () => {
    const tab = area.tabs.activeTab();
    if (tab === null || status.kind === 'saving' || isImagePath(tab.filePath) || isPdfPath(tab.filePath)) return;
    setStatus({ kind: 'saving', id: tab.id });
    try {
      const clean = await area.save(tab.id, tab.filePath, tab.content);
      counter.current += 1;
      if (clean) setSaved({ path: tab.filePath, text: tab.content, counter: counter.current });
      setStatus({ kind: 'idle' });
    } catch (error) {
      console.error('Failed to save file:', error);
      setStatus({ kind: 'failed', message: messageOf(error) });
    }
  }, [area, status.kind]);

  // The selection actions of every editor on the page come here.
  useEffect(() => {
    const toChat = (action: keyof typeof kChatActions) => (payload: SelectionPayload) =>
      area.chatSelection.getState().setSelection({
        text: payload.text,
        filePath: payload.filePath,
        startLine: payload.startLine,
        endLine: payload.endLine,
        language: payload.language,
        action: kChatActions[action],
      });
    setSelectionHandler('tavro.addToChat', toChat('tavro.addToChat'));
    setSelectionHandler('tavro.explainCode', toChat('tavro.explainCode'));
    setSelectionHandler('tavro.improveCode', toChat('tavro.improveCode'));
    setSelectionHandler<unknown>('tavro.inlineEdit', (payload) => setInlineEdit(payload as InlineEditRequest));
    return () => {
      for (const id of ['tavro.addToChat', 'tavro.explainCode', 'tavro.improveCode', 'tavro.inlineEdit'] as const) setSelectionHandler(id, null);
    };
  }, [area]);

  const dirty = active?.isDirty === true;
  const statusText =
    active === null
      ? null
      : status.kind === 'failed'
        ? 'Save failed'
        : status.kind === 'saving' && status.id === active.id
          ? 'Saving...'
          : dirty
            ? 'Unsaved changes'
            : 'Saved';
  const binary = active !== null && (isImagePath(active.filePath) || isPdfPath(active.filePath));
  const savingActive = status.kind === 'saving' && status.id === active?.id;

  return (
    <div
      className="editor-panel"
      data-testid="editor-panel"
      onKeyDownCapture={(event) => {
        if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
          event.preventDefault();
          event.stopPropagation();
          void save();
        }
      }}
    >
      <header className="editor-header">
        <span className="editor-title">Editor</span>
        {statusText !== null ? (
          <span className="editor-status" data-testid="editor-status" title={status.kind === 'failed' ? status.message : undefined}>
            {statusText}
          </span>
        ) : null}
        <button type="button" className="button" title={`Save file (${shortcutHint([makeChord('s', { mod: true })], platform)})`} disabled={!dirty || saving || binary} onClick={() => void save()}>
          {savingActive ? 'Saving...' : 'Save'}
        </button>
        {Publish !== undefined && active !== null ? (
          <Suspense fallback={null}>
            <Publish filePath={active.filePath} />
          </Suspense>
        ) : null}
        {onClose ? (
          <button type="button" className="icon-button" title="Close Editor" aria-label="Close Editor" onClick={onClose}>
            <Icon name="close" />
          </button>
        ) : null}
      </header>
      {codeIndex !== undefined ? <CodeIndexBlock index={codeIndex} /> : null}
      <FileTabs
        tabs={session?.tabs ?? []}
        activeTabId={active?.id ?? null}
        onActivate={(id) => area.tabs.activate(id)}
        onClose={(id) => area.tabs.close(id)}
        preview={preview}
        onTogglePreview={() => setPreview((value) => !value)}
        panelId={panelId}
      />
      <div
        className="editor-content"
        id={panelId}
        {...(activeIndex >= 0 ? { role: 'tabpanel', 'aria-labelledby': fileTabDomId(panelId, activeIndex) } : {})}
      >
        {active === null ? (
          <div className="editor-empty">
            <h3>No file open</h3>
            <p>
              Select a file from the explorer, or use <kbd>{shortcutHint([makeChord('o', { mod: true })], platform)}</kbd> to open a file.
            </p>
          </div>
        ) : isImagePath(active.filePath) ? (
          <ImageViewer filePath={active.filePath} files={viewerFiles} />
        ) : isPdfPath(active.filePath) ? (
          <Suspense fallback={<p className="viewer-loading">Loading PDF...</p>}>
            <PdfViewer filePath={active.filePath} readFileBase64={viewerFiles.readFileBase64} />
          </Suspense>
        ) : (
          <div className="editor-split">
            <Suspense fallback={<p className="viewer-loading">Loading...</p>}>
              <CodeEditor
                filePath={active.filePath}
                text={active.content}
                savedText={active.savedContent}
                active
                saved={saved}
                settings={editorSettings}
                onChange={(text) => {
                  area.tabs.setContent(active.id, text);
                  setStatus((current) => (current.kind === 'failed' ? { kind: 'idle' } : current));
                }}
                onDirty={(value) => {
                  const tab = area.tabs.activeTab();
                  if (tab !== null && tab.isDirty !== value) area.tabs.setDirty(tab.id, value);
                }}
              />
            </Suspense>
            {preview && isMarkdownPath(active.filePath) ? <MarkdownPreview text={active.content} /> : null}
          </div>
        )}
        {inlineEdit !== null ? (
          <Suspense fallback={null}>
            <InlineEditPopover request={inlineEdit} stream={area.streamEdit} onDone={() => setInlineEdit(null)} />
          </Suspense>
        ) : null}
      </div>
    </div>
  );
}
