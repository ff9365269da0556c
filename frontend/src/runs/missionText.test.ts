import { describe, expect, it } from 'vitest';
import { attemptDuration, eventDuration, formatCap, mergeModels, policyAllows, readCap, spendText, verdictDetail } from './missionText';
import { run, snapshot, task } from './testRuns';
import type { CoverageGap, Finding, RunSpend } from './types';

function spend(patch: Partial<RunSpend>): RunSpend {
  return {
    id: 's',
    run_id: 'run-1',
    task_id: 'task-1',
    attempt_id: 'att-1',
    amount_micros: 0,
    usd_micros: null,
    asset_symbol: 'USD',
    kind: 'charged',
    source: 'gateway',
    payment_source: null,
    input_tokens: null,
    output_tokens: null,
    created_at: 1,
    ...patch,
  };
}

describe('spend text', () => {
  it.each([
    ['no records', [], '$0.00'],
    ['an estimate and an asset', [spend({ amount_micros: 10_000, usd_micros: 10_000, kind: 'estimated' }), spend({ amount_micros: 2_500_000, asset_symbol: ' eth ' })], '≈$0.01 + 2.50 ETH'],
    ['a fraction of a cent', [spend({ amount_micros: 5000, usd_micros: 5000 })], '$0.0050'],
    ['assets only, in name order', [spend({ amount_micros: 3000, asset_symbol: 'zed' }), spend({ amount_micros: 1_000_000, asset_symbol: 'abc' })], '1.00 ABC + 0.0030 ZED'],
    ['charged only', [spend({ amount_micros: 1_234_567, usd_micros: 1_234_567 })], '$1.23'],
  ])('%s', (_name, records, text) => expect(spendText(records)).toBe(text));

  it('keeps to one task when asked', () => {
    const records = [spend({ usd_micros: 20_000, amount_micros: 20_000 }), spend({ task_id: 'task-2', usd_micros: 990_000, amount_micros: 990_000 })];
    expect(spendText(records, 'task-2')).toBe('$0.99');
    expect(spendText(records, 'task-3')).toBe('$0.00');
  });
});

describe('spend cap', () => {
  it.each([
    ['', { valid: true, micros: null }],
    ['  ', { valid: true, micros: null }],
    ['0.009', { valid: false }],
    ['0.0099994', { valid: false }],
    ['0.01', { valid: true, micros: 10_000 }],
    ['1.5', { valid: true, micros: 1_500_000 }],
    ['abc', { valid: false }],
    ['-1', { valid: false }],
  ])('reads %j', (text, reading) => expect(readCap(text)).toEqual(reading));

  it.each([
    [1_500_000, '1.50'],
    [10_000, '0.01'],
    [1_234_560, '1.23456'],
    [3_000_000, '3.00'],
  ])('shows %d back as %s', (micros, text) => expect(formatCap(micros)).toBe(text));
});

describe('organization policy', () => {
  it.each([
    ['tavro', null, true],
    ['tavro', { mode: 'private_org_agent' }, false],
    ['tavro', { disable_tavro_models: true }, false],
    ['tavro-private', { allow_tavro_private_agent: false }, false],
    ['codex', { allow_codex_agent: false }, false],
    ['claude-codex', { allow_codex_agent: false }, false],
    ['planner-runner', { allow_claude_agent: true }, true],
    ['grok', { allow_grok_agent: true, disable_local_agents: true }, true],
    ['grok', { disable_local_agents: true }, false],
    ['grok', { allow_claude_agent: false, allow_codex_agent: false, allow_gemini_agent: false, allow_lmstudio_agent: false }, false],
    ['grok', { allow_claude_agent: false }, true],
    ['lmstudio', { disable_local_agents: true }, false],
    ['gemini', { allow_gemini_agent: false }, false],
  ])('%s under %j: %s', (type, policy, allowed) => expect(policyAllows(type, policy)).toBe(allowed));
});

describe('verdict detail', () => {
  const gap = (id: string): CoverageGap => ({ id, run_id: 'run-1', task_id: null, kind: 'missing', subject: 's', detail: null, created_at: 1 });
  it('counts done, failed, gaps and findings', () => {
    const value = snapshot({
      run: run({ status: 'partial' }),
      tasks: [task({ id: 'a', state: 'done' }), task({ id: 'b', state: 'done' }), task({ id: 'c', state: 'done' }), task({ id: 'd', state: 'failed' })],
      coverage_gaps: [gap('g1'), gap('g2')],
    });
    expect(verdictDetail(value)).toBe('3 of 4 tasks done · 1 task failed · 2 coverage gaps · No findings recorded');
  });
  it('names each finding status and cancelled tasks', () => {
    const finding = (id: string, status: string) => ({ id, status }) as Finding;
    const value = snapshot({
      tasks: [task({ id: 'a', state: 'cancelled' }), task({ id: 'b', state: 'cancelled' })],
      findings: [finding('f1', 'open'), finding('f2', 'accepted'), finding('f3', 'accepted')],
    });
    expect(verdictDetail(value)).toBe('0 of 2 tasks done · 2 tasks cancelled · 1 finding open · 2 findings approved · 0 findings rejected');
  });
});

describe('durations', () => {
  it.each([
    [999, '999ms', '999ms'],
    [1500, '1s', '1.5s'],
    [59_999, '59s', '60.0s'],
    [61_000, '1m 1s', '1m 1s'],
    [3_725_000, '62m 5s', '62m 5s'],
  ])('%d ms', (ms, attempt, event) => {
    expect(attemptDuration(ms)).toBe(attempt);
    expect(eventDuration(ms)).toBe(event);
  });
});

describe('model lists', () => {
  it('trims ids and keeps the first of a repeat without regard to case', () => {
    const merged = mergeModels([
      { id: ' opus ', name: 'Opus', description: 'a' },
      { id: 'OPUS', name: 'Opus again', description: 'b' },
      { id: '', name: 'Nothing', description: '' },
      { id: 'haiku', name: 'Haiku', description: '' },
    ]);
    expect(merged.map((m) => [m.id, m.name])).toEqual([
      ['opus', 'Opus'],
      ['haiku', 'Haiku'],
    ]);
  });
});
