// The page's way to the backend. Every client calls through here (or through the settings and
// link helpers beside it) rather than through the transport, so the desktop / browser split is
// decided in one place.
import * as native from './native';
import type { Invoke } from './native';

export type { EventCallback, Invoke, InvokeArgs, NativeEvent, UnlistenFn } from './native';

export const invoke = native.invoke;
export const listen = native.listen;
export const emit = native.emit;

// The shell sends this to a page that listens to it instead of closing the main window; the page
// then closes it with "plugin:window|destroy", or keeps it open.
export const kCloseRequestedEvent = 'window://close-requested';

export function isDesktop(): boolean {
  return native.isNativeShell();
}

// Clients branch on null and use their browser fallback (or refuse); no caller retries.
export async function desktopInvoke(): Promise<Invoke | null> {
  return isDesktop() ? native.invoke : null;
}

// Whether `error` is the backend's answer for a command whose handler is not built yet.
export function isNotAvailableYet(error: unknown, command: string): boolean {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : null;
  return text === `command \`${command}\` is not available yet`;
}

export function needsDesktopError(operation: string): string {
  return `${operation} needs the desktop runtime.`;
}

// The backend's log lines also appear in this page's console; the page works without it.
export async function attachLoggingConsole(): Promise<void> {
  if (!isDesktop()) return;
  try {
    await native.attachConsole();
  } catch (error) {
    console.warn('Failed to attach the log console:', error);
  }
}

export interface ValidationRuntimeInfo {
  isValidation: boolean;
  controlEnabled: boolean;
  identifier: string;
  oauthCallbackPort: number;
  processId: number;
}

const kDefaultCallbackPort = 8787;

function numberOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

export async function validationRuntimeInfo(): Promise<ValidationRuntimeInfo> {
  if (!isDesktop()) {
    return {
      isValidation: false,
      controlEnabled: false,
      identifier: 'browser',
      oauthCallbackPort: kDefaultCallbackPort,
      processId: 0,
    };
  }
  let reply: unknown;
  try {
    reply = await native.invoke('get_validation_runtime_info');
  } catch {
    reply = {};
  }
  const fields = typeof reply === 'object' && reply !== null ? (reply as Record<string, unknown>) : {};
  return {
    isValidation: fields.isValidation === true,
    controlEnabled: fields.controlEnabled === true,
    identifier: typeof fields.identifier === 'string' ? fields.identifier : 'unknown',
    oauthCallbackPort: numberOr(fields.oauthCallbackPort, kDefaultCallbackPort),
    processId: numberOr(fields.processId, 0),
  };
}

export async function oauthCallbackUrl(path: string): Promise<string> {
  if (!isDesktop()) return `${location.origin}${path}`;
  try {
    const url = await native.invoke('get_desktop_oauth_callback_url', { path });
    if (typeof url === 'string') return url;
  } catch {
    // The listener's default port is the best guess left.
  }
  return `http://127.0.0.1:${kDefaultCallbackPort}${path}`;
}
