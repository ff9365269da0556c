// The one rule that turns a failed call into the line a screen shows. Server pages (HTML error
// bodies of proxies and load balancers) never reach the user: their status name does.

const kStatusNames: Record<number, string> = {
  400: 'Bad Request',
  401: 'Unauthorized',
  403: 'Forbidden',
  404: 'Not Found',
  408: 'Request Timeout',
  409: 'Conflict',
  413: 'Payload Too Large',
  422: 'Unprocessable Entity',
  429: 'Too Many Requests',
  500: 'Server Error',
  502: 'Bad Gateway',
  503: 'Service Temporarily Unavailable',
  504: 'Gateway Timeout',
};

const kMessageMembers = ['message', 'detail', 'error_description', 'error_message', 'error', 'title', 'reason'] as const;
const kHtmlTag = /<\/?(html|body|head|title|center)[\s>/]/i;

export function isHtmlPage(text: string): boolean {
  return text.trimStart().startsWith('<') || kHtmlTag.test(text);
}

export function statusText(status: number | undefined, fallback: string): string {
  if (status === undefined || status === 0 || !Number.isFinite(status)) return fallback;
  const named = kStatusNames[status] ?? (status >= 500 ? 'Server Error' : status >= 400 ? 'Request Failed' : null);
  return named === null ? `HTTP ${status}` : `${named} (${status})`;
}

const usableText = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '' && !isHtmlPage(value);

function objectText(value: Record<string, unknown>): string | null {
  for (const member of kMessageMembers) {
    if (usableText(value[member])) return value[member];
  }
  const status = typeof value.status === 'number' ? value.status : undefined;
  const code = typeof value.code === 'string' ? value.code : undefined;
  if (status !== undefined || code !== undefined) return ['HTTP', status, code].filter((part) => part !== undefined).join(' ');
  let json: string;
  try {
    json = JSON.stringify(value);
  } catch {
    return null;
  }
  if (json === undefined || json === '{}') return null;
  return json.length > 240 ? `${json.slice(0, 237)}...` : json;
}

// One line from an error value, the reply (for its status) and a fallback.
export function errorText(error: unknown, response: { status: number } | undefined, fallback: string): string {
  const byStatus = () => statusText(response?.status, fallback);
  if (error === undefined || error === null) return byStatus();
  if (error instanceof Error) return error.message !== '' ? error.message : byStatus();
  if (typeof error === 'string') return usableText(error) ? error : byStatus();
  if (typeof error === 'number' || typeof error === 'boolean') return String(error);
  if (typeof error === 'object' && !Array.isArray(error)) return objectText(error as Record<string, unknown>) ?? byStatus();
  return byStatus();
}

// "{prefix}: {text}", the shape of every employee-screen failure.
export function prefixedError(prefix: string, error: unknown, response: { status: number } | undefined, fallback = ''): Error {
  return new Error(`${prefix}: ${errorText(error, response, fallback)}`);
}
