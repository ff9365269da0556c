import { describe, expect, it } from 'vitest';
import { actionSuffix, formatMicros, isDeferred, mapEmployee, parseReconciliation, typedPriceMicros, usdToMicros } from './records';

const base = {
  id: 'dep-1',
  skill_slug: 'research-bot',
  name: 'Research Bot',
  mode: 'always_on',
  status: 'running',
  created_at: '2026-01-10T00:00:00Z',
  updated_at: '2026-01-11T00:00:00Z',
  model_id: 'gpt-x',
  endpoint_url: 'https://bot.example.test',
  active_revision_id: 'rev-3',
  error_message: null,
  managed_agent: { model_policy: 'balanced' },
};

describe('mapEmployee', () => {
  it('maps a managed item with its managed members and the slug as avatar seed', () => {
    const employee = mapEmployee(base);
    expect(employee).toMatchObject({
      id: 'dep-1',
      slug: 'research-bot',
      avatarSeed: 'research-bot',
      modelPolicy: 'balanced',
      modelId: 'gpt-x',
      endpointUrl: 'https://bot.example.test',
      activeRevisionId: 'rev-3',
      runKinds: null,
      platformManaged: false,
      desiredLifecycle: null,
    });
  });

  it('maps a hired item: managed members null, fee kinds with their change times', () => {
    const employee = mapEmployee({
      ...base,
      run_kinds: [
        { key: 'chat', name: 'Chat', charge: 'fee', amount: { atomic: '5000', usd: '0.005' }, changed_at: '2026-02-01T00:00:00Z' },
        { key: 'old', name: 'Old', charge: 'fee', amount: { atomic: '1', usd: '0.000001' }, changed_at: '2025-12-01T00:00:00Z' },
        { key: 'bad', name: 'Bad', charge: 'fee', amount: null, changed_at: 'not a time' },
        { key: 'free', name: 'Free', charge: 'included', amount: { atomic: '9', usd: '9' }, changed_at: '2026-02-01T00:00:00Z' },
      ],
    });
    expect(employee.modelPolicy).toBeNull();
    expect(employee.modelId).toBeNull();
    expect(employee.endpointUrl).toBeNull();
    expect(employee.activeRevisionId).toBeNull();
    expect(employee.runKinds?.map((kind) => kind.changedSinceHireAt)).toEqual(['2026-02-01T00:00:00Z', null, null, null]);
    expect(employee.runKinds?.[3]).toMatchObject({ amount: null, changedAt: null });
    expect(employee.runKinds?.[0]?.amount).toEqual({ atomic: '5000', usd: '0.005' });
  });
});

describe('money', () => {
  it.each([
    ['1.5', 1_500_000],
    ['0.1234567', 123_456],
    ['12', 12_000_000],
    [' 0.000001 ', 1],
    ['-1', null],
    ['1e3', null],
    ['', null],
  ])('usdToMicros(%j)', (value, expected) => {
    expect(usdToMicros(value)).toBe(expected);
  });

  it.each([
    [0, '$0.00'],
    [5_000, '$0.0050'],
    [9_999, '$0.0100'],
    [10_000, '$0.01'],
    [2_500_000, '$2.50'],
  ])('formatMicros(%d)', (micros, expected) => {
    expect(formatMicros(micros)).toBe(expected);
  });

  it('accepts only plain decimals as typed prices', () => {
    expect(typedPriceMicros(' 0.25 ')).toBe(250_000);
    expect(typedPriceMicros('.5')).toBeNull();
    expect(typedPriceMicros('1,5')).toBeNull();
  });
});

describe('managed reconciliation', () => {
  const valid = { request_id: 'r-1', state: 'pending', reason: 'runtime_busy', reason_detail: ' queue full ', deferral: 'awaiting_runtime_start' };

  it('accepts a valid action and builds its suffix', () => {
    const action = parseReconciliation(valid, 'r-1');
    expect(action).not.toBeNull();
    expect(actionSuffix(action!)).toBe(' (waiting for the runtime to start: runtime busy: queue full)');
    expect(isDeferred(action!)).toBe(true);
  });

  it.each([
    ['another request id', { ...valid, request_id: 'r-2' }],
    ['an unknown state', { ...valid, state: 'done' }],
    ['a deferral outside the table', { ...valid, deferral: 'awaiting_coffee' }],
    ['a numeric reason', { ...valid, reason: 3 }],
    ['no request id', { ...valid, request_id: undefined }],
    ['not an object', 'pending'],
  ])('refuses %s', (_name, value) => {
    expect(parseReconciliation(value, 'r-1')).toBeNull();
  });

  it('waits on a runtime build, not on the other deferrals', () => {
    expect(isDeferred(parseReconciliation({ ...valid, deferral: 'awaiting_runtime_build' })!)).toBe(false);
    expect(isDeferred(parseReconciliation({ ...valid, deferral: 'ephemeral_next_run' })!)).toBe(true);
    expect(actionSuffix(parseReconciliation({ request_id: 'r', state: 'applied' })!)).toBe('');
  });
});
