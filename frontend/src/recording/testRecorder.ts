// A scripted recorder backend for the control's tests: answers per command, every call kept.
import type { DesktopBridge } from './adapter';
import type { RecordingCaptureWindow, RecordingPermissionPreflight, RecordingTarget } from './types';

export function target(kind: RecordingTarget['kind'], overrides: Partial<RecordingTarget> = {}): RecordingTarget {
  const capabilities: RecordingTarget['capabilities'] = kind === 'browser' ? ['video', 'microphone', 'action_trace', 'transcript'] : ['video', 'microphone', 'transcript'];
  return { id: kind, kind, label: kind === 'screen' ? 'Full screen' : kind === 'window' ? 'App window' : 'Browser', detail: `${kind} detail`, isAvailable: true, capabilities, limitations: [], ...overrides };
}

export function captureWindow(id: string, appName: string, overrides: Partial<RecordingCaptureWindow> = {}): RecordingCaptureWindow {
  return {
    id,
    platformId: id,
    pid: 1,
    appName,
    title: `${appName} window`,
    bounds: { x: 0, y: 0, width: 800, height: 600 },
    isFocused: false,
    isMinimized: false,
    isRecordable: true,
    ...overrides,
  };
}

export function preflight(checks: Array<Partial<RecordingPermissionPreflight['checks'][number]> & { key: RecordingPermissionPreflight['checks'][number]['key'] }>): RecordingPermissionPreflight {
  return {
    platform: 'linux',
    checks: checks.map((check) => ({ status: 'granted', label: check.key, message: '', canRequest: false, requiredFor: ['screen', 'window', 'browser'], ...check })),
  };
}

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export function scriptedBridge(answers: Record<string, Answer>) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const handlers = new Map<string, (event: { payload: unknown }) => void>();
  const bridge: DesktopBridge = {
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (!(command in answers)) throw new Error(`unscripted ${command}`);
      const answer = answers[command];
      const value = typeof answer === 'function' ? (answer as (args: Record<string, unknown>) => unknown)(args) : answer;
      if (value instanceof Error) throw value;
      return await value;
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  return { bridge, calls, emit: (event: string, payload: unknown) => handlers.get(event)?.({ payload }), handlers };
}
