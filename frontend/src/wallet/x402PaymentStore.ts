// The page's one payment store: the payment waiting for the user's decision in "Payment Required",
// the signing under way, and the x402 port the chat's paid tool calls go through.
//
// Two rules beyond the payee's word: a payment is approved by itself only in USDC on Base (the one
// asset whose units are known to be millionths of a dollar) and within the user's limit; and a
// payment asked for while another waits is declined at once, so no caller waits without end and
// the open dialog never changes under the user.
import { createStore } from 'zustand/vanilla';
import type { PaymentRequirements as ChatPaymentRequirements, X402Port } from '../chat/gatewayRoutes';
import {
  chainIdOf,
  chainNameOf,
  chargeOf,
  firstX402Option,
  formatMicros,
  hasX402Option,
  kBaseChainId,
  kBaseUsdc,
  parsePaymentRequired,
  signPaymentHeader,
  type PaymentRequirements,
  type SigningSeams,
  type TypedDataAccount,
  type X402Option,
} from './x402';

export type PaymentMethod = 'crypto' | 'vezarevezu';

export interface PaymentSettings {
  preferredPaymentMethod: PaymentMethod;
  cryptoAutoApproveLimit: number;
  enablePaymentFallback: boolean;
}
export const kDefaultPaymentSettings: PaymentSettings = {
  preferredPaymentMethod: 'vezarevezu',
  cryptoAutoApproveLimit: 0.1,
  enablePaymentFallback: true,
};

export interface PaymentDecision {
  approved: boolean;
  method?: PaymentMethod;
}

export interface PendingPayment {
  id: string;
  serverName: string;
  toolName: string;
  amount: string;
  amountFormatted: string;
  recipient: string;
  network: string;
  chainName: string;
  requirements: PaymentRequirements;
  resolve: (decision: PaymentDecision) => void;
}

export interface PaymentResult {
  success: boolean;
  paymentHeader?: string;
  method?: PaymentMethod;
  error?: string;
}

export interface X402PaymentState {
  pendingPayment: PendingPayment | null;
  isProcessing: boolean;
  extractRequirements: (error: unknown) => { requirements: PaymentRequirements; requirementsJson: string } | null;
  shouldAutoApprove: (option: X402Option) => boolean;
  handlePaymentRequired: (
    serverName: string,
    toolName: string,
    error: unknown,
    options: { requireApproval: boolean },
  ) => Promise<PaymentResult | null>;
  signPayment: (requirementsJson: string) => Promise<PaymentResult>;
  handleVezarEvezuPayment: () => Promise<PaymentResult>;
  approveWithMethod: (method: PaymentMethod) => void;
  declinePendingPayment: () => void;
}

