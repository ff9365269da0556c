// The recorder control's rules apart from its view: which windows suit a target, what is chosen,
// the start request and what blocks it, the timer text and the marker keys.
import { makeChord, type KeyChord } from '../keybindings/chord';
import type {
  PermissionKey,
  RecordingCaptureWindow,
  RecordingMarkerKind,
  RecordingPermissionPreflight,
  RecordingPrep,
  RecordingStartRequest,
  RecordingTarget,
  RecordingTargetKind,
} from './types';

const kBrowsers = new Set(['arc', 'bravebrowser', 'dia', 'firefox', 'googlechrome', 'googlechromecanary', 'microsoftedge', 'opera', 'operagx', 'safari', 'vivaldi']);

export function isBrowserApp(appName: string): boolean {
  const name = appName.replace(/[^A-Za-z0-9]/g, '').toLowerCase();
  if (name === '') return false;
  return kBrowsers.has(name) || name.includes('chromium') || name.endsWith('browser');
}

export function suitableWindows(windows: readonly RecordingCaptureWindow[], kind: RecordingTargetKind | undefined): RecordingCaptureWindow[] {
  if (kind === 'browser') return windows.filter((window) => isBrowserApp(window.appName));
  if (kind === 'window') return [...windows];
  return [];
}

export function chooseTarget(targets: readonly RecordingTarget[], selectedId: string): RecordingTarget | undefined {
  const selected = targets.find((target) => target.id === selectedId);
  if (selected?.isAvailable === true) return selected;
  return targets.find((target) => target.isAvailable) ?? selected ?? targets[0];
}

export function chooseWindow(windows: readonly RecordingCaptureWindow[], selectedId: string | null): RecordingCaptureWindow | undefined {
  const selected = windows.find((window) => window.id === selectedId);
  if (selected?.isRecordable === true) return selected;
  return windows.find((window) => window.isRecordable && window.isFocused) ?? windows.find((window) => window.isRecordable);
}

// Focused first, then recordable, then by app name; at most 24.
export function listedWindows(windows: readonly RecordingCaptureWindow[]): RecordingCaptureWindow[] {
  return [...windows]
    .sort((a, b) => Number(b.isFocused) - Number(a.isFocused) || Number(b.isRecordable) - Number(a.isRecordable) || a.appName.localeCompare(b.appName))
    .slice(0, 24);
}

export interface Toggles {
  microphone: boolean;
  camera: boolean;
  executable: boolean;
}

export function startRequest(
  target: RecordingTarget | undefined,
  windowId: string | null,
  windows: readonly RecordingCaptureWindow[],
  prep: RecordingPrep,
  toggles: Toggles,
): RecordingStartRequest | null {
  if (target === undefined) return null;
  const picksWindow = target.kind === 'window' || target.kind === 'browser';
  const window = picksWindow ? suitableWindows(windows, target.kind).find((candidate) => candidate.id === windowId) : undefined;
  return {
    targetId: target.id,
    targetKind: target.kind,
    captureWindowId: picksWindow ? windowId : null,
    captureWindow: window === undefined ? null : { id: window.id, appName: window.appName, title: window.title, bounds: window.bounds },
    prep,
    includeMicrophone: toggles.microphone && target.capabilities.includes('microphone'),
    includeCamera: toggles.camera && target.capabilities.includes('camera'),
    executableUpgrade: toggles.executable && target.capabilities.includes('action_trace'),
  };
}

export function startBlocker(
  request: RecordingStartRequest | null,
  targets: readonly RecordingTarget[],
  preflight: RecordingPermissionPreflight | null,
): string | null {
  if (request === null) return 'Select a workflow recording target.';
  if (!request.prep.tosAcknowledged) return 'Acknowledge the target service policy before recording.';
  const target = targets.find((candidate) => candidate.id === request.targetId);
  if (target === undefined) return 'Unknown workflow recording target.';
  if (target.kind !== request.targetKind) return 'Workflow recording target kind does not match the selected target.';
  if (!target.isAvailable) return `Workflow recording target is not available: ${target.label}.`;
  const picksWindow = request.targetKind === 'window' || request.targetKind === 'browser';
  const selectText = request.targetKind === 'browser' ? 'Select a browser window before recording.' : 'Select an app window before recording.';
  if (picksWindow && ((request.captureWindowId ?? '').trim() === '' || (request.targetKind === 'browser' && request.captureWindow === null))) return selectText;
  if (picksWindow && request.captureWindow !== null) {
    const window = request.captureWindow;
    if (request.targetKind === 'browser' && !isBrowserApp(window.appName)) return selectText;
    if (request.captureWindowId !== window.id) return 'Capture window metadata does not match the selected window.';
    if (window.appName.trim() === '') return 'Capture window app name is missing.';
    if (!(window.bounds.width > 0) || !(window.bounds.height > 0)) return 'Capture window bounds are invalid.';
  }
  if (request.includeMicrophone && !target.capabilities.includes('microphone')) return 'Workflow recording target does not support microphone capture.';
  if (request.includeCamera && !target.capabilities.includes('camera')) return 'Workflow recording target does not support camera capture.';
  if (request.executableUpgrade && !target.capabilities.includes('action_trace')) return 'Workflow recording target does not support executable action tracing.';
  if (preflight !== null) {
    const needed = new Set<PermissionKey>(['screen_recording']);
    if (request.includeMicrophone) needed.add('microphone');
    if (request.includeCamera) needed.add('camera');
    if (request.executableUpgrade) needed.add('accessibility');
    const blocking = preflight.checks.find(
      (check) => check.requiredFor.includes(target.kind) && needed.has(check.key) && (check.status === 'denied' || check.status === 'unsupported'),
    );
    if (blocking !== undefined) return `${blocking.label} permission is ${blocking.status === 'denied' ? 'denied' : 'not supported'}.`;
  }
  return null;
}

export function capabilitySummary(target: RecordingTarget): string {
  const trace = target.capabilities.includes('action_trace');
  if (target.kind === 'browser' && trace) return 'DOM + video + transcript';
  if (trace) return 'actions + video';
  if (target.capabilities.includes('transcript')) return 'video + transcript';
  return target.capabilities.join(' + ');
}

export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

export interface MarkerKindInfo {
  kind: RecordingMarkerKind;
  // Shown in this platform's key names; `code` is what is matched.
  key: KeyChord;
  code: string;
  text: string;
  title: string;
  label: string;
}

export const kMarkerKinds: readonly MarkerKindInfo[] = [
  { kind: 'varies', key: makeChord('1', { alt: true }), code: 'Digit1', text: 'Varies', title: 'Mark variable input', label: 'This varies' },
  { kind: 'ignore', key: makeChord('2', { alt: true }), code: 'Digit2', text: 'Ignore', title: 'Mark incidental action', label: 'Ignore this' },
  { kind: 'important', key: makeChord('3', { alt: true }), code: 'Digit3', text: 'Important', title: 'Mark important step', label: 'Important step' },
  { kind: 'confirm', key: makeChord('4', { alt: true }), code: 'Digit4', text: 'Confirm', title: 'Mark needs confirmation', label: 'Needs confirmation' },
];

// Alt with a digit key by its physical code; never with Ctrl or Meta, Shift does not matter.
export function markerForKey(event: Pick<KeyboardEvent, 'altKey' | 'ctrlKey' | 'metaKey' | 'code'>): MarkerKindInfo | undefined {
  if (!event.altKey || event.ctrlKey || event.metaKey) return undefined;
  return kMarkerKinds.find((marker) => marker.code === event.code);
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return 'Recording failed.';
}
