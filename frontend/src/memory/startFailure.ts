// Why the memory interceptor could not start, in words for the user.
export interface StartFailure {
  status: number | null;
  message: string;
}

const kAuthorize =
  "Tavro couldn't authorize memory storage for your account. This usually means your account is still finishing setup. Sign out and back in, or try again in a few minutes. If it keeps happening, contact support.";
const kPlan =
  'Tavro memory storage needs an active plan or balance on your account. Add funds in Settings → Wallet, then retry from Settings → Search & Indexing → Claude Code Auto-Memory.';
const kKeyPending =
  "Tavro is still finishing your account setup, so memory storage isn't ready yet. It starts automatically once your connection to Tavro is back — no sign-out needed.";
const kSetUp = "Tavro couldn't set up memory storage for your account. Sign out and back in, and contact support if it keeps happening.";
const kReach =
  "Tavro couldn't reach memory storage just now. It will retry automatically on the next memory write — you can also retry from Settings → Search & Indexing → Claude Code Auto-Memory.";

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string')
    return (error as { message: string }).message;
  return String(error);
}

export function classifyMemoryStartFailure(error: unknown): StartFailure {
  const text = errorMessage(error);
  const found = /returned HTTP (\d{3})/i.exec(text);
  const status = found === null ? null : Number(found[1]);
  if (status === 401 || status === 403) return { status, message: kAuthorize };
  if (status === 402) return { status, message: kPlan };
  if (/api key not available/i.test(text)) return { status, message: kKeyPending };
  if (status === 400 || status === 404 || status === 409 || status === 422) return { status, message: kSetUp };
  return { status, message: kReach };
}