export interface X402PaymentDeps {
  settings: () => PaymentSettings;
  // The connected crypto wallet's account, null while none is connected.
  account: () => TypedDataAccount | null;
  now?: () => number;
  log?: (message: string, ...details: unknown[]) => void;
  signing?: SigningSeams;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function decodeBase64Text(text: string): string {
  const bytes = Uint8Array.from(atob(text.trim()), (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

export const kWalletNotConnected = 'Crypto wallet not connected. Please connect your wallet in Settings > Wallet.';

export function extractRequirements(error: unknown): { requirements: PaymentRequirements; requirementsJson: string } | null {
  const message = error instanceof Error ? error.message : isRecord(error) && typeof error.message === 'string' ? error.message : null;
  if (message === null) return null;
  const start = message.indexOf('{');
  const end = message.lastIndexOf('}');
  if (start < 0 || end < start) return null;
  const text = message.slice(start, end + 1);
  const attempt = (json: string) => {
    try {
      return { requirements: parsePaymentRequired(json), requirementsJson: json };
    } catch {
      return null;
    }
  };
  const direct = attempt(text);
  if (direct !== null) return direct;
  try {
    const object: unknown = JSON.parse(text);
    if (!isRecord(object)) return null;
    const raw = object.payment_requirements ?? object.paymentRequirements;
    if (raw !== undefined && raw !== null) return attempt(JSON.stringify(raw));
    const header = object.payment_required_header ?? object.paymentRequiredHeader;
    if (typeof header === 'string') return attempt(decodeBase64Text(header));
  } catch {
    return null;
  }
  return null;
}

const isBaseUsdc = (option: X402Option) =>
  chainIdOf(option.network) === kBaseChainId && String(option.asset ?? '').toLowerCase() === kBaseUsdc.toLowerCase();

// Dollars only where the units are known to be millionths of one: Base USDC, and the prepaid
// balance's own charge. Any other asset is shown in its smallest units, named with its network.
export function paymentAmountText(option: X402Option | null, amount: string): string {
  if (option === null || isBaseUsdc(option)) {
    try {
      return formatMicros(amount);
    } catch {
      return amount;
    }
  }
  const asset = String(option.asset ?? '').trim() || 'an unnamed asset';
  return `${amount} of the smallest units of ${asset} on ${chainNameOf(option.network)}`;
}

export const createX402PaymentStore = (deps: X402PaymentDeps) => {
  const now = deps.now ?? (() => Date.now());
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.warn(message, ...details));
  return createStore<X402PaymentState>()((set, get) => ({
    pendingPayment: null,
    isProcessing: false,

    extractRequirements,

    shouldAutoApprove: (option) => {
      // Other assets' smallest units are not millionths of a dollar, so the limit says nothing of them.
      if (!isBaseUsdc(option)) return false;
      const amount = Number(option.amount);
      return Number.isFinite(amount) && amount >= 0 && amount / 1_000_000 <= deps.settings().cryptoAutoApproveLimit;
    },

    handlePaymentRequired: async (serverName, toolName, error, options) => {
      const extracted = get().extractRequirements(error);
      if (extracted === null) {
        log('Could not parse payment requirements from error:', error);
        return null;
      }
      const { requirements, requirementsJson } = extracted;
      const option = firstX402Option(requirements);
      const prepaid = requirements.accepts.some((accepted) => accepted.type === 'prepaid');
      if (option === null && !prepaid) {
        log('[x402] No valid payment options in requirements');
        return null;
      }
      if (
        !options.requireApproval &&
        option !== null &&
        deps.settings().preferredPaymentMethod === 'crypto' &&
        get().shouldAutoApprove(option)
      ) {
        return get().signPayment(requirementsJson);
      }
      if (get().pendingPayment !== null) {
        log('[x402] A payment is already waiting for a decision; declining this one');
        return null;
      }
      const amount = option?.amount !== undefined ? String(option.amount) : '0';
      const amountFormatted = paymentAmountText(option, amount);
      const decision = await new Promise<PaymentDecision>((resolve) => {
        set({
          pendingPayment: {
            id: `payment-${now()}-${Math.random().toString(36).slice(2, 10)}`,
            serverName,
            toolName,
            amount,
            amountFormatted,
            recipient: option?.payTo ?? '',
            network: option?.network ?? '',
            chainName: chainNameOf(option?.network ?? ''),
            requirements,
            resolve,
          },
        });
      });
      set({ pendingPayment: null });
      if (!decision.approved) return null;
      if (decision.method === 'crypto') return get().signPayment(requirementsJson);
      if (decision.method === 'vezarevezu') return get().handleVezarEvezuPayment();
      return null;
    },

    signPayment: async (requirementsJson) => {
      set({ isProcessing: true });
      try {
        const account = deps.account();
        if (account === null) return { success: false, error: kWalletNotConnected };
        const requirements = parsePaymentRequired(requirementsJson);
        const option = firstX402Option(requirements);
        if (option === null || !hasX402Option(requirements)) return { success: false, error: 'No x402 payment option found in requirements' };
        const header = await signPaymentHeader(account, requirements, option, deps.signing);
        return { success: true, paymentHeader: header.headerValue, method: 'crypto' };
      } catch (error) {
        const message = error instanceof Error && error.message !== '' ? error.message : 'Payment signing failed';
        return { success: false, error: message };
      } finally {
        set({ isProcessing: false });
      }
    },

    handleVezarEvezuPayment: async () => ({ success: true, method: 'vezarevezu' }),

    approveWithMethod: (method) => get().pendingPayment?.resolve({ approved: true, method }),
    declinePendingPayment: () => get().pendingPayment?.resolve({ approved: false }),
  }));
};

export type X402PaymentStore = ReturnType<typeof createX402PaymentStore>;

// The chat's paid-call port over the store.
export function x402PortOf(store: X402PaymentStore): X402Port {
  return {
    parsePaymentRequired: (json) => parsePaymentRequired(json) as ChatPaymentRequirements,
    chargeOf: (requirements) => chargeOf(requirements as PaymentRequirements),
    handlePaymentRequired: (serverName: string, toolName: string, error: Error, options: { requireApproval: boolean }) =>
      store.getState().handlePaymentRequired(serverName, toolName, error, options),
  };
}
