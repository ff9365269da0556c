// The open files of one profile, grouped into one session per working folder.
import { createProfileScopedStore, type ProfileScopedStore } from '../core/profileScopedStore';
import { fileNameOf } from './fileTypes';
import { normalizeFolder } from './links';

export interface EditorTab {
  id: string;
  filePath: string;
  fileName: string;
  cwd: string;
  isDirty: boolean;
  content: string;
  savedContent: string;
}

export interface EditorTabState {
  tabs: EditorTab[];
  activeTabId: string | null;
  lastActiveByCwd: Record<string, string>;
  lastActiveAtByCwd: Record<string, number>;
}

export interface EditorSession {
  id: string;
  cwd: string;
  label: string;
  tabs: EditorTab[];
  activeTabId: string | null;
  isDirty: boolean;
  lastActiveAt: number;
}

export const kEditorSessionPrefix = 'editor:';

export const initialEditorTabState = (): EditorTabState => ({
  tabs: [],
  activeTabId: null,
  lastActiveByCwd: {},
  lastActiveAtByCwd: {},
});

function segmentsOf(folder: string): string[] {
  return normalizeFolder(folder).split('/').filter((part) => part !== '');
}

// A folder's last segment, lengthened one segment at a time while another open folder reads the same.
export function sessionLabels(folders: string[]): Map<string, string> {
  const labels = new Map<string, string>();
  const groups = new Map<string, string[]>();
  for (const folder of folders) {
    const last = segmentsOf(folder).at(-1) ?? '/';
    groups.set(last, [...(groups.get(last) ?? []), folder]);
  }
  for (const [last, group] of groups) {
    if (group.length === 1) {
      labels.set(group[0] as string, last);
      continue;
    }
    const labelOf = (folder: string, depth: number) => {
      const segments = segmentsOf(folder);
      return segments.length === 0 ? '/' : segments.slice(-depth).join('/');
    };
    for (const folder of group) {
      const length = segmentsOf(folder).length;
      let depth = 1;
      while (depth < length && group.some((other) => other !== folder && labelOf(other, depth) === labelOf(folder, depth))) depth += 1;
      labels.set(folder, labelOf(folder, depth));
    }
  }
  return labels;
}

export function deriveSessions(state: EditorTabState): EditorSession[] {
  const folders: string[] = [];
  for (const tab of state.tabs) if (!folders.includes(tab.cwd)) folders.push(tab.cwd);
  const labels = sessionLabels(folders);
  return folders.map((cwd) => {
    const tabs = state.tabs.filter((tab) => tab.cwd === cwd);
    const last = state.lastActiveByCwd[cwd];
    return {
      id: kEditorSessionPrefix + cwd,
      cwd,
      label: labels.get(cwd) ?? cwd,
      tabs,
      activeTabId: tabs.some((tab) => tab.id === last) ? (last as string) : (tabs.at(-1)?.id ?? null),
      isDirty: tabs.some((tab) => tab.isDirty),
      lastActiveAt: state.lastActiveAtByCwd[cwd] ?? 0,
    };
  });
}

export function activeTabOf(state: EditorTabState): EditorTab | null {
  return state.tabs.find((tab) => tab.id === state.activeTabId) ?? null;
}

// The session whose folder is the context's root, else the one used last (the earlier on a tie).
export function sessionForContext(sessions: EditorSession[], rootFolder: string | null): EditorSession | null {
  if (rootFolder !== null) {
    const match = sessions.find((session) => session.cwd === normalizeFolder(rootFolder));
    if (match !== undefined) return match;
  }
  let best: EditorSession | null = null;
  for (const session of sessions) if (best === null || session.lastActiveAt > best.lastActiveAt) best = session;
  return best;
}

function without<V>(map: Record<string, V>, key: string): Record<string, V> {
  const { [key]: _dropped, ...rest } = map;
  return rest;
}

export interface TabStoreDeps {
  activeProfileId: () => string | null;
  onActiveProfileChange?: (listener: () => void) => () => void;
  now?: () => number;
  newId?: () => string;
}

