// The shell's own state: which slide-out panel is open and how wide, the sidebar, and the
// views the main area can switch to. The open panel and its width survive reloads.
import { createStore } from 'zustand/vanilla';

export type PanelKind =
  | 'settings'
  | 'database'
  | 'tasks'
  | 'sessions'
  | 'meetings'
  | 'missioncontrol'
  | 'skills'
  | 'account';

export type PanelPresentation = 'wide' | 'reader' | 'docked' | 'overlay';

export const kPanelPresentation: Record<PanelKind, PanelPresentation> = {
  settings: 'wide',
  missioncontrol: 'wide',
  meetings: 'reader',
  skills: 'docked',
  database: 'overlay',
  tasks: 'overlay',
  sessions: 'overlay',
  account: 'overlay',
};

export const kPanelTitles: Record<PanelKind, string> = {
  settings: 'Settings',
  database: 'Database',
  tasks: 'Tasks',
  sessions: 'Sessions',
  meetings: 'Meetings',
  missioncontrol: 'Mission Control',
  skills: 'Skills',
  account: 'Account',
};

export const kFixedPanelWidths: Partial<Record<PanelKind, number>> = { settings: 860, missioncontrol: 860, meetings: 1040 };

export function isResizablePanel(panel: PanelKind): boolean {
  return kFixedPanelWidths[panel] === undefined;
}

export const kPanelStorageKey = 'tavro:slide_panel';
export const kPanelWidthStorageKey = 'tavro:slide-panel-width';
export const kDefaultPanelWidth = 420;
export const kMinPanelWidth = 320;

const kStoredPanels = new Set<string>(['settings', 'database', 'tasks', 'sessions', 'meetings', 'missioncontrol', 'skills']);

// The main area keeps this much beside a docked panel: the sidebar folds to its strip first, then the
// panel shrinks to its minimum, and past that the panel lies over the main area instead.
export const kMinMainWidth = 420;
// As --sidebar-width and --sidebar-collapsed-width in tokens.css.
export const kSidebarWidth = 264;
export const kSidebarStripWidth = 44;

export interface DockedFit {
  width: number;
  overlay: boolean;
}

export function sidebarNeedsFold(windowWidth: number, panelWidth: number): boolean {
  return windowWidth - kSidebarWidth - panelWidth < kMinMainWidth;
}

// The docked panel's drawn width for the window and the sidebar as they are; the stored width stays
// the user's.
export function dockedFit(windowWidth: number, sidebarCollapsed: boolean, panelWidth: number): DockedFit {
  const room = windowWidth - (sidebarCollapsed ? kSidebarStripWidth : kSidebarWidth) - kMinMainWidth;
  if (panelWidth <= room) return { width: panelWidth, overlay: false };
  if (room >= kMinPanelWidth) return { width: room, overlay: false };
  return { width: Math.min(panelWidth, windowWidth - kSidebarStripWidth), overlay: true };
}

export function maxPanelWidth(windowWidth: number): number {
  return Math.max(kMinPanelWidth, Math.floor(windowWidth * 0.6));
}

// A stored width below the minimum is taken as garbage (the default); above the maximum it is
// only too wide for this window.
export function readPanelWidth(stored: string | null, windowWidth: number): number {
  const width = stored === null ? NaN : Number(stored);
  if (!Number.isInteger(width) || width < kMinPanelWidth) return Math.min(kDefaultPanelWidth, maxPanelWidth(windowWidth));
  return Math.min(width, maxPanelWidth(windowWidth));
}

export function readStoredPanel(stored: string | null): PanelKind | null {
  return stored !== null && kStoredPanels.has(stored) ? (stored as PanelKind) : null;
}

export interface KeyValueStorage {
  read: (key: string) => string | null;
  write: (key: string, value: string) => void;
}

export type AccountMode = 'sign-in' | 'add-profile';

export interface ShellState {
  accountMode: AccountMode;
  sidebarCollapsed: boolean;
  // The sidebar was folded to make room for the docked panel, not by the user: it unfolds when the
  // room comes back.
  sidebarFoldedForPanel: boolean;
  windowWidth: number;
  panel: PanelKind | null;
  panelWidth: number;
  employeeDetailId: string | null;
  catalogOpen: boolean;
  // The conversation index backfill at mount has ended.
  ready: boolean;
  addFromVaultOpen: boolean;
  historySearchOpen: boolean;
  // Asks the meetings panel to focus its transcript search; the counter makes a repeat ask new.
  transcriptSearch: { text: string; request: number } | null;

