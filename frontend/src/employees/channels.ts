// A hired employee's outside channels: the list, and connecting each kind by its method (a browser
// sign-in that returns a code, a pairing code scanned on the phone, a handle verified by a code).
// The vendor does the connecting; this only starts, follows and confirms it. One setup runs at a
// time, every call names the profile the panel opened with, and every step ends within 600 s.
import { createStore } from 'zustand/vanilla';
import type { FetchFunction } from '../api/apiFetch';
import { kScopedProfileHeader } from '../api/apiFetch';
import { readSseEvents } from '../api/sse';
import { envelopeData, kAgentBase, type ApiRequest, type EmployeesClient } from './client';

export const kStepTimeoutMs = 600_000;
export const kMaxReturnCode = 4_096;
export const kMaxPairingPayload = 8_192;
export const kQrWidth = 240;
export const kQrMargin = 2;
// Bounds on what a return address or the pairing stream may bring: far above any real one.
export const kMaxReturnAddress = 16_384;
export const kMaxPairingStreamBytes = 2 * 1024 * 1024;

export const kAccountChanged = 'The account changed. Open channel setup again.';
export const kNotConfigured = 'This channel is not available yet. Try again later.';
export const kCouldNotFinish = 'Channel setup could not finish. Check the channel status before trying again.';
export const kStepTimedOut = 'Channel setup timed out. Check the channel status before starting again.';
export const kInvalidSignIn = 'The channel returned an invalid sign-in address.';
export const kInstallDeclined = 'The channel install was declined, expired, or could not finish. Start again.';
export const kNoCode = 'The channel install returned no confirmation code. Start again.';
export const kCancelled = 'Channel setup cancelled.';
export const kReturnTimedOut = 'Channel setup timed out. Start again.';
export const kNotConfirmed = 'The channel has not confirmed its connection. Check its status before trying again.';
export const kBrowserFailed = 'The browser could not open. Try Continue again.';
export const kQrFailed = 'The pairing code could not be displayed. Start linking again.';
export const kPairingExpired = 'Pairing expired. Start linking again.';
export const kLinkingFailed = 'Linking failed. Start linking again.';
export const kPairingConnectionFailed = 'The pairing connection failed. Start linking again.';
export const kPairingEnded = 'Pairing ended before the account was linked. Start linking again.';
export const kInvalidPairing = 'Invalid channel pairing response.';
export const kCodeMismatch = 'That code did not match. Check the code and try again.';

export type ChannelStatus = 'connected' | 'pending' | 'not_connected';

export interface ChannelRecord {
  channel: string;
  status: ChannelStatus;
  address: string | null;
  textsPaused: boolean;
}

const kLabels: Record<string, string> = {
  imessage: 'iMessage',
  text: 'Text message',
  slack: 'Slack',
  discord: 'Discord',
  whatsapp: 'WhatsApp',
  signal: 'Signal',
};

export const channelLabel = (channel: string) => kLabels[channel] ?? channel;

export type SetupMethod = 'browser' | 'pairing' | 'handle';

export function setupMethod(channel: string): SetupMethod | null {
  if (channel === 'slack' || channel === 'discord') return 'browser';
  if (channel === 'whatsapp' || channel === 'signal') return 'pairing';
  if (channel === 'text' || channel === 'imessage') return 'handle';
  return null;
}

// Handle channels cannot be disconnected from here.
export const isHandleChannel = (channel: string) => setupMethod(channel) === 'handle';

export function statusLine(record: ChannelRecord): string {
  if (record.status === 'connected') return record.address !== null ? `Connected. Text ${record.address}` : 'Connected';
  if (record.status === 'pending') return 'Setup started, not finished';
  return 'Not connected';
}

export function connectLabel(record: ChannelRecord): string | null {
  const handle = isHandleChannel(record.channel);
  if (record.status === 'connected') return handle ? 'Verify another handle' : null;
  return record.status === 'pending' ? 'Continue setup' : 'Connect';
}

export const canDisconnect = (record: ChannelRecord) => !isHandleChannel(record.channel) && record.status !== 'not_connected';

const isObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

function unwrap(body: unknown): unknown {
  const data = envelopeData(body);
  return data === undefined ? body : data;
}

