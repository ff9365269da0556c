import { describe, expect, it } from 'vitest';
import { browserPreflight, desktopRecordingAdapter, outsideTargets, previewPath } from './adapter';
import { RecorderController, type RecorderClock } from './recorderController';
import { chooseWindow, elapsedText, isBrowserApp, markerForKey, startBlocker, startRequest, suitableWindows } from './recorderRules';
import { captureWindow, preflight, scriptedBridge, target } from './testRecorder';
import { session } from './testSessions';
import type { RecordingPrep, RecordingSession } from './types';

const kPrep: RecordingPrep = { goal: 'g', successState: '', variableInputs: '', preferences: '', tosAcknowledged: true };
const kToggles = { microphone: true, camera: false, executable: true };

describe('the desktop adapter', () => {
  it('maps each operation to its command and rewrites a preview to the asset scheme', async () => {
    const { bridge, calls } = scriptedBridge({
      recording_list_targets: [target('screen')],
      recording_capture_window_preview: { windowId: 'w1', artifactUrl: 'file:///data/.previews/window%20preview.png', mimeType: 'image/png' },
      recording_start: session(),
      recording_stop: null,
      recording_add_marker: null,
      recording_request_permission: preflight([{ key: 'microphone' }]),
    });
    const adapter = desktopRecordingAdapter(bridge);
    expect(await adapter.listTargets()).toHaveLength(1);
    expect((await adapter.captureWindowPreview('w1')).artifactUrl).toBe('asset://localhost/%2Fdata%2F.previews%2Fwindow%20preview.png');
    await adapter.start(startRequest(target('screen'), null, [], kPrep, kToggles)!);
    expect(await adapter.stop()).toBeNull();
    await adapter.addMarker('varies');
    await adapter.requestPermission('microphone');
    expect(calls.map(([command, args]) => [command, Object.keys(args)])).toEqual([
      ['recording_list_targets', []],
      ['recording_capture_window_preview', ['windowId']],
      ['recording_start', ['request']],
      ['recording_stop', []],
      ['recording_add_marker', ['kind']],
      ['recording_request_permission', ['key']],
    ]);
  });

  it('answers its fallbacks outside the shell', async () => {
    const adapter = desktopRecordingAdapter(null);
    expect((await adapter.listTargets()).map((entry) => [entry.id, entry.isAvailable, entry.limitations])).toEqual(
      outsideTargets().map((entry) => [entry.id, false, ['Workflow recording is available from the Tavro Desktop native runtime.']]),
    );
    expect(await adapter.listCaptureWindows()).toEqual([]);
    expect(await adapter.checkPermissions()).toEqual(browserPreflight());
    expect(browserPreflight().checks.every((check) => check.status === 'unsupported' && !check.canRequest)).toBe(true);
    await expect(adapter.captureWindowPreview('w')).rejects.toThrow('Window previews are only available in Tavro Desktop.');
    await expect(adapter.start(startRequest(target('screen'), null, [], kPrep, kToggles)!)).rejects.toThrow('Workflow recording is only available in Tavro Desktop.');
    expect(await adapter.stop()).toBeNull();
  });

  it.each([
    [{ artifactPath: '/p/a.png', artifactUrl: 'file:///other.png' }, '/p/a.png'],
    [{ artifactPath: '  ', artifactUrl: 'file:///p/%C3%BC.png' }, '/p/ü.png'],
    [{ artifactUrl: 'file://server/share/a.png' }, '//server/share/a.png'],
    [{ artifactUrl: 'file://localhost/p/a.png' }, '/p/a.png'],
    [{ artifactUrl: 'file:///C:/x/a.png' }, 'C:/x/a.png'],
    [{ artifactUrl: 'data:image/png;base64,AAAA' }, null],
    [{ artifactUrl: 'not a url' }, null],
  ])('finds the local path of %j', (fields: { artifactPath?: string; artifactUrl: string }, path) => {
    expect(previewPath({ windowId: 'w', capturedAtMs: 0, mimeType: 'image/png', width: 1, height: 1, sizeBytes: 1, ...fields })).toBe(path);
  });

  it('stops on an external stop and hands a placeholder when the stop fails', async () => {
    const { bridge, emit } = scriptedBridge({ recording_stop: new Error('gone') });
    const adapter = desktopRecordingAdapter(bridge);
    const got: RecordingSession[] = [];
    adapter.onExternalStop((stopped) => got.push(stopped));
    await Promise.resolve();
    emit('recording://external-stop', { recordingId: '' });
    emit('recording://external-stop', { recordingId: 'rec-9' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(got).toEqual([{ id: 'rec-9', targetKind: 'screen', targetLabel: 'Workflow recording', startedAtMs: 0, outputDir: null, maxVideoHeight: 0 }]);
  });
});

describe('the rules', () => {
  it.each([
    ['Google Chrome', true],
    ['Chromium Browser', true],
    ['chromium', true],
    ['Firefox', true],
    ['Brave-Browser', true],
    ['Terminal', false],
    ['firefoxesr', false],
    ['', false],
  ])('%s is a browser: %s', (name, browser) => {
    expect(isBrowserApp(name)).toBe(browser);
  });

  it('offers only browsers to a browser target, and none to the screen', () => {
    const windows = [captureWindow('a', 'Google Chrome'), captureWindow('b', 'Terminal'), captureWindow('c', 'Chromium Browser')];
    expect(suitableWindows(windows, 'browser').map((window) => window.id)).toEqual(['a', 'c']);
    expect(suitableWindows(windows, 'window')).toHaveLength(3);
    expect(suitableWindows(windows, 'screen')).toEqual([]);
  });

  it('chooses the first recordable window when the focused one is not recordable', () => {
    const windows = [captureWindow('a', 'X', { isFocused: true, isRecordable: false }), captureWindow('b', 'Y')];
    expect(chooseWindow(windows, null)?.id).toBe('b');
    expect(chooseWindow(windows, 'a')?.id).toBe('b');
  });

  const blocked = (overrides: { prep?: Partial<RecordingPrep>; kind?: 'screen' | 'window' | 'browser'; windowId?: string | null; windows?: ReturnType<typeof captureWindow>[]; toggles?: Partial<typeof kToggles>; preflight?: ReturnType<typeof preflight> | null; available?: boolean } = {}) => {
    const kind = overrides.kind ?? 'screen';
    const chosen = target(kind, { isAvailable: overrides.available ?? true });
    const request = startRequest(chosen, overrides.windowId ?? null, overrides.windows ?? [], { ...kPrep, ...overrides.prep }, { ...kToggles, ...overrides.toggles });
    return startBlocker(request, [chosen], overrides.preflight ?? null);
  };

  it.each([
    ['nothing blocks a ready screen', {}, null],
    ['the policy box', { prep: { tosAcknowledged: false } }, 'Acknowledge the target service policy before recording.'],
    ['an unavailable target', { available: false }, 'Workflow recording target is not available: Full screen.'],
    ['a window target without a window', { kind: 'window' as const }, 'Select an app window before recording.'],
    ['a browser target without a window', { kind: 'browser' as const, windowId: 'x' }, 'Select a browser window before recording.'],
    ['bad bounds', { kind: 'window' as const, windowId: 'w', windows: [captureWindow('w', 'App', { bounds: { x: 0, y: 0, width: 0, height: 9 } })] }, 'Capture window bounds are invalid.'],
    ['a blank app name', { kind: 'window' as const, windowId: 'w', windows: [captureWindow('w', ' ')] }, 'Capture window app name is missing.'],
    ['a denied screen permission', { preflight: preflight([{ key: 'screen_recording', status: 'denied', label: 'Screen recording' }]) }, 'Screen recording permission is denied.'],
    ['an unsupported microphone', { preflight: preflight([{ key: 'microphone', status: 'unsupported', label: 'Microphone' }]) }, 'Microphone permission is not supported.'],
    ['a denied camera with the camera off', { preflight: preflight([{ key: 'camera', status: 'denied' }]) }, null],
    ['a denied microphone with the mic off', { toggles: { microphone: false }, preflight: preflight([{ key: 'microphone', status: 'denied' }]) }, null],
    ['a check not required for the kind', { preflight: preflight([{ key: 'screen_recording', status: 'denied', requiredFor: ['browser'] }]) }, null],
  ])('%s', (_name, overrides, text) => {
    expect(blocked(overrides)).toBe(text);
  });

  it('blocks before anything when the policy box is not ticked, whatever else', () => {
    expect(blocked({ kind: 'window', prep: { tosAcknowledged: false } })).toBe('Acknowledge the target service policy before recording.');
    expect(startBlocker(null, [], null)).toBe('Select a workflow recording target.');
  });

  it.each([
    [{ altKey: true, shiftKey: true, code: 'Digit1' }, 'varies'],
    [{ altKey: true, code: 'Digit4' }, 'confirm'],
    [{ altKey: true, ctrlKey: true, code: 'Digit1' }, undefined],
    [{ altKey: true, metaKey: true, code: 'Digit2' }, undefined],
    [{ altKey: false, code: 'Digit1' }, undefined],
    [{ altKey: true, code: 'Digit5' }, undefined],
  ])('reads the key %j as %s', (event, kind) => {
    expect(markerForKey({ ctrlKey: false, metaKey: false, ...event })?.kind).toBe(kind);
  });

  it.each([
    [0, '00:00'],
    [-5000, '00:00'],
    [65_000, '01:05'],
    [6_000_000, '100:00'],
  ])('shows %d ms as %s', (ms, text) => {
    expect(elapsedText(ms)).toBe(text);
  });
});

function manualClock(start = 1_000_000) {
  let now = start;
  const ticks = new Set<() => void>();
  const clock: RecorderClock = {
    now: () => now,
    every: (_ms, tick) => {
      ticks.add(tick);
      return () => ticks.delete(tick);
    },
  };
  return {
    clock,
    advance: (ms: number) => {
      now += ms;
      for (const tick of ticks) tick();
    },
    running: () => ticks.size,
  };
}

describe('the controller', () => {
  const windows = [captureWindow('w1', 'Google Chrome', { isFocused: true }), captureWindow('w2', 'Terminal')];
  const setup = (extra: Record<string, unknown> = {}) => {
    const script = scriptedBridge({
      recording_list_targets: [target('screen'), target('window'), target('browser')],
      recording_check_permissions: preflight([{ key: 'screen_recording' }]),
      recording_list_capture_windows: windows,
      recording_capture_window_preview: (args: Record<string, unknown>) => ({ windowId: args.windowId, artifactUrl: 'file:///p.png' }),
      recording_clear_window_previews: null,
      recording_start: session({ startedAtMs: 0, context: { prep: { successState: 'Done' } } }),
      recording_stop: session({ id: 'stopped' }),
      recording_add_marker: null,
      ...extra,
    });
    const stopped: Array<RecordingSession | null> = [];
    const time = manualClock();
    const controller = new RecorderController(desktopRecordingAdapter(script.bridge), (value) => stopped.push(value), time.clock);
    controller.attach();
    return { ...script, controller, stopped, time };
  };

  it('opens on the available screen target and idles', async () => {
    const { controller } = setup();
    await controller.press();
    expect(controller.state).toMatchObject({ status: 'idle', dialogOpen: true, targetId: 'screen', windowId: null });
  });

  it('previews the focused browser window when the browser target is chosen', async () => {
    const { controller, calls } = setup();
    await controller.open();
    controller.selectTarget('browser');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(controller.state.windowId).toBe('w1');
    expect(controller.state.preview?.artifactUrl).toBe('asset://localhost/%2Fp.png');
    expect(calls.filter(([command]) => command === 'recording_capture_window_preview')).toHaveLength(1);
  });

  it('shows a failed target list as the error', async () => {
    const { controller } = setup({ recording_list_targets: new Error('no display') });
    await controller.open();
    expect(controller.state).toMatchObject({ status: 'error', error: 'no display' });
  });

  it('records, counts accepted markers, times from the start and hands the stopped session', async () => {
    const { controller, stopped, time } = setup();
    await controller.open();
    controller.setPrep({ tosAcknowledged: true });
    await controller.start();
    expect(controller.state).toMatchObject({ status: 'recording', dialogOpen: false, elapsedMs: 0 });
    time.advance(61_000);
    expect(elapsedText(controller.state.elapsedMs)).toBe('01:01');
    await controller.addMarker('important');
    expect(controller.state).toMatchObject({ markerCount: 1, lastMarkerLabel: 'Important step' });
    await controller.stop();
    expect(controller.state.status).toBe('idle');
    expect(stopped.map((value) => value?.id)).toEqual(['stopped']);
    expect(time.running()).toBe(0);
  });

  it('keeps recording after a failed stop and a failed marker', async () => {
    const { controller } = setup({ recording_stop: new Error('busy'), recording_add_marker: new Error('no') });
    await controller.open();
    controller.setPrep({ tosAcknowledged: true });
    await controller.start();
    await controller.addMarker('varies');
    expect(controller.state).toMatchObject({ status: 'recording', markerCount: 0 });
    await controller.stop();
    expect(controller.state).toMatchObject({ status: 'recording', error: 'busy' });
  });

  it('ends on an external stop with the placeholder when the stop fails', async () => {
    const { controller, stopped, emit } = setup({ recording_stop: new Error('gone') });
    await controller.open();
    controller.setPrep({ tosAcknowledged: true });
    await controller.start();
    emit('recording://external-stop', { recordingId: 'rec-x' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(controller.state.status).toBe('idle');
    expect(stopped).toEqual([{ id: 'rec-x', targetKind: 'screen', targetLabel: 'Workflow recording', startedAtMs: 0, outputDir: null, maxVideoHeight: 0 }]);
  });

  it('keeps the dialog open while preparing, and adds no marker outside a recording', async () => {
    let release!: (value: unknown) => void;
    const { controller, calls } = setup({ recording_start: () => new Promise((resolve) => (release = resolve)) });
    await controller.open();
    await controller.addMarker('varies');
    expect(calls.some(([command]) => command === 'recording_add_marker')).toBe(false);
    controller.setPrep({ tosAcknowledged: true });
    const starting = controller.start();
    controller.closeDialog();
    expect(controller.state).toMatchObject({ status: 'preparing', dialogOpen: true });
    release(session());
    await starting;
    expect(controller.state.dialogOpen).toBe(false);
  });

  it('shows the backend refusal of a start in the open dialog', async () => {
    const { controller } = setup({ recording_start: new Error('A workflow recording is already active.') });
    await controller.open();
    controller.setPrep({ tosAcknowledged: true });
    await controller.start();
    expect(controller.state).toMatchObject({ status: 'error', dialogOpen: true, error: 'A workflow recording is already active.' });
  });
});
