// The page's half of support reporting: hooks on the console, uncaught errors and rejected promises,
// a ring of recent console lines, one signature per failure so each is sent once per page session,
// the redaction of every text, the 5 MiB fit, and the hand-over to the backend's
// `submit_support_report`. Nothing is sent until the automatic-reports setting is known, nor while
// it is off.
import { browserBuildInfo, browserInstallId, browserSessionHash, submitFromBrowser, type BrowserSupportDeps } from './browserReporting';
import { redactString } from './redaction';

export const kMaxReportBytes = 5_242_880;
const kLogEntries = 600;
const kLogMessageCharacters = 4096;
const kRememberedSignatures = 256;
const kHttpBodyCharacters = 65_536;
const kHalvingFloor = 1024;
const kTruncatedMarker = '...[truncated]';
// Calls whose replies may echo a typed secret or a credential's identity: a report names the
// failure but keeps none of their body.
const kBodylessPaths = [/\/connectors\/[^/]+\/verify(\?|$)/, /\/credentials(\/|\?|$)/, /\/model-credential\//, /\/managed-agent-secrets\//, /\/model-sign-ins\//];
const keepsNoBody = (url: string) => {
  let path = url;
  try {
    path = new URL(url).pathname;
  } catch {
    // Not a URL: the text as it is.
  }
  return kBodylessPaths.some((pattern) => pattern.test(path));
};

export interface HttpDetails {
  method: string;
  url: string;
  status?: number;
  body?: string;
}
export interface ToolCallRef {
  name: unknown;
  id: unknown;
}
export interface AgentContext {
  model?: string;
  provider?: string;
  region?: string;
  tool_calls?: ToolCallRef[];
}
export interface SupportInput {
  kind?: string;
  message?: string;
  stack?: string[];
  http?: HttpDetails;
  agentContext?: AgentContext;
}
export interface LogEntry {
  ts: string;
  level: 'ERROR' | 'WARN';
  module: string;
  message: string;
}
export type Bundle = Record<string, unknown> & {
  truncated: boolean;
  error: { kind: string; message: string; stack: string[] };
  log_slice: LogEntry[];
  http?: HttpDetails;
};

export interface ReporterDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen?: (event: string, callback: (event: { payload: unknown }) => void) => Promise<unknown>;
  console: Pick<Console, 'error' | 'warn'>;
  sessionId?: string;
  now?: () => Date;
  // Outside the desktop shell: identifiers kept in the browser and the bundle posted to the vendor.
  browser?: BrowserSupportDeps;
}

export function cutText(text: string, length: number): string {
  return text.slice(0, Math.max(0, length - 16)) + kTruncatedMarker;
}

const kUuidSegment = /\/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi;

export function normalizeStackLine(line: string): string {
  return line
    .replace(/file:\/\/\/[^\s)]*?(?=:\d+:\d+|\)|\s|$)/g, 'file:///$PATH')
    .replace(/(\/Users|\/home)\/[^/\s)]+/g, '$HOME')
    .replace(/[A-Z]:\\Users\\[^\\\s)]+/gi, '$HOME')
    .replace(/:\d+:\d+/g, ':N:N')
    .trim();
}

