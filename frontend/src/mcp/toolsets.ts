// Toolsets: named groups of publishers, per profile, that narrow which publisher tools a chat
// offers. Every change is saved at once; loads that lose a race with a newer load or a profile
// switch are dropped.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { LoadGeneration, parseStored, type SettingsArea } from '../bridge/settings';

export interface Toolset {
  id: string;
  name: string;
  description: string;
  publisherSlugs: string[];
  createdAt: string;
  updatedAt: string;
}

export interface ToolsetSettings {
  toolsets: Toolset[];
  activeToolsetId: string | null;
}

export interface ToolsetDeps {
  // The settings area of a profile (scoped key, older global key while one profile exists).
  areaFor: (profileId: string) => SettingsArea;
  activeProfileId: () => string | null;
  now?: () => Date;
  newId?: () => string;
}

const emptySettings = (): ToolsetSettings => ({ toolsets: [], activeToolsetId: null });

function readSettings(text: string | null): ToolsetSettings {
  const stored = parseStored(text);
  if (typeof stored !== 'object' || stored === null || !Array.isArray((stored as ToolsetSettings).toolsets)) {
    return emptySettings();
  }
  const value = stored as ToolsetSettings;
  return { toolsets: value.toolsets, activeToolsetId: value.activeToolsetId ?? null };
}

export interface ToolsetStore {
  store: StoreApi<ToolsetSettings>;
  loadToolsetSettings: () => Promise<void>;
  // Called when the active profile changes: loads still running for the old one are dropped.
  profileChanged: () => Promise<void>;
  toolsetSettings: () => ToolsetSettings;
  createToolset: (name: string, description: string, publisherSlugs: string[]) => Promise<Toolset>;
  updateToolset: (id: string, changes: Partial<Pick<Toolset, 'name' | 'description' | 'publisherSlugs'>>) => Promise<void>;
  deleteToolset: (id: string) => Promise<void>;
  addPublisherToToolset: (id: string, slug: string) => Promise<void>;
  removePublisherFromToolset: (id: string, slug: string) => Promise<void>;
  setActiveToolset: (id: string | null) => Promise<void>;
  getActiveToolset: () => Toolset | null;
  getActiveToolsetPublishers: () => string[] | null;
  getToolsetPublishersForProfile: (profileId: string) => Promise<string[] | null>;
  getToolsetsForPublisher: (slug: string) => Toolset[];
}

export function createToolsetStore(deps: ToolsetDeps): ToolsetStore {
  const store = createStore<ToolsetSettings>()(emptySettings);
  const generation = new LoadGeneration();
  const now = () => (deps.now?.() ?? new Date()).toISOString();
  const newId = deps.newId ?? (() => crypto.randomUUID());

  const save = async (next: ToolsetSettings) => {
    const profileId = deps.activeProfileId();
    store.setState(next, true);
    if (profileId === null) return;
    try {
      await deps.areaFor(profileId).write(JSON.stringify(next));
    } catch (error) {
      console.error('Failed to save toolset settings:', error);
      throw error;
    }
  };
  const change = (edit: (toolset: Toolset) => Toolset | null, id: string) => {
    const state = store.getState();
    let touched = false;
    const toolsets = state.toolsets.map((toolset) => {
      if (toolset.id !== id) return toolset;
      const edited = edit(toolset);
      if (edited === null) return toolset;
      touched = true;
      return { ...edited, updatedAt: now() };
    });
    return touched ? save({ ...state, toolsets }) : Promise.resolve();
  };

  const load = async () => {
    const current = generation.begin();
    const profileId = deps.activeProfileId();
    if (profileId === null) {
      store.setState(emptySettings(), true);
      return;
    }
    let settings: ToolsetSettings;
    try {
      settings = readSettings(await deps.areaFor(profileId).read());
    } catch {
      settings = emptySettings();
    }
    if (current() && deps.activeProfileId() === profileId) store.setState(settings, true);
  };

  const toolsetStore: ToolsetStore = {
    store,
    loadToolsetSettings: load,
    profileChanged: () => {
      generation.invalidate();
      return load();
    },
    toolsetSettings: () => store.getState(),
    createToolset: async (name, description, publisherSlugs) => {
      const stamp = now();
      const toolset: Toolset = {
        id: newId(),
        name,
        description,
        publisherSlugs: [...new Set(publisherSlugs)],
        createdAt: stamp,
        updatedAt: stamp,
      };
      const state = store.getState();
      await save({ ...state, toolsets: [...state.toolsets, toolset] });
      return toolset;
    },
    updateToolset: (id, changes) =>
      change(
        (toolset) => ({
          ...toolset,
          ...changes,
          ...(changes.publisherSlugs ? { publisherSlugs: [...new Set(changes.publisherSlugs)] } : {}),
        }),
        id,
      ),
    deleteToolset: async (id) => {
      const state = store.getState();
      await save({
        toolsets: state.toolsets.filter((toolset) => toolset.id !== id),
        activeToolsetId: state.activeToolsetId === id ? null : state.activeToolsetId,
      });
    },
    addPublisherToToolset: (id, slug) =>
      change((toolset) => (toolset.publisherSlugs.includes(slug) ? null : { ...toolset, publisherSlugs: [...toolset.publisherSlugs, slug] }), id),
    removePublisherFromToolset: (id, slug) =>
      change(
        (toolset) =>
          toolset.publisherSlugs.includes(slug)
            ? { ...toolset, publisherSlugs: toolset.publisherSlugs.filter((kept) => kept !== slug) }
            : null,
        id,
      ),
    setActiveToolset: (id) => save({ ...store.getState(), activeToolsetId: id }),
    getActiveToolset: () => {
      const state = store.getState();
      return state.toolsets.find((toolset) => toolset.id === state.activeToolsetId) ?? null;
    },
    getActiveToolsetPublishers: () => toolsetStore.getActiveToolset()?.publisherSlugs ?? null,
    getToolsetPublishersForProfile: async (profileId) => {
      if (profileId === deps.activeProfileId()) return toolsetStore.getActiveToolsetPublishers();
      const settings = readSettings(await deps.areaFor(profileId).read());
      return settings.toolsets.find((toolset) => toolset.id === settings.activeToolsetId)?.publisherSlugs ?? null;
    },
    getToolsetsForPublisher: (slug) => store.getState().toolsets.filter((toolset) => toolset.publisherSlugs.includes(slug)),
  };
  return toolsetStore;
}
