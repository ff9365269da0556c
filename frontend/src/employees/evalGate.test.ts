import { describe, expect, it } from 'vitest';
import { cronProblem, gateFailureText, gateFormProblem, gateSaveBody, initialGateForm, readEvalGate } from './evalGate';

const stored = readEvalGate({
  eval_gate: { set_id: 'smoke', max_age_seconds: 600, block_on_failure: true, schedule: { cron: '0 * * * *' } },
});

describe('cronProblem', () => {
  it.each([
    ['', 'Cron expression is required.'],
    ['   ', 'Cron expression is required.'],
    ['0 * * *', 'Cron expression must have exactly 5 fields (minute hour day month weekday).'],
    ['0 * * * * *', 'Cron expression must have exactly 5 fields (minute hour day month weekday).'],
    ['0   *  * *\t*', null],
    [' 0 * * * * ', null],
  ])('%j', (cron, expected) => {
    expect(cronProblem(cron)).toBe(expected);
  });
});

describe('the gate editor', () => {
  it('validates in order', () => {
    const form = initialGateForm(null);
    expect(form.maxAge).toBe('86400');
    expect(gateFormProblem(form)).toBe('Eval set id is required.');
    expect(gateFormProblem({ ...form, setId: 's', maxAge: '0' })).toBe('Max age must be a positive number of seconds.');
    expect(gateFormProblem({ ...form, setId: 's', maxAge: 'abc' })).toBe('Max age must be a positive number of seconds.');
    expect(gateFormProblem({ ...form, setId: 's', scheduled: true, cron: '* *' })).toBe(
      'Cron expression must have exactly 5 fields (minute hour day month weekday).',
    );
    expect(gateFormProblem({ ...form, setId: 's' })).toBeNull();
  });

  it('saves 3600.9 seconds as 3600, and a switched-off schedule as null only when the gate had one', () => {
    const form = { ...initialGateForm(stored), maxAge: '3600.9', scheduled: false };
    expect(gateSaveBody(form, stored)).toEqual({
      eval_gate: { set_id: 'smoke', max_age_seconds: 3600, block_on_failure: true, schedule: null },
    });
    const fresh = { ...initialGateForm(null), setId: ' s ' };
    expect(gateSaveBody(fresh, null)).toEqual({ eval_gate: { set_id: 's', max_age_seconds: 86_400, block_on_failure: false } });
    expect(gateSaveBody({ ...fresh, scheduled: true, cron: ' 0 9 * * 1 ', timezone: ' Europe/Berlin ' }, null)).toEqual({
      eval_gate: {
        set_id: 's',
        max_age_seconds: 86_400,
        block_on_failure: false,
        schedule: { cron: '0 9 * * 1', timezone: 'Europe/Berlin' },
      },
    });
  });

  it('words failures without the service prefix', () => {
    expect(gateFailureText('update', 'Failed to update Employee:  set not found')).toBe('Failed to update eval gate: set not found');
    expect(gateFailureText('clear', 'HTTP 500')).toBe('Failed to clear eval gate: HTTP 500');
  });
});
