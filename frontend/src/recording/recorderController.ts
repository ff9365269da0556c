// The workflow recorder control's state and every step of it: opening the dialog, choosing the
// target and window, previews, permissions, start, markers, the timer and stop.
import type { RecordingAdapter } from './adapter';
import { chooseTarget, chooseWindow, errorText, kMarkerKinds, startBlocker, startRequest, suitableWindows, type Toggles } from './recorderRules';
import type {
  PermissionKey,
  RecordingCaptureWindow,
  RecordingCaptureWindowPreview,
  RecordingMarkerKind,
  RecordingPermissionPreflight,
  RecordingPrep,
  RecordingSession,
  RecordingStartRequest,
  RecordingTarget,
} from './types';

export type RecorderStatus = 'idle' | 'loading' | 'preparing' | 'recording' | 'processing' | 'error';

export const kTimerMs = 1000;
export const kPreviewUnloadable = 'Window preview image could not be loaded. Refresh windows and try again.';

export interface RecorderState {
  status: RecorderStatus;
  dialogOpen: boolean;
  targets: RecordingTarget[];
  windows: RecordingCaptureWindow[];
  targetId: string;
  windowId: string | null;
  preview: RecordingCaptureWindowPreview | null;
  previewingId: string | null;
  refreshing: boolean;
  previewError: string | null;
  preflight: RecordingPermissionPreflight | null;
  requestingKey: PermissionKey | null;
  session: RecordingSession | null;
  elapsedMs: number;
  markerCount: number;
  lastMarkerLabel: string | null;
  prep: RecordingPrep;
  toggles: Toggles;
  error: string | null;
}

export interface RecorderClock {
  now: () => number;
  every: (ms: number, tick: () => void) => () => void;
}

const browserClock: RecorderClock = {
  now: () => Date.now(),
  every: (ms, tick) => {
    const timer = setInterval(tick, ms);
    return () => clearInterval(timer);
  },
};

export class RecorderController {
  state: RecorderState = {
    status: 'idle',
    dialogOpen: false,
    targets: [],
    windows: [],
    targetId: 'screen',
    windowId: null,
    preview: null,
    previewingId: null,
    refreshing: false,
    previewError: null,
    preflight: null,
    requestingKey: null,
    session: null,
    elapsedMs: 0,
    markerCount: 0,
    lastMarkerLabel: null,
    prep: { goal: '', successState: '', variableInputs: '', preferences: '', tosAcknowledged: false },
    toggles: { microphone: true, camera: false, executable: true },
    error: null,
  };
  private readonly listeners = new Set<() => void>();
  private stopTimer: (() => void) | null = null;
  private dropExternal: (() => void) | null = null;

  constructor(
    private readonly adapter: RecordingAdapter,
    private readonly onSessionStop: (session: RecordingSession | null) => void,
    private readonly clock: RecorderClock = browserClock,
  ) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<RecorderState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  attach(): void {
    this.dropExternal = this.adapter.onExternalStop((session) => this.finishStop(session));
  }

  dispose(): void {
    this.stopTimer?.();
    this.stopTimer = null;
    this.dropExternal?.();
    this.dropExternal = null;
    void this.adapter.clearWindowPreviews().catch(() => undefined);
  }

  selectedTarget(): RecordingTarget | undefined {
    return this.state.targets.find((target) => target.id === this.state.targetId);
  }

  request(): RecordingStartRequest | null {
    return startRequest(this.selectedTarget(), this.state.windowId, this.state.windows, this.state.prep, this.state.toggles);
  }

  blocker(): string | null {
    return startBlocker(this.request(), this.state.targets, this.state.preflight);
  }

  // The record button: opens the dialog, or stops a running recording.
  async press(): Promise<void> {
    const { status } = this.state;
    if (status === 'recording') return this.stop();
    if (status === 'loading' || status === 'preparing' || status === 'processing') return;
    await this.open();
  }

  async open(): Promise<void> {
    this.set({ dialogOpen: true, error: null, status: 'loading', preflight: null, windows: [], preview: null, previewError: null });
    try {
      const [targets, preflight, windows] = await Promise.all([
        this.adapter.listTargets(),
        this.adapter.checkPermissions().catch(() => null),
        this.adapter.listCaptureWindows().catch((error: unknown) => {
          this.set({ previewError: errorText(error) });
          return [] as RecordingCaptureWindow[];
        }),
      ]);
      const target = chooseTarget(targets, this.state.targetId);
      const window = chooseWindow(suitableWindows(windows, target?.kind), this.state.windowId);
      this.set({ targets, preflight, windows, targetId: target?.id ?? this.state.targetId, windowId: window?.id ?? null });
      if ((target?.kind === 'window' || target?.kind === 'browser') && window !== undefined) await this.fetchPreview(window.id);
      this.set({ status: 'idle' });
    } catch (error) {
      this.set({ status: 'error', error: errorText(error) });
    }
  }

