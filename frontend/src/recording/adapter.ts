// The recorder's operations as the control uses them, and the desktop form of each: a command or
// event inside the shell, a fallback outside it.
import { toAssetUrl } from '../bridge/assets';
import type {
  PermissionKey,
  RecordingCaptureWindow,
  RecordingCaptureWindowPreview,
  RecordingMarkerKind,
  RecordingPermissionPreflight,
  RecordingSession,
  RecordingStartRequest,
  RecordingTarget,
} from './types';

export interface RecordingAdapter {
  listTargets: () => Promise<RecordingTarget[]>;
  listCaptureWindows: () => Promise<RecordingCaptureWindow[]>;
  captureWindowPreview: (windowId: string) => Promise<RecordingCaptureWindowPreview>;
  clearWindowPreviews: () => Promise<void>;
  checkPermissions: () => Promise<RecordingPermissionPreflight>;
  requestPermission: (key: PermissionKey) => Promise<RecordingPermissionPreflight>;
  openPermissionSettings: (key: PermissionKey) => Promise<void>;
  start: (request: RecordingStartRequest) => Promise<RecordingSession>;
  stop: () => Promise<RecordingSession | null>;
  addMarker: (kind: RecordingMarkerKind) => Promise<void>;
  onExternalStop: (callback: (session: RecordingSession) => void) => () => void;
}

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;
type Listen = (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;

export interface DesktopBridge {
  invoke: Invoke;
  listen: Listen;
}

const kOutsideLimitation = 'Workflow recording is available from the Tavro Desktop native runtime.';

export function outsideTargets(): RecordingTarget[] {
  const target = (kind: RecordingTarget['kind'], label: string, detail: string, capabilities: RecordingTarget['capabilities']): RecordingTarget => ({
    id: kind,
    kind,
    label,
    detail,
    isAvailable: false,
    capabilities,
    limitations: [kOutsideLimitation],
  });
  return [
    target('screen', 'Full screen', 'Record the visible desktop and focused app actions.', ['video', 'microphone', 'cursor', 'transcript']),
    target('window', 'App window', 'Record one application window with accessibility-backed actions.', ['video', 'microphone', 'cursor', 'transcript']),
    target('browser', 'Browser', 'Record one selected browser window with DOM trace when available.', ['video', 'microphone', 'cursor', 'action_trace', 'transcript']),
  ];
}

export function browserPreflight(): RecordingPermissionPreflight {
  const all: RecordingTarget['kind'][] = ['screen', 'window', 'browser'];
  const recording = 'Native workflow recording permissions are only checked in Tavro Desktop.';
  return {
    platform: 'browser',
    checks: [
      { key: 'screen_recording', status: 'unsupported', label: 'Screen recording', message: recording, canRequest: false, requiredFor: all },
      { key: 'microphone', status: 'unsupported', label: 'Microphone', message: recording, canRequest: false, requiredFor: all },
      { key: 'camera', status: 'unsupported', label: 'Camera', message: recording, canRequest: false, requiredFor: [] },
      {
        key: 'accessibility',
        status: 'unsupported',
        label: 'Accessibility',
        message: 'Native workflow tracing permissions are only checked in Tavro Desktop.',
        canRequest: false,
        requiredFor: ['browser'],
      },
    ],
  };
}

// The local path of a preview's image: its path, else the path of a file URL.
export function previewPath(preview: RecordingCaptureWindowPreview): string | null {
  if (typeof preview.artifactPath === 'string' && preview.artifactPath.trim() !== '') return preview.artifactPath;
  let url: URL;
  try {
    url = new URL(preview.artifactUrl);
  } catch {
    return null;
  }
  if (url.protocol !== 'file:') return null;
  let path: string;
  try {
    path = decodeURIComponent(url.pathname);
  } catch {
    return null;
  }
  if (url.host !== '' && url.host !== 'localhost') return `//${url.host}${path}`;
  return /^\/[A-Za-z]:/.test(path) ? path.slice(1) : path;
}

export function withAssetUrl(preview: RecordingCaptureWindowPreview): RecordingCaptureWindowPreview {
  const path = previewPath(preview);
  return path === null ? preview : { ...preview, artifactUrl: toAssetUrl(path) };
}

export function placeholderSession(recordingId: string): RecordingSession {
  return { id: recordingId, targetKind: 'screen', targetLabel: 'Workflow recording', startedAtMs: 0, outputDir: null, maxVideoHeight: 0 };
}

// `bridge` is null outside the desktop shell.
export function desktopRecordingAdapter(bridge: DesktopBridge | null): RecordingAdapter {
  if (bridge === null) {
    return {
      listTargets: async () => outsideTargets(),
      listCaptureWindows: async () => [],
      captureWindowPreview: async () => {
        throw new Error('Window previews are only available in Tavro Desktop.');
      },
      clearWindowPreviews: async () => undefined,
      checkPermissions: async () => browserPreflight(),
      requestPermission: async () => browserPreflight(),
      openPermissionSettings: async () => undefined,
      start: async () => {
        throw new Error('Workflow recording is only available in Tavro Desktop.');
      },
      stop: async () => null,
      addMarker: async () => undefined,
      onExternalStop: () => () => undefined,
    };
  }
  const { invoke, listen } = bridge;
  const adapter: RecordingAdapter = {
    listTargets: async () => (await invoke('recording_list_targets', {})) as RecordingTarget[],
    listCaptureWindows: async () => (await invoke('recording_list_capture_windows', {})) as RecordingCaptureWindow[],
    captureWindowPreview: async (windowId) => withAssetUrl((await invoke('recording_capture_window_preview', { windowId })) as RecordingCaptureWindowPreview),
    clearWindowPreviews: async () => {
      await invoke('recording_clear_window_previews', {});
    },
    checkPermissions: async () => (await invoke('recording_check_permissions', {})) as RecordingPermissionPreflight,
    requestPermission: async (key) => (await invoke('recording_request_permission', { key })) as RecordingPermissionPreflight,
    openPermissionSettings: async (key) => {
      await invoke('recording_open_permission_settings', { key });
    },
    start: async (request) => (await invoke('recording_start', { request })) as RecordingSession,
    stop: async () => ((await invoke('recording_stop', {})) as RecordingSession | null) ?? null,
    addMarker: async (kind) => {
      await invoke('recording_add_marker', { kind });
    },
    onExternalStop: (callback) => {
      let unlisten: (() => void) | null = null;
      let dropped = false;
      void listen('recording://external-stop', (event) => {
        const payload = event.payload;
        const id = typeof payload === 'object' && payload !== null ? (payload as { recordingId?: unknown }).recordingId : undefined;
        if (typeof id !== 'string' || id === '') return;
        adapter.stop().then(
          (session) => callback(session ?? placeholderSession(id)),
          () => callback(placeholderSession(id)),
        );
      }).then((stop) => {
        if (dropped) stop();
        else unlisten = stop;
      });
      return () => {
        dropped = true;
        unlisten?.();
      };
    },
  };
  return adapter;
}
