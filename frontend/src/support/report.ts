// Where the page hands failures worth a support report. installSupportReporting (install.ts) puts the
// page's reporter here before the first render; until then reports go nowhere (callers log them too).
export interface ReportOptions {
  cause?: unknown;
  http?: { method: string; url: string; status?: number; body?: string };
  agentContext?: Record<string, unknown>;
}
export type ErrorReporter = (kind: string, message: string, options?: ReportOptions) => void;
export type HttpFailureReporter = (request: Request, response: Response) => Promise<void>;

let reporter: ErrorReporter | null = null;
let httpReporter: HttpFailureReporter | null = null;

export function setErrorReporter(next: ErrorReporter | null): void {
  reporter = next;
}

export function setHttpFailureReporter(next: HttpFailureReporter | null): void {
  httpReporter = next;
}

// The third argument is the cause (an error), or the options with one.
export function reportError(kind: string, message: string, options?: unknown): void {
  try {
    const given =
      typeof options === 'object' && options !== null && !(options instanceof Error) && ('cause' in options || 'http' in options || 'agentContext' in options)
        ? (options as ReportOptions)
        : options === undefined
          ? undefined
          : { cause: options };
    reporter?.(kind, message, given);
  } catch (failure) {
    // Reporting must never take the page down with it.
    console.warn('Failed to report an error:', failure);
  }
}

export function captureHttpFailure(request: Request, response: Response): Promise<void> {
  return httpReporter === null ? Promise.resolve() : httpReporter(request, response).catch(() => undefined);
}
