import { createStore } from 'zustand/vanilla';
import type { SettingsArea } from '../bridge/settings';
import {
  bindingsEqual,
  kChordFlags,
  makeChord,
  sequenceText,
  sequencesEqual,
  type BindingContext,
  type KeyBinding,
  type KeyChord,
  type Platform,
} from './chord';
import { definitionOf, kKeybindingDefinitions } from './registry';

// null: the user removed every shortcut of the action, which is not the same as "use the defaults".
export type Overrides = Record<string, KeyBinding[] | null>;

// Whether a terminal (or nothing) holds the focus; terminal-only aliases apply then.
export type TerminalFocus = boolean;

export interface KeybindingState {
  overrides: Overrides;
  isLoading: boolean;
  platform: Platform;
  load: () => Promise<void>;
  effectiveBindings: (action: string, terminal: TerminalFocus) => KeyBinding[];
  defaultBindings: (action: string, terminal: TerminalFocus) => KeyBinding[];
  isOverridden: (action: string) => boolean;
  setBindings: (action: string, bindings: unknown[]) => Promise<void>;
  reset: (action: string) => Promise<void>;
  resetAll: () => Promise<void>;
  conflicts: (action: string, sequence: readonly KeyChord[]) => string[];
  display: (action: string, terminal: TerminalFocus) => string;
}

export function bindingApplies(binding: KeyBinding, platform: Platform, terminal: TerminalFocus): boolean {
  if (binding.platform !== undefined && binding.platform !== platform) return false;
  if (binding.context === 'terminal') return terminal;
  if (binding.context === 'non-terminal') return !terminal;
  return true;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function sanitizeSequence(raw: unknown): KeyChord[] {
  if (!Array.isArray(raw)) return [];
  const chords: KeyChord[] = [];
  for (const item of raw) {
    if (!isRecord(item) || typeof item.key !== 'string' || item.key === '') continue;
    const flags: Record<string, boolean> = {};
    for (const flag of kChordFlags) flags[flag] = item[flag] === true;
    chords.push(makeChord(item.key, flags));
  }
  return chords.slice(0, 2);
}

const kPlatforms = new Set(['mac', 'non-mac']);
const kContexts = new Set(['all', 'terminal', 'non-terminal']);

// Accepts entries in their stored shape ({sequence, platform?, context?}) and drops what cannot be a binding.
export function sanitizeBindings(raw: readonly unknown[]): KeyBinding[] {
  const kept: KeyBinding[] = [];
  for (const entry of raw) {
    if (!isRecord(entry)) continue;
    const sequence = sanitizeSequence(entry.sequence);
    if (sequence.length === 0) continue;
    const binding: KeyBinding = { sequence };
    if (typeof entry.platform === 'string' && kPlatforms.has(entry.platform)) {
      binding.platform = entry.platform as Platform;
    }
    if (typeof entry.context === 'string' && kContexts.has(entry.context)) {
      binding.context = entry.context as BindingContext;
    }
    if (!kept.some((other) => bindingsEqual(other, binding))) kept.push(binding);
  }
  return kept;
}

// One stored entry. Besides our own {bindings}, this reads the older {sequences} and {sequence}
// forms and a bare list of bindings, which an earlier writer stored without the wrapper.
function sanitizeEntry(entry: unknown): KeyBinding[] | null | undefined {
  if (entry === null) return null;
  if (Array.isArray(entry)) {
    const bindings = sanitizeBindings(entry);
    return bindings.length > 0 ? bindings : undefined;
  }
  if (!isRecord(entry)) return undefined;
  for (const field of ['bindings', 'sequences', 'sequence'] as const) {
    const value = entry[field];
    if (value === null) return null;
    if (!Array.isArray(value)) continue;
    const asBindings =
      field === 'bindings'
        ? value
        : field === 'sequences'
          ? value.map((sequence) => ({ sequence }))
          : [{ sequence: value }];
    const bindings = sanitizeBindings(asBindings);
    // An entry that validates to nothing is ignored, so the defaults stay in force.
    return bindings.length > 0 ? bindings : undefined;
  }
  return undefined;
}

export function sanitizeOverrides(stored: unknown): Overrides {
  const overrides: Overrides = {};
  const raw = isRecord(stored) && isRecord(stored.overrides) ? stored.overrides : {};
  for (const definition of kKeybindingDefinitions) {
    if (!Object.hasOwn(raw, definition.id)) continue;
    const bindings = sanitizeEntry(raw[definition.id]);
    if (bindings !== undefined) overrides[definition.id] = bindings;
  }
  return overrides;
}

export function serializeOverrides(overrides: Overrides): string {
  const stored: Record<string, { bindings: KeyBinding[] | null }> = {};
  for (const [id, bindings] of Object.entries(overrides)) stored[id] = { bindings };
  return JSON.stringify({ overrides: stored });
}

export interface KeybindingStoreOptions {
  area: SettingsArea;
  platform: Platform;
}

export const createKeybindingStore = ({ area, platform }: KeybindingStoreOptions) =>
  createStore<KeybindingState>()((set, get) => {
    const save = async () => {
      try {
        await area.write(serializeOverrides(get().overrides));
      } catch (error) {
        // The new bindings stay in force for this session either way.
        console.error('Failed to save keybindings:', error);
      }
    };
    const applicable = (bindings: readonly KeyBinding[], terminal: TerminalFocus) =>
      bindings.filter((binding) => bindingApplies(binding, platform, terminal));

    return {
      overrides: {},
      isLoading: false,
      platform,

      load: async () => {
        set({ isLoading: true });
        let overrides: Overrides = {};
        try {
          const text = await area.read();
          if (text !== null) overrides = sanitizeOverrides(JSON.parse(text));
        } catch (error) {
          console.warn('Failed to load keybindings:', error);
        }
        set({ overrides, isLoading: false });
      },

      effectiveBindings: (action, terminal) => {
        const overrides = get().overrides;
        if (Object.hasOwn(overrides, action)) return applicable(overrides[action] ?? [], terminal);
        return applicable(definitionOf(action).defaults, terminal);
      },

      defaultBindings: (action, terminal) => applicable(definitionOf(action).defaults, terminal),

      isOverridden: (action) => Object.hasOwn(get().overrides, action),

      setBindings: async (action, bindings) => {
        definitionOf(action);
        const sanitized = sanitizeBindings(bindings);
        set({ overrides: { ...get().overrides, [action]: sanitized.length > 0 ? sanitized : null } });
        await save();
      },

      reset: async (action) => {
        definitionOf(action);
        const { [action]: _removed, ...rest } = get().overrides;
        set({ overrides: rest });
        await save();
      },

      resetAll: async () => {
        set({ overrides: {} });
        await save();
      },

      conflicts: (action, sequence) => {
        definitionOf(action);
        const { effectiveBindings } = get();
        return kKeybindingDefinitions
          .filter((other) => other.id !== action)
          .filter((other) =>
            [false, true].some((terminal) =>
              effectiveBindings(other.id, terminal).some((binding) => sequencesEqual(binding.sequence, sequence)),
            ),
          )
          .map((other) => other.id);
      },

      display: (action, terminal) =>
        get()
          .effectiveBindings(action, terminal)
          .map((binding) => sequenceText(binding.sequence, platform))
          .join(' / '),
    };
  });

export type KeybindingStore = ReturnType<typeof createKeybindingStore>;

