// x402 payment requirements (versions 1 and 2, and the vendor's prepaid form): reading them, the
// charge, networks, and the EIP-3009 transfer authorization signed under EIP-712 by the connected
// wallet. Pure apart from the clock and the random nonce, which come in as seams.

export interface X402Option {
  scheme?: string;
  network?: string;
  asset?: string;
  amount?: string;
  payTo?: string;
  maxTimeoutSeconds?: number;
  extra?: Record<string, unknown>;
  [member: string]: unknown;
}

export type PaymentOption = { type: 'prepaid' } | { type: 'x402'; option: X402Option };

export interface PaymentRequirements {
  x402Version?: 1 | 2;
  resource?: unknown;
  accepts: PaymentOption[];
  insufficientCredit?: { minimumRequired: unknown; currentBalance: unknown };
  error?: unknown;
}

export interface PaymentHeader {
  headerName: 'X-PAYMENT' | 'PAYMENT-SIGNATURE';
  headerValue: string;
  x402Version: 1 | 2;
}

// The connected wallet as signing needs it: its address and its typed-data signature (which asks
// the user to confirm in the wallet).
export interface TypedDataAccount {
  address: string;
  signTypedData: (typedData: {
    domain: { name: string; version: string; chainId: number; verifyingContract: `0x${string}` };
    types: typeof kTransferWithAuthorizationTypes;
    primaryType: 'TransferWithAuthorization';
    message: {
      from: `0x${string}`;
      to: `0x${string}`;
      value: bigint;
      validAfter: bigint;
      validBefore: bigint;
      nonce: `0x${string}`;
    };
  }) => Promise<string>;
}

export const kTransferWithAuthorizationTypes = {
  TransferWithAuthorization: [
    { name: 'from', type: 'address' },
    { name: 'to', type: 'address' },
    { name: 'value', type: 'uint256' },
    { name: 'validAfter', type: 'uint256' },
    { name: 'validBefore', type: 'uint256' },
    { name: 'nonce', type: 'bytes32' },
  ],
} as const;

// USDC on Base: the one asset whose amounts are known to be millionths of a dollar.
export const kBaseUsdc = '0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913';
export const kBaseChainId = 8453;

const kNetworks: Record<string, { id: number; name: string }> = {
  base: { id: 8453, name: 'Base' },
  'base-sepolia': { id: 84532, name: 'Base Sepolia' },
  ethereum: { id: 1, name: 'Ethereum' },
  'ethereum-sepolia': { id: 11155111, name: 'Ethereum Sepolia' },
  avalanche: { id: 43114, name: 'Avalanche' },
  'avalanche-fuji': { id: 43113, name: 'Avalanche Fuji' },
};

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function chainIdOf(network: string | undefined): number | null {
  if (network === undefined) return null;
  const known = kNetworks[network];
  if (known !== undefined) return known.id;
  const match = /^eip155:(\d+)$/.exec(network);
  if (match === null) return null;
  const id = Number(match[1]);
  return Number.isSafeInteger(id) ? id : null;
}

export function chainNameOf(network: string | undefined): string {
  if (network === undefined) return '';
  const id = chainIdOf(network);
  if (id === null) return network;
  const named = Object.values(kNetworks).find((entry) => entry.id === id);
  return named?.name ?? `Chain ${id}`;
}

export function parsePaymentRequired(json: string): PaymentRequirements {
  const value: unknown = JSON.parse(json);
  if (!isRecord(value)) throw new Error('Missing x402Version in 402 response');
  if ('minimumRequired' in value && 'currentBalance' in value) {
    return {
      accepts: [{ type: 'prepaid' }],
      insufficientCredit: { minimumRequired: value.minimumRequired, currentBalance: value.currentBalance },
      ...(value.error !== undefined ? { error: value.error } : {}),
    };
  }
  const version = value.x402Version;
  if (version === undefined || version === null || version === 0) throw new Error('Missing x402Version in 402 response');
  if (version !== 1 && version !== 2) throw new Error(`Unsupported x402Version: ${JSON.stringify(version)}`);
  const items = Array.isArray(value.accepts) ? value.accepts.filter(isRecord) : [];
  const error = value.error !== undefined ? { error: value.error } : {};
  if (version === 1) {
    const first = items[0];
    return {
      x402Version: 1,
      ...(first !== undefined
        ? { resource: { url: first.resource, description: first.description, mimeType: first.mimeType ?? 'application/json' } }
        : {}),
      accepts: items.map((item) => ({
        type: 'x402',
        option: {
          scheme: item.scheme as string,
          network: item.network as string,
          asset: item.asset as string,
          amount: item.maxAmountRequired as string,
          payTo: item.payTo as string,
          maxTimeoutSeconds: item.maxTimeoutSeconds as number,
          ...(isRecord(item.extra) ? { extra: item.extra } : {}),
        },
      })),
      ...error,
    };
  }
  return {
    x402Version: 2,
    ...(value.resource !== undefined ? { resource: value.resource } : {}),
    accepts: items.map((item) => ({ type: 'x402', option: item as X402Option })),
    ...error,
  };
}

export const hasX402Option = (requirements: PaymentRequirements) => requirements.accepts.some((a) => a.type === 'x402');
export const hasInsufficientCredit = (requirements: PaymentRequirements) => requirements.insufficientCredit !== undefined;
export function firstX402Option(requirements: PaymentRequirements): X402Option | null {
  for (const accepted of requirements.accepts) if (accepted.type === 'x402') return accepted.option;
  return null;
}

