// The one retry rule of the page's model requests: three tries, waiting 1 s and then 2 s, and only
// for errors that name a transient status. Anything about credentials fails at once.
const kNeverRetried = ['401', '403', 'API key'];
const kRetriedCodes = ['408', '429', '500', '502', '503', '504'];
export const kModelRequestAttempts = 3;

export function isRetryableModelError(message: string): boolean {
  return !kNeverRetried.some((marker) => message.includes(marker)) && kRetriedCodes.some((code) => message.includes(code));
}

export interface ModelRetryOptions {
  sleep?: (ms: number) => Promise<void>;
  // Called before each wait with the attempt that failed (1-based).
  onRetry?: (attempt: number, error: Error, waitMs: number) => void;
  exhaustedText: string;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function withModelRetry<T>(work: () => Promise<T>, options: ModelRetryOptions): Promise<T> {
  const sleep = options.sleep ?? defaultSleep;
  let last: Error | null = null;
  for (let attempt = 1; attempt <= kModelRequestAttempts; attempt += 1) {
    try {
      return await work();
    } catch (error) {
      last = error instanceof Error ? error : new Error(String(error));
      if (!isRetryableModelError(last.message) || attempt === kModelRequestAttempts) throw last;
      const waitMs = 1_000 * 2 ** (attempt - 1);
      options.onRetry?.(attempt, last, waitMs);
      await sleep(waitMs);
    }
  }
  throw last ?? new Error(options.exhaustedText);
}
