import { describe, expect, it } from 'vitest';
import { changeBadge, driftDirection, driftView, mapEvalDrift, readEvalDrift, type EvalDrift } from './evalDrift';
import { json, scriptedVendor, type Answer } from './testVendor';

const kDrift = '/publishers/tavro-cloud/deployments/dep-1/eval-drift';
const drift = (patch: Partial<EvalDrift>): EvalDrift => ({
  currentRunId: null,
  currentPassed: null,
  currentFailed: null,
  passedDelta: null,
  failedDelta: null,
  baseline: { passed: 10, failed: 0 },
  message: null,
  ...patch,
});

describe('driftDirection', () => {
  it.each<[string, number | null, number | null, string]>([
    ['more passing and more failing: failing more wins', 2, 1, 'regressing'],
    ['fewer passing', -1, 0, 'regressing'],
    ['fewer passing though fewer failing', -1, -3, 'regressing'],
    ['more failing only', null, 1, 'regressing'],
    ['more passing', 3, 0, 'improving'],
    ['fewer failing', 0, -2, 'improving'],
    ['fewer failing, passing unknown', null, -1, 'improving'],
    ['no change', 0, 0, 'neutral'],
    ['nothing known', null, null, 'neutral'],
  ])('%s', (_name, passedDelta, failedDelta, expected) => {
    expect(driftDirection(drift({ passedDelta, failedDelta }))).toBe(expected);
  });

  it('is neutral while nothing is loaded', () => {
    expect(driftDirection(null)).toBe('neutral');
  });
});

describe('changeBadge', () => {
  it.each<[string, number | null, boolean, unknown]>([
    ['more passing is good', 2, false, { text: 'up 2', tone: 'good', arrow: 'up', amount: 2 }],
    ['more failing is a warning', 1, true, { text: 'up 1', tone: 'warn', arrow: 'up', amount: 1 }],
    ['fewer passing is a warning', -3, false, { text: 'down 3', tone: 'warn', arrow: 'down', amount: 3 }],
    ['fewer failing is good', -4, true, { text: 'down 4', tone: 'good', arrow: 'down', amount: 4 }],
    ['zero is no change, flat', 0, true, { text: 'no change', tone: 'neutral', arrow: 'flat', amount: 0 }],
    ['no delta, no badge', null, false, null],
  ])('%s', (_name, delta, lowerIsBetter, expected) => {
    expect(changeBadge(delta, lowerIsBetter)).toEqual(expected);
  });
});

describe('driftView', () => {
  it.each<[string, Partial<EvalDrift>, unknown]>([
    ['no baseline, with the default text', { baseline: null, currentPassed: 3 }, { kind: 'noBaseline', message: 'Apply a passing eval run to capture the first baseline.' }],
    ['no baseline, with the vendor text', { baseline: null, message: 'Waiting for apply' }, { kind: 'noBaseline', message: 'Waiting for apply' }],
    ['a baseline without current counts', {}, { kind: 'baselineReady', message: 'Run the eval set to see drift against the baseline.' }],
    ['a baseline and one current count', { currentFailed: 1 }, { kind: 'figures', message: null }],
  ])('%s', (_name, patch, expected) => {
    expect(driftView(drift(patch))).toEqual(expected);
  });

  it('reads a baseline whose counts are absent as present', () => {
    expect(mapEvalDrift({ baseline: {}, current_passed: '4', passed_delta: 1 })).toEqual({
      currentRunId: null,
      currentPassed: null,
      currentFailed: null,
      passedDelta: 1,
      failedDelta: null,
      baseline: { passed: null, failed: null },
      message: null,
    });
  });
});

describe('readEvalDrift', () => {
  const read = (answer: Answer) => {
    const vendor = scriptedVendor([{ method: 'GET', path: kDrift, answers: [answer] }]);
    return { vendor, result: readEvalDrift(vendor.client, 'org-7', 'dep-1') };
  };

  it('asks the cloud publisher with the organization header', async () => {
    const { vendor, result } = read(
      json({ data: { current_run_id: 'run-123456789', current_passed: 12, current_failed: 1, passed_delta: 2, failed_delta: 1, baseline: { baseline_passed: 10, baseline_failed: 0 }, message: 'm' } }),
    );
    expect(await result).toEqual({ currentRunId: 'run-123456789', currentPassed: 12, currentFailed: 1, passedDelta: 2, failedDelta: 1, baseline: { passed: 10, failed: 0 }, message: 'm' });
    expect(vendor.sent[0]!.headers.get('x-organization-id')).toBe('org-7');
  });

  it.each<[string, Answer, string]>([
    ['a 404', json({ message: 'not here' }, 404), 'Eval drift unavailable: deployment not found or no eval gate attached.'],
    ['a 400 with a detail', json({ detail: 'eval gate has no set' }, 400), 'Eval drift unavailable: eval gate has no set'],
    ['a 400 without one', new Response('', { status: 400 }), 'Eval drift unavailable: Bad Request (400)'],
    ['a 500', json({ message: 'database down' }, 500), 'Failed to load eval drift: database down'],
    ['a lost connection', new TypeError('fetch failed'), 'Failed to load eval drift: fetch failed'],
    ['a reply without data', json({ ok: true }), 'Eval drift response did not include a body'],
  ])('%s', async (_name, answer, message) => {
    await expect(read(answer).result).rejects.toThrow(new Error(message));
  });
});
