// The backend's terminal records as the commands and events carry them.

export type TerminalCliKind = 'claude' | 'codex';
export type TerminalLaunchMode = 'normal' | 'yolo';
export type TerminalSignal = 'interrupt' | 'quit' | 'hangup' | 'terminate' | 'kill';

export interface TerminalBufferInfo {
  id: string;
  profileId: string;
  instanceId: string;
  title: string;
  cwd: string | null;
  command: string | null;
  cliKind: TerminalCliKind | null;
  inferCliKind: boolean;
  launchMode: TerminalLaunchMode;
  sessionId: string | null;
  sessionResumable: boolean;
  cols: number;
  rows: number;
  status: 'running' | 'exited';
  createdAt: number;
  updatedAt: number;
}

export interface TerminalAgentDescriptor {
  id: string;
  profileId: string;
  title: string;
  cliKind: TerminalCliKind;
  launchMode: TerminalLaunchMode;
  cwd: string | null;
  sessionId: string | null;
  sessionResumable: boolean;
  autoRestore: boolean;
  createdAt: number;
  updatedAt: number;
}

// One cell: `ch` a code point (0 = never written), `width` 0 for the tail of a wide character,
// `text` the whole grapheme when combining marks follow `ch`.
// Colours are 0xFFFFFFFF for the default, 0xFE00_00nn for palette index nn, else 0x00RRGGBB.
export interface GridCell {
  ch: number;
  width: number;
  text?: string;
  fg?: number;
  bg?: number;
  attrs?: number;
}

export const kAttrBold = 1;
export const kAttrItalic = 2;
export const kAttrUnderline = 4;
export const kAttrInverse = 8;
export const kAttrDim = 16;
export const kAttrStrike = 32;

export interface ScrollMove {
  top: number;
  bottom: number;
  delta: number;
}

export interface GridSnapshot {
  rows: number;
  cols: number;
  cells: GridCell[];
  cursorRow: number;
  cursorCol: number;
  cursorVisible?: boolean;
  cursorKeysApp?: boolean;
  bracketedPaste?: boolean;
  mouseTracking?: number;
  mouseSgr?: boolean;
  scrollbackLen?: number;
  scrollbackBase?: number;
  title?: string;
}

export interface SnapshotAnswer {
  seq: number;
  kind: string;
  payload: GridSnapshot;
}

export interface GridDiffEvent {
  bufferId: string;
  baseSeq: number;
  seq: number;
  scrolls?: ScrollMove[];
  rows: { row: number; cells: GridCell[] }[];
  cursorRow: number;
  cursorCol: number;
  cursorVisible: boolean;
  cursorKeysApp: boolean;
  bracketedPaste: boolean;
  rowsTotal: number;
  colsTotal: number;
  mouseTracking?: number;
  mouseSgr?: boolean;
  scrollbackLen?: number;
  scrollbackBase?: number;
  title?: string;
}

export interface ScrollbackAnswer {
  start: number;
  scrollbackBase: number;
  rows: GridCell[][];
  scrollbackLen: number;
}

export const kGridDiffEvent = 'terminal://grid-diff';
export const kTerminalExitEvent = 'terminal://exit';
