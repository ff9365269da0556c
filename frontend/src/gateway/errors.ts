// Failures of the hosted-MCP gateway client and the two ways they are read: whether a connect
// attempt is worth repeating, and whether a publisher failure is an outage that opens its breaker.

export class McpGatewayError extends Error {
  readonly status: number;

  constructor(message: string, status: number) {
    super(message);
    this.name = 'McpGatewayError';
    this.status = status;
  }
}

export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// The MCP client store replaces a command's text with its own summary ("Connection timed out")
// and keeps the original as the cause, so the patterns look at both.
function errorTexts(error: unknown): string {
  const texts: string[] = [];
  let current: unknown = error;
  for (let depth = 0; depth < 4 && current !== undefined && current !== null; depth += 1) {
    texts.push(errorMessage(current));
    current = current instanceof Error ? current.cause : undefined;
  }
  return texts.join('\n');
}

const kUnauthorized = /\b40[13]\b|unauthorized|forbidden|api key required/i;
const kRetryable =
  /\bhttp(?:\/\d(?:\.\d)?)?\b[\s:]*5\d\d\b|service unavailable|server_error|authentication backend unavailable|network|timeout|temporar|econn|etimedout|err_|transport channel closed|channel closed|connection closed|connection reset|connection aborted|stream closed/i;

export function isRetryableGatewayError(error: unknown): boolean {
  if (error instanceof McpGatewayError && error.status < 500) return false;
  const text = errorTexts(error);
  if (kUnauthorized.test(text)) return false;
  return kRetryable.test(text);
}

export type PublisherFailureKind = 'unauthorized' | 'outage' | 'other';

const kFiveHundred = /\bhttp(?:\/\d(?:\.\d)?)?\b[\s:]*(5\d\d)\b|upstream status\W*(5\d\d)\b/i;
const kOutage =
  /database_error|server_error|service unavailable|internal server error|transport channel closed|channel closed|connection (?:closed|reset|aborted)|stream closed|econn|etimedout/i;

export function classifyPublisherFailure(message: string, status?: number): PublisherFailureKind {
  if (status === 401 || status === 403 || kUnauthorized.test(message)) return 'unauthorized';
  if ((status !== undefined && status >= 500) || kFiveHundred.test(message) || kOutage.test(message)) return 'outage';
  return 'other';
}

// The upstream status a failure names: the one given, else a 5xx its text names.
export function upstreamStatusOf(message: string, status?: number): number | undefined {
  if (status !== undefined) return status;
  const named = kFiveHundred.exec(message);
  const digits = named?.[1] ?? named?.[2];
  return digits === undefined ? undefined : Number(digits);
}

export function publisherErrorClass(message: string, status?: number): string {
  if (/database_error/i.test(message)) return 'database_error';
  if (status !== undefined && status >= 500) return `http_${status}`;
  if (kFiveHundred.test(message)) return 'http_5xx';
  return 'transport';
}
