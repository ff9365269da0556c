// Installs the page's support reporting once, before the first render: console and window hooks,
// the reporter behind reportError and apiFetch's failed responses, and the backend's crash
// signatures from "panic-report".
import { invoke, isDesktop, listen } from '../bridge/invoke';
import { browserFacilities, type BrowserSupportDeps } from './browserReporting';
import { setErrorReporter, setHttpFailureReporter } from './report';
import { createSupportReporter, normalizeThrown, type SupportReporter } from './reporter';

declare global {
  interface Window {
    __tavroSupportReportingInstalled?: boolean;
    __tavroSupportOriginalError?: (...args: unknown[]) => void;
    __tavroSupportOriginalWarn?: (...args: unknown[]) => void;
  }
}

let instance: SupportReporter | null = null;
let hooked = false;

// What a page outside the desktop shell needs from the layers above this one to send a report itself.
export type BrowserSubmission = Pick<BrowserSupportDeps, 'accessToken' | 'post' | 'apiBase'>;

// The page's one reporter; made on first use, hooks or not.
function reporterInstance(browser?: BrowserSubmission): SupportReporter {
  instance ??= createSupportReporter({
    invoke: (command, args) => invoke(command, args),
    console: {
      error: (...args: unknown[]) => (window.__tavroSupportOriginalError ?? console.error)(...args),
      warn: (...args: unknown[]) => (window.__tavroSupportOriginalWarn ?? console.warn)(...args),
    },
    ...(browser === undefined || isDesktop() ? {} : { browser: { ...browserFacilities(), ...browser } }),
  });
  return instance;
}

export function installSupportReporting(browser?: BrowserSubmission): SupportReporter {
  const reporter = reporterInstance(browser);
  if (hooked) return reporter;
  hooked = true;
  const originalError = window.__tavroSupportOriginalError ?? console.error.bind(console);
  const originalWarn = window.__tavroSupportOriginalWarn ?? console.warn.bind(console);
  if (window.__tavroSupportReportingInstalled === true) return reporter;
  window.__tavroSupportReportingInstalled = true;
  window.__tavroSupportOriginalError = originalError;
  window.__tavroSupportOriginalWarn = originalWarn;
  console.error = reporter.consoleError(originalError);
  console.warn = reporter.consoleWarn(originalWarn);
  window.addEventListener('error', (event) => reporter.captureThrown('window.onerror', event.error ?? event.message));
  window.addEventListener('unhandledrejection', (event) => {
    const reason: unknown = event.reason;
    if (reason instanceof Error && reason.name === 'Canceled' && reason.message === 'Canceled') return;
    reporter.captureThrown('unhandledrejection', reason);
  });
  setErrorReporter((kind, message, options) => {
    originalError(`[report:${kind}] ${message}`);
    const cause = options?.cause === undefined ? null : normalizeThrown(options.cause);
    const full = cause !== null && cause.message !== message ? `${message}: ${cause.message}` : message;
    void reporter.captureSupportError({
      kind,
      message: full,
      stack: cause?.stack ?? [],
      ...(options?.http === undefined ? {} : { http: options.http }),
      ...(options?.agentContext === undefined ? {} : { agentContext: options.agentContext }),
    });
  });
  setHttpFailureReporter((request, response) => reporter.captureHttpFailure(request, response));
  if (isDesktop()) {
    void listen<{ signature?: unknown }>('panic-report', (event) => reporter.rememberSignature(event.payload?.signature)).catch(
      () => undefined,
    );
  }
  return reporter;
}

export function setAutomaticReportsEnabled(on: boolean): Promise<void> {
  return reporterInstance().setAutomaticReportsEnabled(on);
}
