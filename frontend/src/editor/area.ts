// The editor area: the tab store with its persistence, the project folder, the file commands and
// the selection the chat receives. Made once per page by the shell.
import type { ProjectRootStore } from '../core/projectRoot';
import { createChatSelectionStore, type ChatSelectionStore } from './chatSelection';
import { openFileLink, saveFile, type FileCommands } from './fileActions';
import { createEditorPersistence, type EditorPersistence, type KeyValue } from './persistence';
import { createProjectFolder, type ProjectFolder } from './projectFolder';
import { createTabStore, kEditorSessionPrefix, type TabStore } from './tabStore';
import type { StreamEdit } from './InlineEditPopover';
import { unsavedQuestion } from './threadRows';
import { kDefaultEditorSettings, type EditorSettings } from './editorConfig';

export interface EditorAreaDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  pickFolder: (options: { title: string }) => Promise<string | null>;
  localFiles: () => boolean;
  projectRoot: ProjectRootStore;
  activeProfileId: () => string | null;
  onActiveProfileChange: (listener: () => void) => () => void;
  storage: KeyValue;
  // Puts the editor on screen with this session ("editor:" and its folder).
  showEditor: (sessionId: string) => void;
  // The chat's model layer for the inline edit.
  streamEdit: StreamEdit;
  // The Editor section's values, and a subscription to their changes.
  settings?: { get: () => EditorSettings; subscribe: (listener: () => void) => () => void };
}

export interface EditorArea {
  tabs: TabStore;
  files: FileCommands;
  persistence: EditorPersistence;
  projectFolder: ProjectFolder;
  projectRoot: ProjectRootStore;
  chatSelection: ChatSelectionStore;
  invoke: EditorAreaDeps['invoke'];
  streamEdit: StreamEdit;
  settings: { get: () => EditorSettings; subscribe: (listener: () => void) => () => void };
  // Opens a link in its tab and shows the editor; a read failure is the caller's.
  openLink: (link: string, cwd?: string | null) => Promise<void>;
  save: (id: string, path: string, text: string) => Promise<boolean>;
  openFolder: () => Promise<void>;
  // Closes every tab of a session, after asking when some are unsaved.
  closeSession: (id: string, confirm: (text: string) => Promise<boolean>) => Promise<void>;
  start: () => void;
}

export function createEditorArea(deps: EditorAreaDeps): EditorArea {
  const files: FileCommands = {
    readFile: (path) => deps.invoke<string>('read_file', { path }),
    writeFile: async (path, content) => void (await deps.invoke('write_file', { path, content })),
    pathExists: async (path) => (await deps.invoke<unknown>('path_exists', { path })) === true,
  };
  const tabs = createTabStore({ activeProfileId: deps.activeProfileId, onActiveProfileChange: deps.onActiveProfileChange });
  const persistence = createEditorPersistence({
    store: tabs,
    files,
    storage: deps.storage,
    activeProfileId: deps.activeProfileId,
    onActiveProfileChange: deps.onActiveProfileChange,
  });
  const projectFolder = createProjectFolder({
    store: deps.projectRoot,
    invoke: deps.invoke,
    pickFolder: deps.pickFolder,
    localFiles: deps.localFiles,
  });
  return {
    tabs,
    files,
    persistence,
    projectFolder,
    projectRoot: deps.projectRoot,
    chatSelection: createChatSelectionStore(),
    invoke: deps.invoke,
    streamEdit: deps.streamEdit,
    settings: deps.settings ?? { get: () => kDefaultEditorSettings, subscribe: () => () => undefined },
    openLink: async (link, cwd) => {
      const id = await openFileLink(tabs, files, link, cwd);
      const tab = tabs.get().tabs.find((candidate) => candidate.id === id);
      if (tab !== undefined) deps.showEditor(kEditorSessionPrefix + tab.cwd);
    },
    save: (id, path, text) => saveFile(tabs, files, id, path, text),
    openFolder: async () => {
      await projectFolder.openFolder();
    },
    closeSession: async (id, confirm) => {
      const session = tabs.sessionById(id);
      if (session === null) return;
      const question = unsavedQuestion(session);
      if (question !== null && !(await confirm(question))) return;
      for (const tab of session.tabs) tabs.close(tab.id);
    },
    start: () => {
      void persistence.restoreActive().catch((error: unknown) => console.warn('[EditorSessions] Restore failed', error));
      void projectFolder.start();
    },
  };
}
