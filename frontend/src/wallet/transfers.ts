// The rules of a transfer: dollars typed, whole cents sent, and the key that ties a retried send
// to the first attempt so the vendor pays it once.
export const kMinTransferCents = 100;
export const kMaxTransferCents = 30_000;
export const kInvalidTransfer = 'Enter a recipient email and an amount from $1.00 to $300.00.';
export const kMemoLimit = 140;

export function transferCents(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+(\.\d{0,2})?$/.test(trimmed)) return null;
  return Math.round(Number(trimmed) * 100);
}

export const formatCents = (cents: number | null | undefined) =>
  typeof cents === 'number' && Number.isFinite(cents) ? `$${(cents / 100).toFixed(2)}` : '$0.00';

export function transferValid(email: string, cents: number | null): cents is number {
  return email.trim() !== '' && cents !== null && cents >= kMinTransferCents && cents <= kMaxTransferCents;
}

interface RandomSource {
  randomUUID?: () => string;
  getRandomValues?: (array: Uint8Array<ArrayBuffer>) => Uint8Array<ArrayBuffer>;
}

export function newIdempotencyKey(source: RandomSource | undefined = globalThis.crypto, now: () => number = Date.now): string {
  if (typeof source?.randomUUID === 'function') return source.randomUUID();
  if (typeof source?.getRandomValues === 'function') {
    const bytes = source.getRandomValues(new Uint8Array(16));
    return [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  }
  let tail = '';
  for (let i = 0; i < 10; i += 1) tail += Math.floor(Math.random() * 36).toString(36);
  return `transfer-${now().toString(36)}-${tail}`;
}