export interface TabStore {
  scoped: ProfileScopedStore<EditorTabState>;
  get: () => EditorTabState;
  open: (filePath: string, content: string, cwd: string) => string;
  close: (id: string) => void;
  activate: (id: string) => void;
  setContent: (id: string, content: string) => void;
  setSavedContent: (id: string, content: string) => void;
  setDirty: (id: string, dirty: boolean) => void;
  activeTab: () => EditorTab | null;
  closeAll: () => void;
  activateSession: (cwd: string) => void;
  sessions: () => EditorSession[];
  activeSession: () => EditorSession | null;
  sessionById: (id: string) => EditorSession | null;
  sessionByCwd: (cwd: string) => EditorSession | null;
  sessionForContext: (rootFolder: string | null) => EditorSession | null;
}

export function createTabStore(deps: TabStoreDeps): TabStore {
  const now = deps.now ?? Date.now;
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const scoped = createProfileScopedStore(initialEditorTabState, deps.activeProfileId, deps.onActiveProfileChange);
  const get = () => scoped.active().state;
  const set = (patch: Partial<EditorTabState> | ((state: EditorTabState) => Partial<EditorTabState>)) => scoped.active().setState(patch);
  const patchTab = (id: string, change: Partial<EditorTab>) =>
    set((state) => ({ tabs: state.tabs.map((tab) => (tab.id === id ? { ...tab, ...change } : tab)) }));
  const markActive = (state: EditorTabState, tab: EditorTab): Partial<EditorTabState> => ({
    activeTabId: tab.id,
    lastActiveByCwd: { ...state.lastActiveByCwd, [tab.cwd]: tab.id },
    lastActiveAtByCwd: { ...state.lastActiveAtByCwd, [tab.cwd]: now() },
  });

  const store: TabStore = {
    scoped,
    get,
    open: (filePath, content, cwd) => {
      const existing = get().tabs.find((tab) => tab.filePath === filePath);
      if (existing !== undefined) {
        set((state) => markActive(state, existing));
        return existing.id;
      }
      const tab: EditorTab = {
        id: newId(),
        filePath,
        fileName: fileNameOf(filePath),
        cwd: normalizeFolder(cwd),
        isDirty: false,
        content,
        savedContent: content,
      };
      set((state) => ({ tabs: [...state.tabs, tab], ...markActive(state, tab) }));
      return tab.id;
    },
    close: (id) =>
      set((state) => {
        const closing = state.tabs.find((tab) => tab.id === id);
        if (closing === undefined) return {};
        const tabs = state.tabs.filter((tab) => tab.id !== id);
        let lastActiveByCwd = state.lastActiveByCwd[closing.cwd] === id ? without(state.lastActiveByCwd, closing.cwd) : state.lastActiveByCwd;
        let lastActiveAtByCwd = tabs.some((tab) => tab.cwd === closing.cwd)
          ? state.lastActiveAtByCwd
          : without(state.lastActiveAtByCwd, closing.cwd);
        let activeTabId = state.activeTabId;
        if (state.activeTabId === id) {
          const next = tabs.filter((tab) => tab.cwd === closing.cwd).at(-1) ?? tabs[0] ?? null;
          activeTabId = next?.id ?? null;
          if (next !== null) lastActiveByCwd = { ...lastActiveByCwd, [next.cwd]: next.id };
        }
        return { tabs, activeTabId, lastActiveByCwd, lastActiveAtByCwd };
      }),
    activate: (id) =>
      set((state) => {
        const tab = state.tabs.find((candidate) => candidate.id === id);
        return tab === undefined ? {} : markActive(state, tab);
      }),
    setContent: (id, content) => patchTab(id, { content }),
    setSavedContent: (id, savedContent) => patchTab(id, { savedContent }),
    setDirty: (id, isDirty) => patchTab(id, { isDirty }),
    activeTab: () => activeTabOf(get()),
    closeAll: () => set(initialEditorTabState()),
    activateSession: (cwd) =>
      set((state) => {
        const folder = normalizeFolder(cwd);
        const tabs = state.tabs.filter((tab) => tab.cwd === folder);
        const tab = tabs.find((candidate) => candidate.id === state.lastActiveByCwd[folder]) ?? tabs[0];
        return tab === undefined ? {} : markActive(state, tab);
      }),
    sessions: () => deriveSessions(get()),
    activeSession: () => {
      const tab = activeTabOf(get());
      return tab === null ? null : (store.sessionByCwd(tab.cwd) ?? null);
    },
    sessionById: (id) => store.sessions().find((session) => session.id === id) ?? null,
    sessionByCwd: (cwd) => store.sessions().find((session) => session.cwd === normalizeFolder(cwd)) ?? null,
    sessionForContext: (rootFolder) => sessionForContext(store.sessions(), rootFolder),
  };
  return store;
}
