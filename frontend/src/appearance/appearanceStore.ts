// The page's look: theme, density and font sizes, applied to the root element as classes and
// CSS variables. Kept in "appearance.json" and mirrored in local storage, from which it is
// applied before the first paint so the page never flashes in the wrong theme.
import { createStore } from 'zustand/vanilla';
import type { SettingsArea } from '../bridge/settings';

export type Theme = 'dark' | 'light' | 'system';
export type FontStep = 's' | 'm' | 'l' | 'xl';
export type Density = 'compact' | 'comfortable' | 'spacious';

export interface AppearanceSettings {
  theme: Theme;
  chatFontSize: FontStep;
  threadListFontSize: FontStep;
  terminalFontSize: number;
  density: Density;
}

export const kDefaultAppearance: Readonly<AppearanceSettings> = {
  theme: 'dark',
  chatFontSize: 'm',
  threadListFontSize: 'm',
  terminalFontSize: 14,
  density: 'comfortable',
};

export const kLocalAppearanceKey = 'tavro_appearance';

const kThemes: readonly Theme[] = ['dark', 'light', 'system'];
const kSteps: readonly FontStep[] = ['s', 'm', 'l', 'xl'];
const kDensities: readonly Density[] = ['compact', 'comfortable', 'spacious'];

export const kChatFontSizes: Record<FontStep, string> = {
  s: '0.8125rem',
  m: '0.9375rem',
  l: '1.0625rem',
  xl: '1.1875rem',
};
export const kThreadListFontSizes: Record<FontStep, string> = {
  s: '0.75rem',
  m: '0.8125rem',
  l: '0.9375rem',
  xl: '1.0625rem',
};

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return allowed.includes(value as T) ? (value as T) : fallback;
}

// Field by field: one bad value does not cost the user the others.
export function validateAppearance(raw: unknown): AppearanceSettings {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return { ...kDefaultAppearance };
  const stored = raw as Record<string, unknown>;
  const terminal = stored.terminalFontSize;
  const rounded = typeof terminal === 'number' && Number.isFinite(terminal) ? Math.round(terminal) : NaN;
  return {
    theme: oneOf(stored.theme, kThemes, kDefaultAppearance.theme),
    chatFontSize: oneOf(stored.chatFontSize, kSteps, kDefaultAppearance.chatFontSize),
    threadListFontSize: oneOf(stored.threadListFontSize, kSteps, kDefaultAppearance.threadListFontSize),
    terminalFontSize: rounded >= 11 && rounded <= 18 ? rounded : kDefaultAppearance.terminalFontSize,
    density: oneOf(stored.density, kDensities, kDefaultAppearance.density),
  };
}

export function isTheme(value: unknown): value is Theme {
  return kThemes.includes(value as Theme);
}

// null when the system preference cannot be queried.
export type SystemPrefersDark = () => boolean | null;

export function systemPrefersDark(): boolean | null {
  if (typeof matchMedia !== 'function') return null;
  return matchMedia('(prefers-color-scheme: dark)').matches;
}

export function effectiveTheme(theme: Theme, prefersDark: SystemPrefersDark): 'dark' | 'light' {
  if (theme !== 'system') return theme;
  return prefersDark() === false ? 'light' : 'dark';
}

export function applyAppearance(
  root: HTMLElement,
  appearance: AppearanceSettings,
  prefersDark: SystemPrefersDark = systemPrefersDark,
): void {
  const theme = effectiveTheme(appearance.theme, prefersDark);
  root.classList.toggle('dark', theme === 'dark');
  root.classList.toggle('light', theme === 'light');
  root.classList.toggle('density-compact', appearance.density === 'compact');
  root.classList.toggle('density-spacious', appearance.density === 'spacious');
  root.style.setProperty('--chat-font-size', kChatFontSizes[appearance.chatFontSize]);
  root.style.setProperty('--thread-list-font-size', kThreadListFontSizes[appearance.threadListFontSize]);
  root.style.setProperty('--terminal-font-size', `${appearance.terminalFontSize}px`);
}

export interface LocalCopy {
  read: () => string | null;
  write: (text: string) => void;
}

export interface AppearanceStoreOptions {
  // "appearance.json" / "appearance".
  area: SettingsArea;
  local: LocalCopy;
  // The application settings document of older versions, whose theme seeds a first appearance.
  legacySettings: SettingsArea;
}