  openPanel: (panel: PanelKind) => void;
  togglePanel: (panel: PanelKind) => void;
  // Reports whether a panel was open, so Escape with nothing to close goes on to the page.
  closePanel: () => boolean;
  openAccount: (signedIn: boolean) => void;
  toggleSidebar: () => void;
  // While dragging: the width follows the pointer; persist when the drag ends.
  setPanelWidth: (width: number, windowWidth: number) => void;
  storePanelWidth: () => void;
  fitPanelWidth: (windowWidth: number) => void;
  openEmployee: (employeeId: string) => void;
  closeEmployee: () => void;
  openCatalog: () => boolean;
  closeCatalog: () => void;
  setReady: (ready: boolean) => void;
  setAddFromVaultOpen: (open: boolean) => void;
  setHistorySearchOpen: (open: boolean) => void;
  searchTranscripts: (text: string) => void;
}

export const createShellStore = (storage: KeyValueStorage, windowWidth: number) =>
  createStore<ShellState>()((set, get) => {
    const foldForDock = () => {
      const state = get();
      const tight = state.panel !== null && kPanelPresentation[state.panel] === 'docked' && sidebarNeedsFold(state.windowWidth, state.panelWidth);
      if (tight && !state.sidebarCollapsed) set({ sidebarCollapsed: true, sidebarFoldedForPanel: true });
      else if (!tight && state.sidebarFoldedForPanel) set({ sidebarCollapsed: false, sidebarFoldedForPanel: false });
    };
    const show = (panel: PanelKind | null) => {
      set({ panel });
      foldForDock();
      // The account panel is a detour: a reload brings back whatever was open before it.
      if (panel !== 'account') storage.write(kPanelStorageKey, panel ?? 'null');
    };
    const firstPanel = readStoredPanel(storage.read(kPanelStorageKey));
    const firstWidth = readPanelWidth(storage.read(kPanelWidthStorageKey), windowWidth);
    const firstFold = firstPanel !== null && kPanelPresentation[firstPanel] === 'docked' && sidebarNeedsFold(windowWidth, firstWidth);
    return {
      accountMode: 'sign-in',
      sidebarCollapsed: firstFold,
      sidebarFoldedForPanel: firstFold,
      windowWidth,
      panel: firstPanel,
      panelWidth: firstWidth,
      employeeDetailId: null,
      catalogOpen: false,
      ready: false,
      addFromVaultOpen: false,
      historySearchOpen: false,
      transcriptSearch: null,

      openPanel: (panel) => show(panel),
      togglePanel: (panel) => show(get().panel === panel ? null : panel),
      closePanel: () => {
        if (get().panel === null) return false;
        show(null);
        return true;
      },
      openAccount: (signedIn) => {
        set({ accountMode: signedIn ? 'add-profile' : 'sign-in' });
        show('account');
      },
      // The user's choice wins over a fold made for the panel; the panel shrinks or overlays instead.
      toggleSidebar: () => set({ sidebarCollapsed: !get().sidebarCollapsed, sidebarFoldedForPanel: false }),
      setPanelWidth: (width, currentWindowWidth) => {
        const asked = Number.isFinite(width) ? Math.round(width) : kMinPanelWidth;
        const bounded = Math.min(Math.max(asked, kMinPanelWidth), maxPanelWidth(currentWindowWidth));
        set({ panelWidth: bounded });
        foldForDock();
      },
      storePanelWidth: () => storage.write(kPanelWidthStorageKey, String(get().panelWidth)),
      fitPanelWidth: (currentWindowWidth) => {
        const bounded = Math.min(get().panelWidth, maxPanelWidth(currentWindowWidth));
        if (bounded !== get().panelWidth) set({ panelWidth: bounded });
        if (currentWindowWidth !== get().windowWidth) set({ windowWidth: currentWindowWidth });
        foldForDock();
      },
      openEmployee: (employeeId) => set({ employeeDetailId: employeeId, catalogOpen: false }),
      closeEmployee: () => set({ employeeDetailId: null }),
      openCatalog: () => {
        const hadEmployee = get().employeeDetailId !== null;
        set({ employeeDetailId: null, catalogOpen: true });
        return hadEmployee;
      },
      closeCatalog: () => set({ catalogOpen: false }),
      setReady: (ready) => set({ ready }),
      setAddFromVaultOpen: (open) => set({ addFromVaultOpen: open }),
      setHistorySearchOpen: (open) => set({ historySearchOpen: open }),
      searchTranscripts: (text) => {
        show('meetings');
        set({ transcriptSearch: { text, request: (get().transcriptSearch?.request ?? 0) + 1 } });
      },
    };
  });

export type ShellStore = ReturnType<typeof createShellStore>;

export function localStorageBacked(): KeyValueStorage {
  return {
    read: (key) => {
      try {
        return localStorage.getItem(key);
      } catch {
        return null;
      }
    },
    write: (key, value) => {
      try {
        localStorage.setItem(key, value);
      } catch {
        // A refused write only costs the panel's memory across reloads.
      }
    },
  };
}
