/**
 * The page's one transport to the desktop shell. Everything else in the page (typed command
 * wrappers, stores, the plug-in shims) is built on these exports:
 *
 *   invoke(command, args?)    → Promise of the command's JSON answer. It rejects with the
 *                               backend's error value unchanged (usually the message string the
 *                               page shows as it comes; {code, message} for the two retained
 *                               tool-result commands), or with a plain string when the page is
 *                               not running inside the desktop app.
 *   invokeRaw(command, body, headers)
 *                             → the same for the one kind of command that takes a file: the bytes
 *                               travel as the raw body and everything else in request headers
 *                               (the shell never sees them as JSON arguments).
 *   listen(event, callback)   → Promise of an unlisten function. Once it resolves, every event
 *                               of that name emitted by the backend (or by `emit`) reaches the
 *                               callback as { event, payload }. Unlistening twice is harmless.
 *   once(event, callback)     → the same, for one event.
 *   emit(event, payload?)     → Promise<void>: the event goes to the backend's own listeners and
 *                               to every window's page listeners, this one included.
 *   log(level, message)       → writes one line into the application log (stdout, log file).
 *   attachConsole()           → Promise of a detach function: the application's log records are
 *                               printed to this page's developer console. It prints with the
 *                               console methods captured at load, so a page that also forwards its
 *                               console to `log` does not loop.
 *   isNativeShell()           → whether the desktop bridge is there right now.
 *
 * How it travels: the shell keeps its script-message handler (the one with a promise reply) out
 * of reach of the page's own scripts and of every frame but the top one. Its top-frame script
 * listens for DOM events on `document`, which every script of this page shares but no frame of
 * another origin can reach; it forwards each call to the handler and posts the answer back the
 * same way. The shell takes the calling window and origin from the web view itself, never from
 * what this module sends. The bridge is looked up on every call, so a module that loads before
 * the shell's script still reaches the backend later.
 */

export type InvokeArgs = Record<string, unknown>;
export type Invoke = <T = unknown>(command: string, args?: InvokeArgs) => Promise<T>;

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventCallback<T = unknown> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => void;

export type LogLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error';

/** One record of the application log as `attachConsole` receives it (event "log://log"). */
export interface NativeLogRecord {
  level: 'TRACE' | 'DEBUG' | 'INFO' | 'WARN' | 'ERROR';
  module: string;
  message: string;
  timeMs: number;
}

/** The wire names shared with the shell's top-frame script (src/shell/gtk/bridge_script.cpp). */
export const wire = {
  request: 'tavro:ipc',
  reply: 'tavro:ipc-reply',
  event: 'tavro:event',
  separator: '\u0000',
} as const;

export const LOG_EVENT = 'log://log';

// The same rule as the shell's: a name the native side could not route is refused here, before
// a listener is registered for nothing.
const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

let nextCallId = 1;
const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<EventCallback<unknown>>>();
// The document whose DOM events are wired up; a different one (a test's stub) is wired anew.
let wiredDocument: EventTarget | undefined;

const consoleMethods = typeof console === 'undefined' ? undefined : { ...console };

function currentDocument(): EventTarget | undefined {
  return typeof document === 'undefined' ? undefined : (document as unknown as EventTarget | undefined);
}

function unavailable(command: string): string {
  return `Cannot run "${command}": the Tavro desktop bridge is not available (the page is not running inside the desktop app).`;
}

function onReply(event: Event): void {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== 'string') return;
  const cut = detail.indexOf(wire.separator);
  if (cut <= 0) return;
  const id = Number(detail.slice(0, cut));
  const call = pending.get(id);
  if (call === undefined) return;
  pending.delete(id);
  const kind = detail.charAt(cut + 1);
  let value: unknown;
  try {
    value = JSON.parse(detail.slice(cut + 2));
  } catch {
    call.reject(`The desktop bridge sent an unreadable answer: ${detail.slice(cut + 2, cut + 82)}`);
    return;
  }
  if (kind === 'R') call.resolve(value);
  else call.reject(value);
}

function deliver(message: { event?: unknown; payload?: unknown }): void {
  if (typeof message.event !== 'string') return;
  const callbacks = listeners.get(message.event);
  if (callbacks === undefined) return;
  const delivered: NativeEvent<unknown> = { event: message.event, payload: message.payload ?? null };
  // A copy, so a callback that unlistens (once) does not skip its neighbour.
  for (const callback of [...callbacks]) {
    try {
      callback(delivered);
    } catch (error) {
      consoleMethods?.error?.(`listener of "${message.event}" failed:`, error);
    }
  }
}