export interface AppearanceState {
  appearance: AppearanceSettings;
  set: <K extends keyof AppearanceSettings>(field: K, value: AppearanceSettings[K]) => void;
  reset: () => void;
  earlyApply: (root: HTMLElement, prefersDark?: SystemPrefersDark) => AppearanceSettings;
  load: () => Promise<void>;
  // Resolves when every queued write has been attempted.
  flush: () => Promise<void>;
}

function parse(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

export const createAppearanceStore = ({ area, local, legacySettings }: AppearanceStoreOptions) =>
  createStore<AppearanceState>()((set, get) => {
    // Raised by every user change, so a load that was slower than the user gives way.
    let changeCounter = 0;
    let pending: AppearanceSettings | null = null;
    let writer: Promise<void> | null = null;

    const writeLocal = (appearance: AppearanceSettings) => {
      try {
        local.write(JSON.stringify(appearance));
      } catch {
        // The local copy only speeds up the next start.
      }
    };

    // One write in flight; later changes replace the pending value, so the last change is the
    // last one written and a burst of changes costs at most two writes.
    const persist = (appearance: AppearanceSettings) => {
      const copy = { ...appearance };
      writeLocal(copy);
      pending = copy;
      writer ??= (async () => {
        while (pending !== null) {
          const next = pending;
          pending = null;
          try {
            await area.write(JSON.stringify(next));
          } catch (error) {
            console.error('[appearance] Failed to persist appearance:', error);
          }
        }
        writer = null;
      })();
    };

    return {
      appearance: { ...kDefaultAppearance },

      set: (field, value) => {
        changeCounter++;
        const appearance = validateAppearance({ ...get().appearance, [field]: value });
        set({ appearance });
        persist(appearance);
      },

      reset: () => {
        changeCounter++;
        const appearance = { ...kDefaultAppearance };
        set({ appearance });
        persist(appearance);
      },

      earlyApply: (root, prefersDark) => {
        let text: string | null = null;
        try {
          text = local.read();
        } catch {
          text = null;
        }
        const appearance = validateAppearance(parse(text));
        applyAppearance(root, appearance, prefersDark);
        set({ appearance });
        return appearance;
      },

      load: async () => {
        const started = changeCounter;
        let text: string | null;
        try {
          text = await area.read();
        } catch (error) {
          // Keep what the local copy gave rather than overwrite a store we could not read.
          console.warn('[appearance] Failed to load appearance:', error);
          return;
        }
        if (changeCounter !== started) return;
        const stored = parse(text);
        if (stored !== undefined) {
          const appearance = validateAppearance(stored);
          set({ appearance });
          writeLocal(appearance);
          return;
        }
        let legacyTheme: unknown;
        try {
          const legacy = parse(await legacySettings.read());
          legacyTheme = typeof legacy === 'object' && legacy !== null ? (legacy as { theme?: unknown }).theme : undefined;
        } catch {
          legacyTheme = undefined;
        }
        if (changeCounter !== started) return;
        const appearance = { ...kDefaultAppearance, theme: isTheme(legacyTheme) ? legacyTheme : kDefaultAppearance.theme };
        set({ appearance });
        persist(appearance);
      },

      flush: async () => {
        while (writer !== null) await writer;
      },
    };
  });

export type AppearanceStore = ReturnType<typeof createAppearanceStore>;

// Applies every change, and follows the system scheme while the theme is "system".
export function bindAppearanceToRoot(store: AppearanceStore, root: HTMLElement): () => void {
  const apply = () => applyAppearance(root, store.getState().appearance);
  const unsubscribe = store.subscribe((state, previous) => {
    if (state.appearance !== previous.appearance) apply();
  });
  const query = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  const onSchemeChange = () => {
    if (store.getState().appearance.theme === 'system') apply();
  };
  query?.addEventListener('change', onSchemeChange);
  return () => {
    unsubscribe();
    query?.removeEventListener('change', onSchemeChange);
  };
}

export type SendWindowTheme = (theme: Theme) => Promise<unknown>;

// The shell's toolkit follows the page's theme, so native pop-ups, message boxes and tooltips match
// it: sent now and on every change of the theme. "system" hands the choice back to the desktop, whose
// setting the web view's scheme query reads in turn.
export function bindAppearanceToShell(store: AppearanceStore, send: SendWindowTheme): () => void {
  let sent: Theme | null = null;
  const tell = () => {
    const theme = store.getState().appearance.theme;
    if (theme === sent) return;
    sent = theme;
    send(theme).catch((error: unknown) => console.warn('[appearance] The window could not follow the appearance:', error));
  };
  tell();
  return store.subscribe(tell);
}
