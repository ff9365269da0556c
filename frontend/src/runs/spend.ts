// What a turn cost, in whole millionths of the asset.
export interface SpendMeasurement {
  amountMicros: number;
  usdMicros: number | null;
  assetSymbol: string;
  kind: 'charged' | 'estimated';
  source: string;
  paymentSource: string | null;
  inputTokens: number | null;
  outputTokens: number | null;
}

const kDollarAssets = ['USD', 'USDC', 'USDT', 'VEZAREVEZU'];

export function countsAsDollars(asset: string): boolean {
  return kDollarAssets.includes(asset.trim().toUpperCase());
}

// A decimal text to millionths, the 7th fraction digit rounding; null when it is no such text or
// leaves the safe integers.
export function decimalToMicros(text: string): number | null {
  const match = /^\s*(\d+)(?:\.(\d*))?\s*$/.exec(text);
  if (match === null) return null;
  const whole = Number(match[1]);
  if (!Number.isSafeInteger(whole)) return null;
  const fraction = (match[2] ?? '').padEnd(7, '0');
  const amount = whole * 1_000_000 + Number(fraction.slice(0, 6)) + (Number(fraction[6]) >= 5 ? 1 : 0);
  return Number.isSafeInteger(amount) ? amount : null;
}

// A billed amount the envelope gave as a number, written as plain decimal text ("5e-7" becomes
// "0.0000005"): the shortest form that reads back as the same number, never the binary expansion.
export function costText(value: unknown): string | null {
  if (typeof value === 'string') return value;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return null;
  const match = /^(\d+)(?:\.(\d+))?(?:e([+-]\d+))?$/.exec(String(value));
  if (match === null) return null;
  const digits = match[1]! + (match[2] ?? '');
  const point = match[1]!.length + Number(match[3] ?? 0);
  if (point <= 0) return `0.${'0'.repeat(-point)}${digits}`;
  if (point >= digits.length) return digits + '0'.repeat(point - digits.length);
  return `${digits.slice(0, point)}.${digits.slice(point)}`;
}

export interface BillingReport {
  cost?: unknown;
  asset_symbol?: unknown;
  payment_source?: unknown;
}

export function billingMeasurement(report: BillingReport, source: string): SpendMeasurement | null {
  const cost = report.cost;
  const amount = typeof cost === 'string' ? decimalToMicros(cost) : null;
  if (amount === null) return null;
  const asset = typeof report.asset_symbol === 'string' && report.asset_symbol.trim() !== '' ? report.asset_symbol.trim() : 'TAVRO';
  const payment = typeof report.payment_source === 'string' ? report.payment_source.trim() : '';
  return {
    amountMicros: amount,
    usdMicros: countsAsDollars(asset) ? amount : null,
    assetSymbol: asset,
    kind: 'charged',
    source,
    paymentSource: payment === '' ? null : payment,
    inputTokens: null,
    outputTokens: null,
  };
}

const tokens = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.round(value) : 0);

export interface RoleSpend {
  turns?: unknown;
  input_tokens?: unknown;
  output_tokens?: unknown;
  cost_usd?: unknown;
  costed_turns?: unknown;
}

export interface SpendReport {
  input_tokens?: unknown;
  output_tokens?: unknown;
  cost_usd?: unknown;
  roles?: { planner?: RoleSpend; executor?: RoleSpend } | null;
}

function measureTokens(input: unknown, output: unknown, costUsd: unknown, source: string): SpendMeasurement | null {
  const inputTokens = tokens(input);
  const outputTokens = tokens(output);
  const counts = { inputTokens: inputTokens === 0 ? null : inputTokens, outputTokens: outputTokens === 0 ? null : outputTokens };
  if (typeof costUsd === 'number' && Number.isFinite(costUsd) && costUsd >= 0) {
    const amount = Math.round(costUsd * 1_000_000);
    if (!Number.isSafeInteger(amount)) return null;
    return { amountMicros: amount, usdMicros: amount, assetSymbol: 'USD', kind: 'charged', source, paymentSource: 'provider_reported', ...counts };
  }
  if (inputTokens === 0 && outputTokens === 0) return null;
  const estimate = inputTokens * 5 + outputTokens * 25;
  if (!Number.isSafeInteger(estimate)) return null;
  return { amountMicros: estimate, usdMicros: estimate, assetSymbol: 'USD', kind: 'estimated', source, paymentSource: null, ...counts };
}

// A local turn's report: per role for a paired agent that reports roles, else one measurement.
export function localMeasurements(report: SpendReport | null, paired: boolean, source: string): SpendMeasurement[] {
  if (report === null) return [];
  if (paired && report.roles) {
    const out: SpendMeasurement[] = [];
    for (const role of ['planner', 'executor'] as const) {
      const spend = report.roles[role];
      if (spend === undefined || tokens(spend.turns) === 0) continue;
      const allCosted = tokens(spend.costed_turns) === tokens(spend.turns);
      const measured = measureTokens(spend.input_tokens, spend.output_tokens, allCosted ? spend.cost_usd : undefined, `paired:${role}`);
      if (measured !== null) out.push(measured);
    }
    return out;
  }
  const measured = measureTokens(report.input_tokens, report.output_tokens, report.cost_usd, source);
  return measured === null ? [] : [measured];
}