function wholeMicros(value: unknown): number | null {
  const number = typeof value === 'number' ? value : typeof value === 'string' && /^\d+$/.test(value.trim()) ? Number(value) : NaN;
  return Number.isSafeInteger(number) && number >= 0 ? number : null;
}

export function chargeOf(requirements: PaymentRequirements): { micros: number; asset: string } | null {
  const option = firstX402Option(requirements);
  if (option !== null) {
    const micros = wholeMicros(option.amount);
    return micros === null ? null : { micros, asset: String(option.asset ?? '') };
  }
  if (requirements.insufficientCredit !== undefined) {
    const micros = wholeMicros(requirements.insufficientCredit.minimumRequired);
    return micros === null ? null : { micros, asset: 'vezarevezu' };
  }
  return null;
}

// "$" and the dollars of a millionths amount, trailing zeros of the fraction dropped.
export function formatMicros(micros: string): string {
  if (!/^-?\d+$/.test(micros)) throw new Error(`Not an integer amount: ${micros}`);
  const value = BigInt(micros);
  const negative = value < 0n;
  const magnitude = negative ? -value : value;
  const whole = magnitude / 1_000_000n;
  const rest = magnitude % 1_000_000n;
  const fraction = rest === 0n ? '' : `.${rest.toString().padStart(6, '0').replace(/0+$/, '')}`;
  return `${negative ? '-' : ''}$${whole.toString()}${fraction}`;
}

export interface SigningSeams {
  nowSeconds?: () => number;
  randomBytes?: (count: number) => Uint8Array;
}

const hex = (bytes: Uint8Array) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
const decimal = (value: unknown): bigint | null =>
  typeof value === 'string' && /^\d+$/.test(value) ? BigInt(value) : typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? BigInt(value) : null;

// Standard Base64 (with padding) of UTF-8 bytes.
export function base64OfText(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export async function signPaymentHeader(
  account: TypedDataAccount,
  requirements: PaymentRequirements,
  option: X402Option,
  seams: SigningSeams = {},
): Promise<PaymentHeader> {
  const version = requirements.x402Version;
  if (version !== 1 && version !== 2) throw new Error(`Unsupported x402 version: ${String(version)}`);
  if (version === 2 && requirements.resource === undefined) throw new Error('Missing x402 resource info in 402 response');
  const chainId = chainIdOf(option.network);
  if (chainId === null) throw new Error(`Unsupported network for EIP-3009 signing: ${String(option.network)}`);

  const extra = isRecord(option.extra) ? option.extra : {};
  const typed = isRecord(extra.eip712TypedData) ? extra.eip712TypedData : {};
  const domainHints = isRecord(typed.domain) ? typed.domain : {};
  const messageHints = isRecord(typed.message) ? typed.message : {};
  const asset = String(option.asset ?? '');
  const given = typeof domainHints.verifyingContract === 'string' ? domainHints.verifyingContract : null;
  if (given !== null && given.toLowerCase() !== asset.toLowerCase()) {
    throw new Error(`Mismatched verifyingContract (${given}) for asset ${asset}`);
  }
  const domain = {
    name: typeof extra.name === 'string' ? extra.name : typeof domainHints.name === 'string' ? domainHints.name : 'USD Coin',
    version: typeof extra.version === 'string' ? extra.version : typeof domainHints.version === 'string' ? domainHints.version : '2',
    chainId,
    verifyingContract: (given ?? asset) as `0x${string}`,
  };

  const now = Math.floor((seams.nowSeconds ?? (() => Date.now() / 1000))());
  const validAfter = decimal(messageHints.validAfter) ?? BigInt(now - 60);
  const validBefore = decimal(messageHints.validBefore) ?? BigInt(now + Number(option.maxTimeoutSeconds ?? 0));
  const random = seams.randomBytes ?? ((count: number) => crypto.getRandomValues(new Uint8Array(count)));
  const nonce = (typeof messageHints.nonce === 'string' ? messageHints.nonce : `0x${hex(random(32))}`) as `0x${string}`;
  const amount = String(option.amount ?? '');
  if (!/^\d+$/.test(amount)) throw new Error(`Not an integer amount: ${amount}`);

  const message = {
    from: account.address as `0x${string}`,
    to: String(option.payTo ?? '') as `0x${string}`,
    value: BigInt(amount),
    validAfter,
    validBefore,
    nonce,
  };
  const signature = await account.signTypedData({
    domain,
    types: kTransferWithAuthorizationTypes,
    primaryType: 'TransferWithAuthorization',
    message,
  });
  const authorization = {
    from: message.from,
    to: message.to,
    value: amount,
    validAfter: validAfter.toString(),
    validBefore: validBefore.toString(),
    nonce,
  };
  const payload =
    version === 1
      ? { x402Version: 1, scheme: option.scheme, network: option.network, payload: { signature, authorization } }
      : { x402Version: 2, resource: requirements.resource, accepted: option, payload: { signature, authorization } };
  return {
    headerName: version === 1 ? 'X-PAYMENT' : 'PAYMENT-SIGNATURE',
    headerValue: base64OfText(JSON.stringify(payload)),
    x402Version: version,
  };
}

export function paymentHeaderName(headerValue: string): 'X-PAYMENT' | 'PAYMENT-SIGNATURE' {
  try {
    const bytes = Uint8Array.from(atob(headerValue), (c) => c.charCodeAt(0));
    const decoded: unknown = JSON.parse(new TextDecoder().decode(bytes));
    return isRecord(decoded) && decoded.x402Version === 2 ? 'PAYMENT-SIGNATURE' : 'X-PAYMENT';
  } catch {
    return 'X-PAYMENT';
  }
}
