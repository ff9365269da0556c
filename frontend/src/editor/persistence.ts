// Each profile's open tabs survive a restart: written 250 ms after the last change, and only once
// the profile's own list has been read back, so a restore still running is never overwritten.
import { profileKey } from '../core/profileScopedStore';
import { isBinaryView } from './fileTypes';
import type { FileCommands } from './fileActions';
import type { EditorTabState, TabStore } from './tabStore';

export const kEditorSessionsKey = 'tavro:editor_sessions:v1';
export const kPersistDelayMs = 250;

export interface PersistedEditorState {
  tabs: { filePath: string; cwd: string }[];
  activeFilePath: string | null;
  lastActiveByCwd: Record<string, string>;
  lastActiveAtByCwd: Record<string, number>;
}

export interface KeyValue {
  getItem: (key: string) => string | null;
  setItem: (key: string, value: string) => void;
  removeItem: (key: string) => void;
}

export function storageKey(profileId: string | null): string {
  return profileId === null || profileId === '' ? kEditorSessionsKey : `${kEditorSessionsKey}:${profileId}`;
}

export function persistedForm(state: EditorTabState): PersistedEditorState {
  const pathOf = (id: string | null) => state.tabs.find((tab) => tab.id === id)?.filePath ?? null;
  const lastActiveByCwd: Record<string, string> = {};
  for (const [cwd, id] of Object.entries(state.lastActiveByCwd)) {
    const path = pathOf(id);
    if (path !== null) lastActiveByCwd[cwd] = path;
  }
  return {
    tabs: state.tabs.map((tab) => ({ filePath: tab.filePath, cwd: tab.cwd })),
    activeFilePath: pathOf(state.activeTabId),
    lastActiveByCwd,
    lastActiveAtByCwd: { ...state.lastActiveAtByCwd },
  };
}

// The fields a write follows: not the texts, which are never stored.
function shape(state: EditorTabState): string {
  return JSON.stringify([state.tabs.map((tab) => [tab.id, tab.filePath, tab.cwd]), state.activeTabId, state.lastActiveByCwd, state.lastActiveAtByCwd]);
}

export interface EditorPersistenceDeps {
  store: TabStore;
  files: FileCommands;
  storage: KeyValue;
  activeProfileId: () => string | null;
  onActiveProfileChange: (listener: () => void) => () => void;
  debug?: (message: string, detail: unknown) => void;
}

export interface EditorPersistence {
  // Restores the active profile's tabs when this page has not yet done so.
  restoreActive: () => Promise<void>;
  isRestored: (profileId: string | null) => boolean;
  // Writes a pending change at once.
  flush: () => void;
  dispose: () => void;
}

export function createEditorPersistence(deps: EditorPersistenceDeps): EditorPersistence {
  const { store, files, storage } = deps;
  const debug = deps.debug ?? ((message, detail) => console.debug(message, detail));
  const restored = new Set<string>();
  const restoring = new Set<string>();
  let pending: { profileId: string | null; timer: ReturnType<typeof setTimeout> } | null = null;

  const write = (profileId: string | null) => {
    if (!restored.has(profileKey(profileId))) return;
    try {
      storage.setItem(storageKey(profileId), JSON.stringify(persistedForm(store.scoped.forProfile(profileId).state)));
    } catch (error) {
      console.warn('[EditorSessions] Failed to persist state', error);
    }
  };
  const flush = () => {
    if (pending === null) return;
    const { profileId, timer } = pending;
    clearTimeout(timer);
    pending = null;
    write(profileId);
  };
  const schedule = () => {
    const profileId = deps.activeProfileId();
    if (pending !== null && pending.profileId !== profileId) flush();
    if (pending !== null) clearTimeout(pending.timer);
    pending = { profileId, timer: setTimeout(() => flush(), kPersistDelayMs) };
  };

  const read = (profileId: string | null): unknown => {
    const key = storageKey(profileId);
    let text = storage.getItem(key);
    if (text === null && profileId !== null && profileId !== '') {
      const global = storage.getItem(kEditorSessionsKey);
      if (global !== null) {
        storage.setItem(key, global);
        storage.removeItem(kEditorSessionsKey);
        text = global;
      }
    }
    if (text === null) return null;
    try {
      return JSON.parse(text);
    } catch (error) {
      console.warn('[EditorSessions] Failed to read persisted state', error);
      return null;
    }
  };

  const restoreActive = async () => {
    const profileId = deps.activeProfileId();
    const key = profileKey(profileId);
    if (restored.has(key) || restoring.has(key)) return;
    restoring.add(key);
    try {
      const value = read(profileId) as Partial<Record<keyof PersistedEditorState, unknown>> | null;
      if (value === null || typeof value !== 'object' || !Array.isArray(value.tabs)) {
        restored.add(key);
        return;
      }
      const target = store.scoped.forProfile(profileId);
      const reopened = new Map<string, string>();
      for (const entry of value.tabs as unknown[]) {
        const { filePath, cwd } = (entry ?? {}) as { filePath?: unknown; cwd?: unknown };
        if (typeof filePath !== 'string' || typeof cwd !== 'string') continue;
        let content = '';
        let available = true;
        try {
          if (isBinaryView(filePath)) available = await files.pathExists(filePath);
          else content = await files.readFile(filePath);
        } catch {
          available = false;
        }
        if (profileKey(deps.activeProfileId()) !== key) return;
        if (!available) {
          debug('[EditorSessions] Skipping persisted tab (file unavailable):', filePath);
          continue;
        }
        reopened.set(filePath, store.open(filePath, content, cwd));
      }
      if (profileKey(deps.activeProfileId()) !== key) return;
      const lastActive = (value.lastActiveByCwd ?? {}) as Record<string, unknown>;
      const lastAt = (value.lastActiveAtByCwd ?? {}) as Record<string, unknown>;
      target.setState((state) => {
        const lastActiveByCwd = { ...state.lastActiveByCwd };
        for (const [cwd, path] of Object.entries(lastActive)) {
          const id = typeof path === 'string' ? reopened.get(path) : undefined;
          if (id !== undefined) lastActiveByCwd[cwd] = id;
        }
        const lastActiveAtByCwd = { ...state.lastActiveAtByCwd };
        for (const [cwd, at] of Object.entries(lastAt)) if (typeof at === 'number' && Number.isFinite(at)) lastActiveAtByCwd[cwd] = at;
        const active = typeof value.activeFilePath === 'string' ? reopened.get(value.activeFilePath) : undefined;
        return { lastActiveByCwd, lastActiveAtByCwd, ...(active !== undefined ? { activeTabId: active } : {}) };
      });
      restored.add(key);
    } finally {
      restoring.delete(key);
    }
  };

  let lastShape = shape(store.get());
  let lastProfile = profileKey(deps.activeProfileId());
  const unsubscribe = store.scoped.view.subscribe((state) => {
    const profile = profileKey(deps.activeProfileId());
    const next = shape(state);
    if (profile === lastProfile && next === lastShape) return;
    const switched = profile !== lastProfile;
    lastShape = next;
    lastProfile = profile;
    if (!switched) schedule();
  });
  const unsubscribeProfile = deps.onActiveProfileChange(() => {
    flush();
    lastProfile = profileKey(deps.activeProfileId());
    lastShape = shape(store.get());
    void restoreActive();
  });

  return {
    restoreActive,
    isRestored: (profileId) => restored.has(profileKey(profileId)),
    flush,
    dispose: () => {
      flush();
      unsubscribe();
      unsubscribeProfile();
    },
  };
}