export function readChannel(value: unknown): ChannelRecord | null {
  if (!isObject(value) || text(value.channel) === null) return null;
  const status = value.status === 'connected' || value.status === 'pending' ? value.status : 'not_connected';
  return { channel: value.channel as string, status, address: text(value.address), textsPaused: value.texts_paused === true };
}

export function readChannels(body: unknown): ChannelRecord[] {
  const data = unwrap(body);
  const rows = isObject(data) && Array.isArray(data.channels) ? data.channels : [];
  return rows.map(readChannel).filter((row): row is ChannelRecord => row !== null);
}

const kNotConfiguredCodes = new Set(['channel_apps_not_configured', 'channel_lines_not_configured']);

// The line a failed channel call shows.
export function channelErrorText(error: unknown): string {
  if (error instanceof Error) return error.message !== '' ? error.message : kCouldNotFinish;
  let value = error;
  if (isObject(value) && isObject(value.error)) value = value.error;
  const code = isObject(value) ? (typeof value.code === 'string' ? value.code : typeof value.error === 'string' ? value.error : null) : null;
  return code !== null && kNotConfiguredCodes.has(code) ? kNotConfigured : kCouldNotFinish;
}

const kSignInHosts: Record<string, string> = { slack: 'slack.com', discord: 'discord.com' };

// The provider's own sign-in page over https, with nothing that could send the user elsewhere.
export function checkAuthorizeUrl(channel: string, value: unknown): string {
  const host = kSignInHosts[channel];
  if (host === undefined || typeof value !== 'string' || value.length > kMaxReturnAddress) throw new Error(kInvalidSignIn);
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(kInvalidSignIn);
  }
  if (url.protocol !== 'https:' || url.hostname !== host || url.username !== '' || url.password !== '' || url.port !== '') throw new Error(kInvalidSignIn);
  return url.toString();
}

export function returnAddress(base: string, state: string): URL {
  const url = new URL(base);
  url.searchParams.set('channel_install_state', state);
  return url;
}

export type ReturnVerdict = { kind: 'ignore' } | { kind: 'fail'; message: string } | { kind: 'code'; code: string };

// Whether an address the browser came back to belongs to this install, and what it brings.
export function judgeReturn(received: unknown, sent: URL, installId: string): ReturnVerdict {
  const ignore: ReturnVerdict = { kind: 'ignore' };
  if (typeof received !== 'string' || received.length > kMaxReturnAddress) return ignore;
  let url: URL;
  try {
    url = new URL(received);
  } catch {
    return ignore;
  }
  if (url.origin !== sent.origin || url.pathname !== sent.pathname || url.username !== '' || url.password !== '') return ignore;
  const state = sent.searchParams.get('channel_install_state');
  if (state === null || url.searchParams.get('channel_install_state') !== state) return ignore;
  if (url.searchParams.has('install_error')) return { kind: 'fail', message: kInstallDeclined };
  if (url.searchParams.get('install') !== installId) return ignore;
  const code = url.searchParams.get('code');
  if (code === null || code === '' || code.length > kMaxReturnCode) return { kind: 'fail', message: kNoCode };
  return { kind: 'code', code };
}

export type PairingEvent = { kind: 'linked' } | { kind: 'error'; expired: boolean } | { kind: 'pairing'; payload: string } | { kind: 'invalid' };

export function readPairingEvent(data: unknown): PairingEvent {
  if (!isObject(data)) return { kind: 'invalid' };
  if (data.linked === true) return { kind: 'linked' };
  if (data.error !== undefined && data.error !== null) return { kind: 'error', expired: data.error === 'pairing_expired' };
  if (typeof data.pairing === 'string' && data.pairing.length >= 1 && data.pairing.length <= kMaxPairingPayload) return { kind: 'pairing', payload: data.pairing };
  return { kind: 'invalid' };
}

// The stream cut off once it has brought more than `limit` bytes.
function bounded(body: ReadableStream<Uint8Array>, limit: number): ReadableStream<Uint8Array> {
  let seen = 0;
  return body.pipeThrough(
    new TransformStream<Uint8Array, Uint8Array>({
      transform(chunk, controller) {
        seen += chunk.byteLength;
        if (seen > limit) controller.error(new Error(kInvalidPairing));
        else controller.enqueue(chunk);
      },
    }),
  );
}