// The shell sends one event, or the events of one main-loop turn as a list, in emit order.
function onEvent(event: Event): void {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== 'string') return;
  let message: unknown;
  try {
    message = JSON.parse(detail);
  } catch {
    return;
  }
  const batch = Array.isArray(message) ? message : [message];
  for (const item of batch) {
    if (typeof item === 'object' && item !== null) deliver(item as { event?: unknown; payload?: unknown });
  }
}

function wireUp(target: EventTarget): void {
  if (wiredDocument === target) return;
  wiredDocument?.removeEventListener(wire.reply, onReply);
  wiredDocument?.removeEventListener(wire.event, onEvent);
  target.addEventListener(wire.reply, onReply);
  target.addEventListener(wire.event, onEvent);
  wiredDocument = target;
}

/** Whether the desktop shell's bridge answers in this page right now. */
export function isNativeShell(): boolean {
  const target = currentDocument();
  if (target === undefined) return false;
  // The shell's script cancels every request event it takes, an empty probe included.
  return !target.dispatchEvent(new CustomEvent(wire.request, { detail: '', cancelable: true }));
}

export function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  return call<T>(command, () => JSON.stringify(args));
}

// One request to the shell; `payload` is made only once the bridge is known to be there.
function call<T>(command: string, payload: () => string): Promise<T> {
  const target = currentDocument();
  if (target === undefined) return Promise.reject(unavailable(command));
  if (command.includes(wire.separator)) return Promise.reject(`command ${command} not found`);
  let text: string;
  try {
    text = payload();
  } catch (error) {
    return Promise.reject(`Cannot send the arguments of "${command}": ${String(error)}`);
  }
  wireUp(target);
  const id = nextCallId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    const detail = `${id}${wire.separator}${command}${wire.separator}${text}`;
    const taken = !target.dispatchEvent(new CustomEvent(wire.request, { detail, cancelable: true }));
    if (!taken) {
      pending.delete(id);
      reject(unavailable(command));
    }
  });
}

/** The marker of a raw-body request, where JSON arguments would begin. */
export const RAW_BODY_MARK = '\u0001';

function base64Of(bytes: Uint8Array): string {
  let binary = '';
  // In slices, so a large file does not overflow the argument list.
  for (let at = 0; at < bytes.length; at += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

/** Request headers as "name=value" pairs joined by "&", each side URI-component encoded. */
export function rawHeaderText(headers: Record<string, string>): string {
  return Object.entries(headers)
    .map(([name, value]) => `${encodeURIComponent(name)}=${encodeURIComponent(value)}`)
    .join('&');
}

export function invokeRaw<T = unknown>(
  command: string,
  body: Uint8Array,
  headers: Record<string, string> = {},
): Promise<T> {
  return call<T>(command, () => `${RAW_BODY_MARK}${rawHeaderText(headers)}${wire.separator}${base64Of(body)}`);
}

export async function listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  if (!EVENT_NAME.test(event)) {
    throw `Event name "${event}" is not valid: use letters, digits, "-", "/", ":" and "_"`;
  }
  const target = currentDocument();
  if (target !== undefined) wireUp(target);
  const erased = callback as EventCallback<unknown>;
  let callbacks = listeners.get(event);
  const first = callbacks === undefined || callbacks.size === 0;
  if (callbacks === undefined) {
    callbacks = new Set();
    listeners.set(event, callbacks);
  }
  callbacks.add(erased);
  let active = true;
  const unlisten: UnlistenFn = () => {
    if (!active) return;
    active = false;
    const current = listeners.get(event);
    if (current === undefined || !current.delete(erased) || current.size > 0) return;
    listeners.delete(event);
    // The shell stops sending the event to this page; nothing waits for that.
    invoke('plugin:event|unlisten', { event }).catch(() => {});
  };
  if (first) {
    try {
      await invoke('plugin:event|listen', { event });
    } catch (error) {
      unlisten();
      throw error;
    }
  }
  return unlisten;
}

export async function once<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  unlisten = await listen<T>(event, (delivered) => {
    if (fired) return;
    fired = true;
    unlisten?.();
    callback(delivered);
  });
  if (fired) unlisten();
  return unlisten;
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null });
}

export async function log(level: LogLevel, message: string): Promise<void> {
  await invoke('plugin:log|log', { level, message });
}

export function attachConsole(): Promise<UnlistenFn> {
  return listen<NativeLogRecord>(LOG_EVENT, ({ payload }) => {
    const line = `[${payload.module}] ${payload.message}`;
    switch (payload.level) {
      case 'TRACE':
      case 'DEBUG':
        consoleMethods?.debug?.(line);
        break;
      case 'WARN':
        consoleMethods?.warn?.(line);
        break;
      case 'ERROR':
        consoleMethods?.error?.(line);
        break;
      default:
        consoleMethods?.info?.(line);
    }
  });
}
