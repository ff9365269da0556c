// Where the shell hands errors worth a support report. Support reporting installs the sender at
// page start; until it has, reports go nowhere (the callers log them anyway).
export type ErrorReporter = (kind: string, message: string, error?: unknown) => void;

let reporter: ErrorReporter | null = null;

export function setErrorReporter(next: ErrorReporter | null): void {
  reporter = next;
}

export function reportError(kind: string, message: string, error?: unknown): void {
  try {
    reporter?.(kind, message, error);
  } catch (failure) {
    // Reporting must never take the page down with it.
    console.warn('Failed to report an error:', failure);
  }
}
