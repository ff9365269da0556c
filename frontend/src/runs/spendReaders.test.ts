// The page's reading of a local turn's "prompt-complete" meta as spend, over metas made at random
// from odd values (seeded, so a failure repeats): what a CLI's output could carry through the
// runtime. Whatever the meta holds, the reading never throws; every measurement is in whole
// non-negative millionths of a dollar; token counts are whole, positive and finite or none; a
// turn is charged exactly when its cost is a finite number of at least 0 (as that many
// millionths, rounded), else estimated from its tokens, else not measured.
import { describe, expect, it } from 'vitest';
import { spendReportOf } from './area';
import { localMeasurements, type SpendMeasurement } from './spend';

function xorshift(seed: number) {
  let state = seed >>> 0;
  return () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 0x100000000;
  };
}

const ODD: unknown[] = [0, -0, 1, 7, -1, 0.4, 0.5, 2.5, -2.5, 2 ** 53 - 1, 2 ** 53, 1e300, -1e300, Number.MAX_VALUE, Number.MIN_VALUE, NaN, Infinity, -Infinity, '12', '0.1', '', null, undefined, true, [], [4], {}];

function metaMaker(random: () => number) {
  const below = (n: number) => Math.floor(random() * n);
  const pick = <T,>(list: T[]) => list[below(list.length)];
  const value = (): unknown => (below(3) === 0 ? below(1_000_000) : below(4) === 0 ? random() * 3 : pick(ODD));
  const maybe = (object: Record<string, unknown>, key: string, v: () => unknown) => {
    if (below(5) !== 0) object[key] = v();
    return object;
  };
  const role = (): unknown => (below(6) === 0 ? pick([null, 3, 'x', [], undefined]) : ['turns', 'costed_turns', 'input_tokens', 'output_tokens', 'cost_usd'].reduce((r, key) => maybe(r, key, value), {} as Record<string, unknown>));
  return (): Record<string, unknown> => {
    const meta: Record<string, unknown> = {};
    maybe(meta, 'usage', () => (below(6) === 0 ? pick([null, 5, 'x', [1]]) : maybe(maybe({}, 'input_tokens', value), 'output_tokens', value)));
    maybe(meta, 'cost_usd', value);
    if (below(2) === 0) meta.role_spend = below(6) === 0 ? pick([null, 'x', [], [{ turns: 1 }]]) : maybe(maybe({}, 'planner', role), 'executor', role);
    return meta;
  };
}

// The reference: what one report (the whole turn, or one role) measures.
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.round(v) : 0);
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function expectedOf(input: unknown, output: unknown, cost: unknown, source: string): Partial<SpendMeasurement> | null {
  const inputTokens = count(input);
  const outputTokens = count(output);
  const counts = { inputTokens: inputTokens || null, outputTokens: outputTokens || null };
  if (typeof cost === 'number' && Number.isFinite(cost) && cost >= 0) {
    const amount = Math.round(cost * 1_000_000);
    return Number.isSafeInteger(amount) ? { amountMicros: amount, kind: 'charged', paymentSource: 'provider_reported', source, ...counts } : null;
  }
  if (inputTokens === 0 && outputTokens === 0) return null;
  const estimate = inputTokens * 5 + outputTokens * 25;
  return Number.isSafeInteger(estimate) ? { amountMicros: estimate, kind: 'estimated', paymentSource: null, source, ...counts } : null;
}

function expectedMeasurements(meta: Record<string, unknown>, paired: boolean): Partial<SpendMeasurement>[] {
  if (paired && isRecord(meta.role_spend)) {
    const out: Partial<SpendMeasurement>[] = [];
    for (const name of ['planner', 'executor']) {
      const spend = meta.role_spend[name];
      if (!isRecord(spend) || count(spend.turns) === 0) continue;
      const costed = count(spend.costed_turns) === count(spend.turns);
      const measured = expectedOf(spend.input_tokens, spend.output_tokens, costed ? spend.cost_usd : undefined, `paired:${name}`);
      if (measured !== null) out.push(measured);
    }
    return out;
  }
  const usage = isRecord(meta.usage) ? meta.usage : {};
  const measured = expectedOf(usage.input_tokens, usage.output_tokens, meta.cost_usd, 'codex:gpt');
  return measured === null ? [] : [measured];
}

const whole = (n: unknown) => n === null || (typeof n === 'number' && Number.isInteger(n) && n > 0);

describe('reading a prompt meta as spend, over made metas', () => {
  it('holds its invariants for every meta', () => {
    const random = xorshift(40_961);
    const make = metaMaker(random);
    const failures: string[] = [];
    for (let i = 0; i < 20_000; i++) {
      const meta = make();
      const paired = random() < 0.5;
      const shown = JSON.stringify(meta, (_, v: unknown) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v === undefined ? 'undefined' : v));
      let got: SpendMeasurement[];
      try {
        got = localMeasurements(spendReportOf(meta), paired, 'codex:gpt');
      } catch (error) {
        failures.push(`threw ${String(error)}: ${shown}`);
        continue;
      }
      for (const m of got) {
        if (!Number.isSafeInteger(m.amountMicros) || m.amountMicros < 0 || m.usdMicros !== m.amountMicros || m.assetSymbol !== 'USD') failures.push(`an amount that is not whole non-negative millionths of a dollar: ${shown}`);
        if (!whole(m.inputTokens) || !whole(m.outputTokens)) failures.push(`a token count that is not whole, positive and finite: ${shown}`);
      }
      const expected = expectedMeasurements(meta, paired);
      if (got.length !== expected.length || got.some((m, at) => Object.entries(expected[at] ?? {}).some(([key, v]) => !Object.is(m[key as keyof SpendMeasurement], v)))) {
        failures.push(`${JSON.stringify(got)} where ${JSON.stringify(expected)} was due (paired ${paired}): ${shown}`);
      }
      if (failures.length >= 10) break;
    }
    expect(failures).toEqual([]);
  });

  it('takes a role that is not a record as no spend of that role', () => {
    const meta = { role_spend: { planner: null, executor: { turns: 1, costed_turns: 1, cost_usd: 0.5 } } };
    expect(localMeasurements(spendReportOf(meta), true, 'claude-codex:default')).toEqual([expect.objectContaining({ amountMicros: 500_000, source: 'paired:executor' })]);
  });
});