export interface Clock {
  setTimeout: (callback: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const kRealClock: Clock = {
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface ChannelsDeps {
  client: EmployeesClient;
  // The event stream is read as it comes, so it goes round the client.
  fetch: FetchFunction;
  apiBase: string;
  deploymentId: string;
  // The profile the panel opened with; every call names it and is refused once another is active.
  profileId: string | null;
  activeProfileId: () => string | null;
  // Where the browser comes back to, before the install's state is added.
  returnBase: () => Promise<string>;
  // Calls back with each return address the browser comes back to; answers the stop.
  listenReturns: (onAddress: (address: unknown) => void) => Promise<() => void>;
  // Opens the sign-in page in the user's browser; rejects when it cannot.
  openUrl: (url: string) => Promise<void>;
  renderQr: (payload: string) => Promise<string>;
  randomId?: () => string;
  clock?: Clock;
}

export interface ChannelsState {
  channels: ChannelRecord[] | null;
  // The channel being set up.
  setup: string | null;
  busy: boolean;
  error: string | null;
  notice: string | null;
  handle: string;
  code: string;
  codeSent: boolean;
  signInUrl: string | null;
  qrImage: string | null;
  confirmingDisconnect: string | null;
}

const kIdle = { setup: null, handle: '', code: '', codeSent: false, signInUrl: null, qrImage: null } as const;

// A failed reply's body, carried to the error-text rule without being taken for our own message.
class CallFailure {
  constructor(readonly body: unknown) {}
}

class PairingFailure extends Error {}

const failureValue = (error: unknown) => (error instanceof CallFailure ? error.body : error);

const abortError = (message: string) => new DOMException(message, 'AbortError');
const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

export function createChannels(deps: ChannelsDeps) {
  const clock = deps.clock ?? kRealClock;
  const randomId = deps.randomId ?? (() => crypto.randomUUID());
  const state = createStore<ChannelsState>()(() => ({
    channels: null,
    ...kIdle,
    busy: false,
    error: null,
    notice: null,
    confirmingDisconnect: null,
  }));
  const set = (patch: Partial<ChannelsState>) => state.setState(patch);
  // Everything the panel does ends when it closes.
  const panel = new AbortController();
  let step: AbortController | null = null;
  let stepTimer: unknown = null;
  let generation = 0;
  let listLoad = 0;

  const checkProfile = () => {
    if (deps.activeProfileId() !== deps.profileId) throw new Error(kAccountChanged);
  };
  const headers = (): Record<string, string> => (deps.profileId === null ? {} : { [kScopedProfileHeader]: deps.profileId });
  const path = (suffix = '') => `/deployments/{id}/channels${suffix}`;

  async function call(request: Omit<ApiRequest, 'base' | 'headers' | 'signal'>, signal: AbortSignal): Promise<unknown> {
    checkProfile();
    const result = await deps.client.request({ ...request, base: kAgentBase, headers: headers(), signal });
    if (signal.aborted) throw abortError(kCancelled);
    if (result.error !== undefined) {
      if (isAbort(result.error)) throw abortError(kCancelled);
      throw result.error instanceof Error ? result.error : new CallFailure(result.error);
    }
    return unwrap(result.data);
  }

  async function reload(): Promise<void> {
    const mine = ++listLoad;
    try {
      const body = await call({ method: 'GET', path: path(), pathParams: { id: deps.deploymentId } }, panel.signal);
      if (mine === listLoad) set({ channels: readChannels(body) });
    } catch (error) {
      if (mine === listLoad && !isAbort(error)) set({ error: channelErrorText(failureValue(error)), channels: state.getState().channels ?? [] });
    }
  }

  // Back to the list: the running step is abandoned and a late QR rendering has nothing to land on.
  function reset(): void {
    step?.abort(abortError(kCancelled));
    step = null;
    generation += 1;
    set({ ...kIdle, busy: false, error: null });
  }

  async function runStep(body: (signal: AbortSignal) => Promise<void>): Promise<void> {
    if (step !== null) return;
    const controller = new AbortController();
    step = controller;
    const signal = controller.signal;
    set({ busy: true, error: null });
    const timer = clock.setTimeout(() => {
      stepTimer = null;
      reset();
      set({ error: kStepTimedOut });
      void reload();
    }, kStepTimeoutMs);
    stepTimer = timer;
    try {
      await body(signal);
      if (!signal.aborted) await reload();
    } catch (error) {
      if (!signal.aborted && !isAbort(error)) {
        generation += 1;
        set({ error: channelErrorText(failureValue(error)), signInUrl: null, qrImage: null });
        await reload();
      }
    } finally {
      clock.clearTimeout(timer);
      if (stepTimer === timer) stepTimer = null;
      if (step === controller) {
        step = null;
        set({ busy: false });
      }
    }
  }

  const finish = (notice: string) => set({ ...kIdle, notice });

  async function browserInstall(channel: string, signal: AbortSignal): Promise<void> {
    const sent = returnAddress(await deps.returnBase(), randomId());
    // Listening starts before the install exists, so a quick return is never missed.
    const early: unknown[] = [];
    let deliver = (address: unknown) => {
      if (early.length < 16) early.push(address);
    };
    const stop = await deps.listenReturns((address) => deliver(address));
    try {
      const install = await call(
        { method: 'POST', path: path('/{channel}/install'), pathParams: { id: deps.deploymentId, channel }, body: { return_to: sent.toString() } },
        signal,
      );
      const installId = isObject(install) ? text(install.install_id) : null;
      const authorize = checkAuthorizeUrl(channel, isObject(install) ? install.authorize_url : undefined);
      if (installId === null) throw new Error(kCouldNotFinish);
      set({ signInUrl: authorize });
      // The step's own time-out, armed before this one, normally ends the wait first.
      const code = await new Promise<string>((resolve, reject) => {
        const timer = clock.setTimeout(() => reject(new Error(kReturnTimedOut)), kStepTimeoutMs);
        const settle = () => clock.clearTimeout(timer);
        const onAbort = () => {
          settle();
          reject(abortError(kCancelled));
        };
        if (signal.aborted) return onAbort();
        signal.addEventListener('abort', onAbort, { once: true });
        deliver = (address) => {
          const verdict = judgeReturn(address, sent, installId);
          if (verdict.kind === 'ignore') return;
          settle();
          signal.removeEventListener('abort', onAbort);
          deliver = () => {};
          if (verdict.kind === 'code') resolve(verdict.code);
          else reject(new Error(verdict.message));
        };
        for (const address of early.splice(0)) deliver(address);
      });
      const record = readChannel(
        await call(
          { method: 'POST', path: path('/{channel}/install/{install}/complete'), pathParams: { id: deps.deploymentId, channel, install: installId }, body: { code } },
          signal,
        ),
      );
      if (record?.status !== 'connected') throw new Error(kNotConfirmed);
      finish(`${channelLabel(channel)} connected.`);
    } finally {
      stop();
    }
  }

  async function pairing(channel: string, signal: AbortSignal): Promise<void> {
    const link = await call({ method: 'POST', path: path('/{channel}/link'), pathParams: { id: deps.deploymentId, channel } }, signal);
    const linkId = isObject(link) ? text(link.link_id) : null;
    if (linkId === null) throw new Error(kInvalidPairing);
    checkProfile();
    const url = `${deps.apiBase.replace(/\/+$/, '')}${kAgentBase}/deployments/${encodeURIComponent(deps.deploymentId)}/channels/${encodeURIComponent(channel)}/link/${encodeURIComponent(linkId)}/events`;
    let response: Response;
    try {
      response = await deps.fetch(url, { method: 'GET', headers: { ...headers(), Accept: 'text/event-stream' }, signal });
    } catch (error) {
      if (signal.aborted || isAbort(error)) throw abortError(kCancelled);
      throw new Error(kPairingConnectionFailed);
    }
    if (!response.ok || response.body === null) throw new Error(kPairingConnectionFailed);
    const label = channelLabel(channel);
    try {
      for await (const event of readSseEvents(bounded(response.body, kMaxPairingStreamBytes))) {
        if (signal.aborted) throw abortError(kCancelled);
        const read = readPairingEvent(event.data);
        if (read.kind === 'linked') {
          finish(`${label} connected.`);
          return;
        }
        if (read.kind === 'error') throw new PairingFailure(read.expired ? kPairingExpired : kLinkingFailed);
        if (read.kind === 'invalid') throw new PairingFailure(kInvalidPairing);
        show(read.payload, signal);
      }
    } catch (error) {
      if (error instanceof PairingFailure) throw new Error(error.message);
      if (signal.aborted || isAbort(error)) throw abortError(kCancelled);
      if (error instanceof Error && error.message === kInvalidPairing) throw error;
      throw new Error(kPairingConnectionFailed);
    }
    if (signal.aborted) throw abortError(kCancelled);
    throw new Error(kPairingEnded);
  }

  // Each payload outdates the one before, and only the newest rendering is shown.
  function show(payload: string, signal: AbortSignal): void {
    generation += 1;
    const mine = generation;
    deps.renderQr(payload).then(
      (image) => {
        if (mine === generation && !signal.aborted) set({ qrImage: image });
      },
      () => {
        if (mine !== generation || signal.aborted) return;
        reset();
        set({ error: kQrFailed });
      },
    );
  }

  function applyVerification(channel: string, body: unknown, checking: boolean): void {
    const record = readChannel(body);
    const approved = isObject(body) && body.status === 'approved';
    if (approved) {
      const address = record?.address ?? null;
      const label = channelLabel(channel);
      if (record?.textsPaused === true && address !== null) finish(`Connected, but texts are paused. Text START to ${address} to resume.`);
      else finish(`${label} connected.${address !== null ? ` Text ${address}.` : ''}`);
      return;
    }
    set({ codeSent: true });
    if (checking) set({ error: kCodeMismatch });
  }

  return {
    state,
    reload,

    connect(channel: string): void {
      if (step !== null) return;
      reset();
      set({ notice: null, setup: channel });
      const method = setupMethod(channel);
      if (method === 'browser') void runStep((signal) => browserInstall(channel, signal));
      else if (method === 'pairing') void runStep((signal) => pairing(channel, signal));
    },

    cancelSetup(): void {
      reset();
    },

    setHandle(value: string): void {
      if (!state.getState().codeSent) set({ handle: value });
    },
    setCode(value: string): void {
      set({ code: value });
    },
    // Back to the handle step, to change the handle or send a new code.
    useAnotherHandle(): void {
      set({ codeSent: false, code: '' });
    },

    // "Send verification code", then "Verify code" once a code was sent.
    submitHandle(): Promise<void> {
      const { setup: channel, handle, code, codeSent } = state.getState();
      if (channel === null || setupMethod(channel) !== 'handle' || handle.trim() === '' || (codeSent && code.trim() === '')) return Promise.resolve();
      return runStep(async (signal) => {
        try {
          const reply = await call(
            {
              method: 'POST',
              path: path(codeSent ? '/{channel}/verify/check' : '/{channel}/verify/start'),
              pathParams: { id: deps.deploymentId, channel },
              body: codeSent ? { handle: handle.trim(), code: code.trim() } : { handle: handle.trim() },
            },
            signal,
          );
          applyVerification(channel, reply, codeSent);
        } finally {
          if (!signal.aborted) set({ code: '' });
        }
      });
    },

    openSignIn(): Promise<void> {
      const url = state.getState().signInUrl;
      if (url === null) return Promise.resolve();
      return deps.openUrl(url).catch(() => set({ error: kBrowserFailed }));
    },

    askDisconnect(channel: string): void {
      set({ confirmingDisconnect: channel });
    },
    cancelDisconnect(): void {
      set({ confirmingDisconnect: null });
    },
    confirmDisconnect(): Promise<void> {
      const channel = state.getState().confirmingDisconnect;
      if (channel === null || step !== null) return Promise.resolve();
      set({ notice: null });
      return runStep(async (signal) => {
        try {
          await call({ method: 'DELETE', path: path('/{channel}'), pathParams: { id: deps.deploymentId, channel } }, signal);
          set({ notice: `${channelLabel(channel)} disconnected.` });
        } finally {
          set({ confirmingDisconnect: null });
        }
      });
    },

    close(): void {
      if (stepTimer !== null) clock.clearTimeout(stepTimer);
      stepTimer = null;
      step?.abort(abortError(kCancelled));
      step = null;
      panel.abort(abortError(kCancelled));
      generation += 1;
    },
  };
}

export type Channels = ReturnType<typeof createChannels>;