  selectTarget(id: string): void {
    const target = this.state.targets.find((candidate) => candidate.id === id);
    if (target === undefined) return;
    const window = chooseWindow(suitableWindows(this.state.windows, target.kind), this.state.windowId);
    this.set({ targetId: id, preview: null, previewError: null, windowId: window?.id ?? null });
    if ((target.kind === 'window' || target.kind === 'browser') && window !== undefined) void this.fetchPreview(window.id);
  }

  async fetchPreview(windowId: string): Promise<void> {
    if (this.state.previewingId !== null) return;
    this.set({ windowId, previewingId: windowId, previewError: null });
    try {
      const preview = await this.adapter.captureWindowPreview(windowId);
      this.set({ preview });
    } catch (error) {
      this.set({ preview: null, previewError: errorText(error) });
    } finally {
      this.set({ previewingId: null });
    }
  }

  previewUnloadable(): void {
    this.set({ preview: null, previewError: kPreviewUnloadable });
  }

  async refreshWindows(): Promise<void> {
    if (this.state.refreshing) return;
    this.set({ refreshing: true, previewError: null });
    try {
      const windows = await this.adapter.listCaptureWindows();
      const target = this.selectedTarget();
      const window = chooseWindow(suitableWindows(windows, target?.kind), this.state.windowId);
      this.set({ windows, windowId: window?.id ?? null });
      if ((target?.kind === 'window' || target?.kind === 'browser') && window !== undefined) await this.fetchPreview(window.id);
      else this.set({ preview: null });
    } catch (error) {
      this.set({ previewError: errorText(error) });
    } finally {
      this.set({ refreshing: false });
    }
  }

  async requestPermission(key: PermissionKey): Promise<void> {
    if (this.state.requestingKey !== null) return;
    this.set({ requestingKey: key });
    try {
      this.set({ preflight: await this.adapter.requestPermission(key) });
    } catch (error) {
      this.set({ error: errorText(error), status: this.state.status === 'recording' ? 'recording' : 'idle' });
    } finally {
      this.set({ requestingKey: null });
    }
  }

  async openPermissionSettings(key: PermissionKey): Promise<void> {
    try {
      await this.adapter.openPermissionSettings(key);
    } catch (error) {
      this.set({ error: errorText(error), status: this.state.status === 'recording' ? 'recording' : 'idle' });
    }
  }

  // The page window came back into focus: a permission granted meanwhile shows.
  async recheckPermissions(): Promise<void> {
    const { dialogOpen, status } = this.state;
    if (!dialogOpen || status === 'loading' || status === 'preparing') return;
    try {
      this.set({ preflight: await this.adapter.checkPermissions() });
    } catch {
      // the old preflight stays
    }
  }

  setPrep(patch: Partial<RecordingPrep>): void {
    this.set({ prep: { ...this.state.prep, ...patch } });
  }

  setToggles(patch: Partial<Toggles>): void {
    this.set({ toggles: { ...this.state.toggles, ...patch } });
  }

  async start(): Promise<void> {
    const request = this.request();
    if (request === null || this.blocker() !== null || this.state.status === 'preparing') return;
    this.set({ status: 'preparing', error: null });
    try {
      const session = await this.adapter.start(request);
      void this.adapter.clearWindowPreviews().catch(() => undefined);
      this.set({ dialogOpen: false, preview: null, session, markerCount: 0, lastMarkerLabel: null, status: 'recording' });
      this.startTimer(session);
    } catch (error) {
      this.set({ status: 'error', error: errorText(error) });
    }
  }

  private startTimer(session: RecordingSession): void {
    this.stopTimer?.();
    const began = session.startedAtMs > 0 ? session.startedAtMs : this.clock.now();
    const tick = () => this.set({ elapsedMs: this.clock.now() - began });
    tick();
    this.stopTimer = this.clock.every(kTimerMs, tick);
  }

  closeDialog(): void {
    if (this.state.status === 'preparing') return;
    void this.adapter.clearWindowPreviews().catch(() => undefined);
    this.set({ dialogOpen: false, preview: null });
  }

  async addMarker(kind: RecordingMarkerKind): Promise<void> {
    if (this.state.status !== 'recording') return;
    try {
      await this.adapter.addMarker(kind);
      const label = kMarkerKinds.find((marker) => marker.kind === kind)?.label ?? null;
      this.set({ markerCount: this.state.markerCount + 1, lastMarkerLabel: label });
    } catch {
      // Only markers the backend accepted count.
    }
  }

  async stop(): Promise<void> {
    if (this.state.status !== 'recording') return;
    this.set({ status: 'processing', error: null });
    try {
      const session = await this.adapter.stop();
      this.finishStop(session);
    } catch (error) {
      this.set({ status: 'recording', error: errorText(error) });
    }
  }

  private finishStop(session: RecordingSession | null): void {
    this.stopTimer?.();
    this.stopTimer = null;
    this.set({ session: null, markerCount: 0, lastMarkerLabel: null, status: 'idle' });
    this.onSessionStop(session);
  }
}
