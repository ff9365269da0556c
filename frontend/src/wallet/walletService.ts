// The vendor's wallet endpoints through the page's vendor fetch (which carries the profile's token
// and refreshes it once on 401). Every reply is {data}; an HTTP error never throws inside the fetch,
// so each operation reads its own status and raises the message its caller shows.

export type VendorFetch = (path: string, init?: RequestInit) => Promise<Response>;

export interface UnreadReceivedTransfer {
  transfer_id: string;
  received_at: string;
  notification_id?: string | null;
  sender_display_name?: string | null;
  sender_email?: string | null;
  amount_usd: string;
}

export interface WalletBalance {
  balance_atomic: number;
  balance_usd: string;
  wallet_address: string;
  unread_received_transfers?: UnreadReceivedTransfer[];
}

export interface DailyEligibility {
  can_claim: boolean;
  claim_amount_usd?: string;
  claims_remaining_this_month: number;
  reason: string;
  resets_in_seconds?: number | null;
}

export interface DailyClaim {
  amount_usd: string;
  balance_atomic: number;
  balance_usd: string;
  claims_remaining_this_month: number;
}

export interface TransferPreview {
  kind: 'instant' | 'pending_invite';
  recipient?: { display_name?: string | null } | null;
  recipient_email: string;
  balance_after_cents: number;
}

export interface TransferSent {
  kind: 'instant' | 'pending_invite';
  balance_after_cents: number;
  invite_url?: string | null;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

async function bodyOf(response: Response): Promise<unknown> {
  const text = await response.text().catch(() => '');
  if (text === '') return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

// One line from an error body and its status.
export function walletErrorText(body: unknown, status: number | null | undefined): string {
  let text: string | null = null;
  if (typeof body === 'string') text = body;
  else if (isRecord(body)) {
    for (const member of ['message', 'error', 'detail']) {
      if (typeof body[member] === 'string') {
        text = body[member];
        break;
      }
    }
  }
  if (text !== null) return `${status ?? 'request failed'} - ${text}`;
  return status !== null && status !== undefined ? `HTTP ${status}` : 'request failed';
}

export class TopUpRefusedError extends Error {
  readonly code: string | null;
  readonly serverMessage: string | null;
  constructor(body: unknown, status: number) {
    super(`Failed to initiate top-up: ${walletErrorText(body, status)}`);
    this.name = 'TopUpRefusedError';
    this.code = isRecord(body) && typeof body.error === 'string' ? body.error : null;
    this.serverMessage = isRecord(body) && typeof body.message === 'string' ? body.message : null;
  }
}

export interface WalletServiceDeps {
  fetch: VendorFetch;
  openUrl: (url: string) => Promise<void>;
  log?: (message: string, ...details: unknown[]) => void;
}

export function createWalletService(deps: WalletServiceDeps) {
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.error(message, ...details));
  const json = (body: unknown): RequestInit => ({
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });

  async function call<T>(path: string, init: RequestInit | undefined, failure: (body: unknown, status: number) => Error, missing: string): Promise<T> {
    const response = await deps.fetch(path, init);
    const body = await bodyOf(response);
    if (!response.ok) throw failure(body, response.status);
    if (!isRecord(body) || body.data === undefined || body.data === null) throw new Error(missing);
    return body.data as T;
  }
  const failed = (prefix: string) => (body: unknown, status: number) => new Error(`${prefix}: ${walletErrorText(body, status)}`);

  return {
    fetchWalletBalance: () =>
      call<WalletBalance>(
        '/wallet/balance',
        undefined,
        (body, status) => {
          log('[Wallet] Error fetching balance:', status, body);
          const detail = isRecord(body)
            ? typeof body.message === 'string'
              ? body.message
              : typeof body.statusText === 'string'
                ? body.statusText
                : JSON.stringify(body)
            : String(body ?? status);
          return new Error(`Failed to fetch balance: ${detail}`);
        },
        'No balance data returned',
      ),
    checkDailyEligibility: () =>
      call<DailyEligibility>('/wallet/daily/eligibility', undefined, () => new Error('Failed to check daily claim eligibility'), 'No eligibility data returned'),
    claimDailyCredits: () =>
      call<DailyClaim>('/wallet/daily/claim', { method: 'POST' }, () => new Error('Failed to claim daily credits'), 'No claim data returned'),
    initiateTopUp: (dollars: number) =>
      call<{ checkout_url: string }>(
        '/wallet/deposit',
        json({ amount_cents: Math.round(dollars * 100) }),
        (body, status) => {
          log('[Wallet] Error initiating top-up:', status, body);
          return new TopUpRefusedError(body, status);
        },
        'No checkout data returned',
      ),
    previewTransfer: (email: string, cents: number, memo?: string) =>
      call<TransferPreview>(
        '/wallet/transfers/preview',
        json({ recipient_email: email, amount_cents: cents, ...(memo ? { memo } : {}) }),
        failed('Failed to preview transfer'),
        'No transfer preview data returned',
      ),
    sendTransfer: async (email: string, cents: number, idempotencyKey: string, memo?: string) => {
      if (idempotencyKey.trim() === '') throw new Error('idempotencyKey is required');
      const init = json({ recipient_email: email, amount_cents: cents, ...(memo ? { memo } : {}) });
      init.headers = { ...(init.headers as Record<string, string>), 'Idempotency-Key': idempotencyKey };
      return call<TransferSent>('/wallet/transfers', init, failed('Failed to send transfer'), 'No transfer data returned');
    },
    listTransfers: (query: Record<string, string | number>) => {
      const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, String(value)])).toString();
      return call<{ items: { id: string; counterparty: unknown; amount_usd: string }[] }>(
        `/wallet/transfers${search ? `?${search}` : ''}`,
        undefined,
        failed('Failed to fetch transfers'),
        'No transfer list data returned',
      );
    },
    recallTransfer: (pendingTransferId: string) =>
      call<unknown>(
        `/wallet/transfers/pending/${encodeURIComponent(pendingTransferId)}/recall`,
        { method: 'POST' },
        failed('Failed to recall transfer'),
        'No transfer recall data returned',
      ),
    markNotificationRead: async (notificationId: string) => {
      const response = await deps.fetch(`/notifications/${encodeURIComponent(notificationId)}/read`, { method: 'POST' });
      if (!response.ok) throw new Error(`Failed to mark wallet notification read: ${walletErrorText(await bodyOf(response), response.status)}`);
    },
    openCheckout: (url: string) => deps.openUrl(url),
    startCryptoDeposit: async (_dollars: number): Promise<never> => {
      throw new Error('Crypto deposits not yet supported');
    },
  };
}

export type WalletService = ReturnType<typeof createWalletService>;