export function normalizeUrlPath(url: string): string {
  let path = url;
  try {
    path = new URL(url).pathname;
  } catch {
    // Not a URL: the text itself.
  }
  return path.replace(kUuidSegment, '/$ID').replace(/\/\d+/g, '/$N');
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

export async function supportSignature(input: { kind: string; stack: string[]; http?: HttpDetails | undefined }): Promise<string> {
  let text = `${input.kind}\n${input.stack.slice(0, 3).map(normalizeStackLine).join('\n')}`;
  if (input.stack.length === 0 && input.http !== undefined) {
    text += `\n${input.http.method} ${normalizeUrlPath(input.http.url)} ${input.http.status ?? '?'}`;
  }
  return sha256Hex(text);
}

const kToolText = /^[A-Za-z][A-Za-z0-9_.\-:]{0,63}$/;
const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function toolText(value: unknown, allowUuid: boolean): string {
  if (typeof value !== 'string') return '<redacted>';
  if (kToolText.test(value) || (allowUuid && kUuid.test(value))) return value;
  return `<redacted len=${value.length}>`;
}

export function scrubBundle(bundle: Bundle): Bundle {
  const out: Bundle = {
    ...bundle,
    error: {
      kind: redactString(bundle.error.kind),
      message: redactString(bundle.error.message),
      stack: bundle.error.stack.map(redactString),
    },
    log_slice: bundle.log_slice.map((entry) => ({ ...entry, module: redactString(entry.module), message: redactString(entry.message) })),
  };
  if (bundle.http !== undefined) {
    out.http = {
      ...bundle.http,
      method: redactString(bundle.http.method),
      url: redactString(bundle.http.url),
      ...(bundle.http.body === undefined ? {} : { body: redactString(bundle.http.body) }),
    };
  }
  const context = bundle.agent_context as AgentContext | undefined;
  if (context !== undefined) {
    const scrubbed: AgentContext = {};
    if (context.model !== undefined) scrubbed.model = redactString(context.model);
    if (context.provider !== undefined) scrubbed.provider = redactString(context.provider);
    if (context.region !== undefined) scrubbed.region = redactString(context.region);
    if (context.tool_calls !== undefined) {
      scrubbed.tool_calls = context.tool_calls.map((call) => ({ name: toolText(call.name, false), id: toolText(call.id, true) }));
    }
    out.agent_context = scrubbed;
  }
  return out;
}

function byteLength(bundle: Bundle): number {
  return new TextEncoder().encode(JSON.stringify(bundle)).length;
}

// Cuts in a fixed order until the bundle fits: the oldest quarter of the log, then half of a long HTTP
// body, half of the stack lines, half of a long message; when nothing is left to cut it goes as it is.
export function fitBundle(bundle: Bundle, limit = kMaxReportBytes): Bundle {
  const out: Bundle = { ...bundle, error: { ...bundle.error, stack: [...bundle.error.stack] }, log_slice: [...bundle.log_slice] };
  if (bundle.http !== undefined) out.http = { ...bundle.http };
  while (byteLength(out) > limit) {
    out.truncated = true;
    const body = out.http?.body;
    if (out.log_slice.length > 0) {
      out.log_slice = out.log_slice.slice(Math.ceil(out.log_slice.length / 4));
    } else if (out.http !== undefined && body !== undefined && body.length > kHalvingFloor) {
      out.http.body = cutText(body, Math.ceil(body.length / 2));
    } else if (out.error.stack.length > 0) {
      out.error.stack = out.error.stack.slice(0, Math.floor(out.error.stack.length / 2));
    } else if (out.error.message.length > kHalvingFloor) {
      out.error.message = cutText(out.error.message, Math.ceil(out.error.message.length / 2));
    } else {
      break;
    }
  }
  return out;
}

function osOf(platform: string): string {
  const text = platform.toLowerCase();
  if (text.includes('windows') || text.includes('win32')) return 'windows';
  if (text.includes('linux')) return 'linux';
  return 'darwin';
}

function archOf(platform: string): string {
  const text = platform.toLowerCase();
  return text.includes('x86_64') || text.includes('x64') || text.includes('amd64') ? 'x86_64' : 'aarch64';
}

function textOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.stack ?? `${value.name}: ${value.message}`;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

// A thrown value as {kind, message, stack}.
export function normalizeThrown(value: unknown): { kind: string; message: string; stack: string[] } {
  if (value instanceof Error) {
    return {
      kind: value.name || 'Error',
      message: value.message || value.name || 'Error',
      stack: (value.stack ?? '').split('\n').filter((line) => line.trim() !== ''),
    };
  }
  if (typeof value === 'string') return { kind: 'Error', message: value, stack: [] };
  return { kind: 'Error', message: textOf(value), stack: [] };
}

export function formatError(value: unknown): string {
  const { kind, message, stack } = normalizeThrown(value);
  return stack.length > 0 ? `${kind}: ${message}\n${stack.join('\n')}` : `${kind}: ${message}`;
}

const isHex = (text: string, length: number) => new RegExp(`^[0-9a-f]{${length}}$`).test(text);

export function createSupportReporter(deps: ReporterDeps) {
  const now = deps.now ?? (() => new Date());
  const sessionId = deps.sessionId ?? crypto.randomUUID();
  const ring: LogEntry[] = [];
  const remembered: string[] = [];
  let enabled: boolean | null = null;
  let settingKnown: () => void = () => {};
  const known = new Promise<void>((resolve) => {
    settingKnown = resolve;
  });
  let swept = false;
  let building = false;

  const log = (level: LogEntry['level'], module: string, message: string) => {
    const cut = message.length > kLogMessageCharacters ? message.slice(0, kLogMessageCharacters) + kTruncatedMarker : message;
    ring.push({ ts: now().toISOString(), level, module, message: cut });
    if (ring.length > kLogEntries) ring.splice(0, ring.length - kLogEntries);
  };

  const remember = (signature: string): boolean => {
    if (remembered.includes(signature)) return false;
    remembered.push(signature);
    if (remembered.length > kRememberedSignatures) remembered.shift();
    return true;
  };

  const submitToBackend = async (bundle: Bundle): Promise<string> => {
    try {
      await deps.invoke('submit_support_report', { bundle });
      return 'ok';
    } catch (error) {
      return `submit_support_report failed: ${redactString(formatError(error))}`;
    }
  };

  const submit = async (bundle: Bundle, signature: string) => {
    const reason = deps.browser === undefined ? await submitToBackend(bundle) : await submitFromBrowser(deps.browser, bundle, redactString);
    if (reason !== 'ok') deps.console.warn(`[support-report] submit failed (signature=${signature.slice(0, 8)}, reason=${reason})`);
  };

  const identifiers = async (): Promise<[Record<string, unknown> | null, Record<string, unknown> | null]> => {
    const browser = deps.browser;
    if (browser !== undefined) {
      const sessionHash = await browserSessionHash(sessionId, browser.sha256).catch(() => '');
      return [{ install_id: browserInstallId(browser), session_id_hash: sessionHash }, browserBuildInfo(browser.platform)];
    }
    return Promise.all([
      deps.invoke('get_support_report_ids', { sessionId }).catch(() => null) as Promise<Record<string, unknown> | null>,
      deps.invoke('get_build_info').catch(() => null) as Promise<Record<string, unknown> | null>,
    ]);
  };

  const captureSupportError = async (input: SupportInput): Promise<void> => {
    if (building) return;
    building = true;
    let error: Bundle['error'];
    try {
      error = { kind: input.kind ?? 'Error', message: input.message ?? 'Unknown error', stack: input.stack ?? [] };
    } finally {
      building = false;
    }
    await known;
    if (enabled !== true) return;
    const signature = await supportSignature({ kind: error.kind, stack: error.stack, http: input.http });
    if (!isHex(signature, 64)) return;
    if (!remember(signature)) {
      log('WARN', 'support-report', `dropped duplicate signature: ${signature.slice(0, 8)}`);
      return;
    }
    const [ids, build] = await identifiers();
    const installId = String(ids?.install_id ?? '').toLowerCase();
    const sessionHash = String(ids?.session_id_hash ?? '').toLowerCase();
    if (!isHex(installId, 16) || !isHex(sessionHash, 16)) return;
    const platform = String(build?.os ?? '');
    const bundle: Bundle = {
      schema_version: 1,
      signature,
      install_id: installId,
      session_id_hash: sessionHash,
      app_version: String(build?.app_version || 'unknown'),
      shell_version: String(build?.shell_version || 'unknown'),
      os: osOf(platform),
      arch: archOf(platform),
      timestamp: now().toISOString(),
      crash_recovery: false,
      truncated: false,
      error,
      ...(input.http === undefined ? {} : { http: input.http }),
      log_slice: ring.map((entry) => ({ ...entry })),
      ...(input.agentContext === undefined ? {} : { agent_context: input.agentContext }),
    };
    void submit(fitBundle(scrubBundle(bundle)), signature);
  };

  const setAutomaticReportsEnabled = async (on: boolean): Promise<void> => {
    enabled = on;
    settingKnown();
    // The backend's own reports and its crash sweep exist only inside the desktop shell.
    if (deps.browser !== undefined) return;
    try {
      await deps.invoke('set_automatic_error_reports_enabled', { enabled: on });
    } catch (failure) {
      deps.console.warn('[support-report] could not apply the automatic error report setting natively:', formatError(failure));
      return;
    }
    if (swept) return;
    swept = true;
    await deps.invoke('sweep_support_crash_reports').catch(() => undefined);
  };

  const captureThrown = (fallbackKind: string, value: unknown) => {
    const normal = normalizeThrown(value);
    const kind = value instanceof Error ? normal.kind : fallbackKind;
    void captureSupportError({ kind, message: normal.message, stack: normal.stack });
  };

  const captureHttpFailure = async (request: Request, response: Response): Promise<void> => {
    if (response.status < 400 || request.url.includes('/support/report')) return;
    let body: string | undefined;
    try {
      body = keepsNoBody(request.url) ? undefined : await response.clone().text();
    } catch {
      body = undefined;
    }
    if (body !== undefined && body.length > kHttpBodyCharacters) body = body.slice(0, kHttpBodyCharacters) + kTruncatedMarker;
    await captureSupportError({
      kind: 'http_error',
      message: `${request.method} ${request.url} returned ${response.status}`,
      stack: [],
      http: { method: request.method, url: request.url, status: response.status, ...(body === undefined ? {} : { body }) },
    });
  };

  const consoleError = (original: (...args: unknown[]) => void) =>
    (...args: unknown[]) => {
      const first = args[0];
      if (typeof first === 'string' && first.includes('  ERR') && args.some((arg) => arg instanceof Error && arg.name === 'NotAllowedError')) return;
      original(...args);
      log('ERROR', 'console', args.map(textOf).join(' '));
      const withStack = args.find(
        (arg) => arg instanceof Error || (typeof arg === 'object' && arg !== null && typeof (arg as { stack?: unknown }).stack === 'string'),
      );
      if (withStack !== undefined) {
        const normal = normalizeThrown(withStack instanceof Error ? withStack : Object.assign(new Error(), withStack));
        void captureSupportError({ kind: normal.kind || 'console.error', message: normal.message, stack: normal.stack });
      }
    };

  const consoleWarn = (original: (...args: unknown[]) => void) =>
    (...args: unknown[]) => {
      original(...args);
      log('WARN', 'console', args.map(textOf).join(' '));
    };

  const logBenign = (tag: string, ...values: unknown[]) => {
    deps.console.warn(`[benign:${tag}]`, ...values);
    log('WARN', 'console', [`[benign:${tag}]`, ...values].map(textOf).join(' '));
  };

  return {
    captureSupportError,
    setAutomaticReportsEnabled,
    captureHttpFailure,
    captureThrown,
    logBenign,
    consoleError,
    consoleWarn,
    rememberSignature: (signature: unknown) => {
      if (typeof signature === 'string' && isHex(signature, 64)) remember(signature);
    },
    logSlice: () => ring.map((entry) => ({ ...entry })),
  };
}

export type SupportReporter = ReturnType<typeof createSupportReporter>;
