import { describe, expect, it } from 'vitest';
import { generatePrivateKey, privateKeyToAccount } from 'viem/accounts';
import { verifyTypedData } from 'viem';
import {
  chainIdOf,
  chainNameOf,
  chargeOf,
  formatMicros,
  kBaseUsdc,
  kTransferWithAuthorizationTypes,
  parsePaymentRequired,
  paymentHeaderName,
  signPaymentHeader,
  type X402Option,
} from './x402';

const payTo = '0x1111111111111111111111111111111111111111';

function decodeHeader(value: string): Record<string, unknown> {
  const bytes = Uint8Array.from(atob(value), (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(bytes)) as Record<string, unknown>;
}

const v2Option = (overrides: Partial<X402Option> = {}): X402Option => ({
  scheme: 'exact',
  network: 'eip155:8453',
  asset: kBaseUsdc,
  amount: '250000',
  payTo,
  maxTimeoutSeconds: 120,
  extra: { settlementReceiptId: 'rcpt-1' },
  ...overrides,
});
const v2Text = (option: X402Option = v2Option()) =>
  JSON.stringify({ x402Version: 2, resource: { url: 'https://tools.example/run' }, accepts: [option], error: 'payment required' });

describe('parsePaymentRequired', () => {
  it('reads the prepaid form first, even beside an x402Version', () => {
    expect(parsePaymentRequired(JSON.stringify({ x402Version: 2, minimumRequired: 500, currentBalance: 20, error: 'low' }))).toEqual({
      accepts: [{ type: 'prepaid' }],
      insufficientCredit: { minimumRequired: 500, currentBalance: 20 },
      error: 'low',
    });
  });

  it('maps version 1 items and defaults the mime type', () => {
    const parsed = parsePaymentRequired(
      JSON.stringify({
        x402Version: 1,
        accepts: [{ scheme: 'exact', network: 'base', asset: kBaseUsdc, maxAmountRequired: '10000', payTo, maxTimeoutSeconds: 60, resource: 'https://r', description: 'd' }],
      }),
    );
    expect(parsed.resource).toEqual({ url: 'https://r', description: 'd', mimeType: 'application/json' });
    expect(parsed.accepts[0]).toEqual({
      type: 'x402',
      option: { scheme: 'exact', network: 'base', asset: kBaseUsdc, amount: '10000', payTo, maxTimeoutSeconds: 60 },
    });
  });

  it.each([
    [{ accepts: [] }, 'Missing x402Version in 402 response'],
    [{ x402Version: 0 }, 'Missing x402Version in 402 response'],
    [{ x402Version: 3 }, 'Unsupported x402Version: 3'],
  ])('refuses %j', (value, message) => {
    expect(() => parsePaymentRequired(JSON.stringify(value))).toThrow(message);
  });
});

describe('charges and amounts', () => {
  it.each([
    ['250000', { micros: 250000, asset: kBaseUsdc }],
    ['0', { micros: 0, asset: kBaseUsdc }],
    ['1.5', null],
    ['-5', null],
    ['99999999999999999999', null],
  ])('an amount of %s charges %j', (amount, charge) => {
    expect(chargeOf(parsePaymentRequired(v2Text(v2Option({ amount }))))).toEqual(charge);
  });

  it('charges the prepaid minimum in the vendor unit', () => {
    expect(chargeOf(parsePaymentRequired('{"minimumRequired":"700","currentBalance":"1"}'))).toEqual({ micros: 700, asset: 'vezarevezu' });
  });

  it.each([
    ['10000', '$0.01'],
    ['1500000', '$1.5'],
    ['2000000', '$2'],
    ['1', '$0.000001'],
    ['123456789012345678901234567890', '$123456789012345678901234.56789'],
  ])('formats %s as %s', (micros, text) => {
    expect(formatMicros(micros)).toBe(text);
  });

  it('refuses a text that is no integer', () => {
    expect(() => formatMicros('1.5')).toThrow();
  });

  it.each([
    ['base', 8453, 'Base'],
    ['eip155:8453', 8453, 'Base'],
    ['eip155:10', 10, 'Chain 10'],
    ['avalanche-fuji', 43113, 'Avalanche Fuji'],
    ['solana', null, 'solana'],
  ])('network %s is chain %s named %s', (network, id, name) => {
    expect(chainIdOf(network)).toBe(id);
    expect(chainNameOf(network)).toBe(name);
  });
});

describe('signPaymentHeader', () => {
  // A throw-away key made for this run only; it is never printed or stored.
  const account = privateKeyToAccount(generatePrivateKey());
  const seams = { nowSeconds: () => 1_700_000_000, randomBytes: (n: number) => new Uint8Array(n).fill(7) };

  it('signs version 2 for the kit to recover, echoing the option as "accepted"', async () => {
    const option = v2Option();
    const requirements = parsePaymentRequired(v2Text(option));
    const header = await signPaymentHeader(account, requirements, option, seams);
    expect(header.headerName).toBe('PAYMENT-SIGNATURE');
    expect(paymentHeaderName(header.headerValue)).toBe('PAYMENT-SIGNATURE');
    const decoded = decodeHeader(header.headerValue) as {
      accepted: unknown;
      resource: unknown;
      payload: { signature: `0x${string}`; authorization: Record<string, string> };
    };
    expect(decoded.accepted).toEqual(option);
    expect(decoded.resource).toEqual({ url: 'https://tools.example/run' });
    const authorization = decoded.payload.authorization;
    expect(authorization).toEqual({
      from: account.address,
      to: payTo,
      value: '250000',
      validAfter: '1699999940',
      validBefore: '1700000120',
      nonce: `0x${'07'.repeat(32)}`,
    });
    const valid = await verifyTypedData({
      address: account.address,
      domain: { name: 'USD Coin', version: '2', chainId: 8453, verifyingContract: kBaseUsdc },
      types: kTransferWithAuthorizationTypes,
      primaryType: 'TransferWithAuthorization',
      message: {
        from: account.address,
        to: payTo,
        value: 250000n,
        validAfter: 1699999940n,
        validBefore: 1700000120n,
        nonce: authorization.nonce as `0x${string}`,
      },
      signature: decoded.payload.signature,
    });
    expect(valid).toBe(true);
  });

  it('signs version 1 as X-PAYMENT on the chain of "eip155:10" with the payee\'s domain and window', async () => {
    const asset = '0x0b2C639c533813f4Aa9D7837CAf62653d097Ff85';
    const option: X402Option = {
      scheme: 'exact',
      network: 'eip155:10',
      asset,
      amount: '5',
      payTo,
      maxTimeoutSeconds: 30,
      extra: { eip712TypedData: { domain: { name: 'Bridged USDC', version: '1', verifyingContract: asset.toLowerCase() }, message: { validAfter: '11', validBefore: '22', nonce: `0x${'ab'.repeat(32)}` } } },
    };
    const header = await signPaymentHeader(account, { x402Version: 1, accepts: [{ type: 'x402', option }] }, option, seams);
    expect(header.headerName).toBe('X-PAYMENT');
    const decoded = decodeHeader(header.headerValue) as { scheme: string; network: string; payload: { signature: `0x${string}`; authorization: Record<string, string> } };
    expect(decoded.network).toBe('eip155:10');
    const valid = await verifyTypedData({
      address: account.address,
      domain: { name: 'Bridged USDC', version: '1', chainId: 10, verifyingContract: asset.toLowerCase() as `0x${string}` },
      types: kTransferWithAuthorizationTypes,
      primaryType: 'TransferWithAuthorization',
      message: { from: account.address, to: payTo, value: 5n, validAfter: 11n, validBefore: 22n, nonce: `0x${'ab'.repeat(32)}` },
      signature: decoded.payload.signature,
    });
    expect(valid).toBe(true);
  });

  it('gives a fresh nonce for each signing unless the payee fixed it', async () => {
    const option = v2Option();
    const requirements = parsePaymentRequired(v2Text(option));
    const first = decodeHeader((await signPaymentHeader(account, requirements, option)).headerValue) as { payload: { authorization: { nonce: string } } };
    const second = decodeHeader((await signPaymentHeader(account, requirements, option)).headerValue) as { payload: { authorization: { nonce: string } } };
    expect(first.payload.authorization.nonce).toMatch(/^0x[0-9a-f]{64}$/);
    expect(first.payload.authorization.nonce).not.toBe(second.payload.authorization.nonce);
  });

  it.each([
    ['a mismatched contract', v2Option({ extra: { eip712TypedData: { domain: { verifyingContract: payTo } } } }), `Mismatched verifyingContract (${payTo}) for asset ${kBaseUsdc}`],
    ['solana', v2Option({ network: 'solana' }), 'Unsupported network for EIP-3009 signing: solana'],
  ])('refuses %s', async (_name, option, message) => {
    await expect(signPaymentHeader(account, parsePaymentRequired(v2Text(option)), option, seams)).rejects.toThrow(message);
  });

  it('needs the resource in version 2', async () => {
    const option = v2Option();
    await expect(signPaymentHeader(account, { x402Version: 2, accepts: [{ type: 'x402', option }] }, option)).rejects.toThrow(
      'Missing x402 resource info in 402 response',
    );
  });

  it('names a header it cannot read X-PAYMENT', () => {
    expect(paymentHeaderName('not base64 at all!')).toBe('X-PAYMENT');
  });
});
