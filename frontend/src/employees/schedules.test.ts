import { describe, expect, it } from 'vitest';
import { createScheduleService, emptyScheduleForm, isShownSchedule, kCronRuleError, localDateTime, scheduleRuleText, scheduleStateText, validateSchedule, type Schedule, type ScheduleForm } from './schedules';
import { json, scriptedVendor } from './testVendor';

const kNow = Date.parse('2026-06-01T12:00:00Z');
// The value a date-and-time input holds for a moment, in local time.
const localInput = (ms: number) => {
  const at = new Date(ms);
  const pad = (value: number) => String(value).padStart(2, '0');
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}:${pad(at.getMinutes())}`;
};
const form = (patch: Partial<ScheduleForm>): ScheduleForm => ({ ...emptyScheduleForm('Europe/Berlin'), message: 'Sum up the inbox', ...patch });

describe('validateSchedule', () => {
  it.each<[string, Partial<ScheduleForm>, unknown]>([
    ['a blank message, before anything else', { message: '  \n ', cron: 'bad' }, { error: 'Write what the Employee should do when it runs.' }],
    ['a four-field rule', { cron: '0 9 * *' }, { error: kCronRuleError }],
    ['a six-field rule', { cron: '0 0 9 * * 1' }, { error: kCronRuleError }],
    ['an empty rule', { cron: '   ' }, { error: kCronRuleError }],
    [
      'five fields between several blanks, sent trimmed with the inner spacing kept',
      { message: '  Sum up the inbox ', cron: '  0   9 *  * 1 ', timezone: ' Europe/Berlin ' },
      { body: { message: 'Sum up the inbox', cron: '0   9 *  * 1', timezone: 'Europe/Berlin' } },
    ],
    ['a blank time zone, sent without the member', { cron: '0 9 * * 1', timezone: '   ' }, { body: { message: 'Sum up the inbox', cron: '0 9 * * 1' } }],
    ['a one-time schedule without a time', { kind: 'once', runAt: '' }, { error: 'Choose when it runs.' }],
    ['a one-time schedule at no date', { kind: 'once', runAt: 'next tuesday' }, { error: 'Choose when it runs.' }],
    ['a one-time schedule a minute ago', { kind: 'once', runAt: localInput(kNow - 60_000) }, { error: 'Choose a time in the future.' }],
    ['a one-time schedule at this very minute', { kind: 'once', runAt: localInput(kNow) }, { error: 'Choose a time in the future.' }],
    [
      'a one-time schedule in an hour, sent as UTC',
      { kind: 'once', runAt: localInput(kNow + 3_600_000), cron: 'ignored' },
      { body: { message: 'Sum up the inbox', run_at: '2026-06-01T13:00:00.000Z' } },
    ],
  ])('%s', (_name, patch, expected) => {
    expect(validateSchedule(form(patch), kNow)).toEqual(expected);
  });

  it('names the example rule in its message', () => {
    expect(kCronRuleError).toBe('Use a 5-field cron rule, for example "0 9 * * 1" for Mondays at 9:00.');
  });
});

const schedule = (patch: Partial<Schedule>): Schedule => ({ id: 's1', status: 'scheduled', cronSchedule: null, cronTimezone: null, nextRunAt: null, lastError: null, ...patch });

describe('schedule rows', () => {
  const next = '2026-06-02T09:00:00Z';
  const shownNext = new Date(next).toLocaleString();
  it.each<[string, Partial<Schedule>, string, string]>([
    ['a repeating one with its zone', { cronSchedule: '0 9 * * 1', cronTimezone: 'Europe/Berlin', nextRunAt: next }, 'Repeats "0 9 * * 1" (Europe/Berlin)', `Next run ${shownNext}`],
    ['a repeating one without a zone', { cronSchedule: '*/5 * * * *', cronTimezone: '', nextRunAt: next }, 'Repeats "*/5 * * * *"', `Next run ${shownNext}`],
    ['a one-time one running now', { status: 'running', nextRunAt: next }, `Once, ${shownNext}`, 'Running now'],
    ['a deferred one', { status: 'deferred', cronSchedule: '0 9 * * 1', nextRunAt: next }, 'Repeats "0 9 * * 1"', `Waiting to run, next try ${shownNext}`],
    ['a failed one with its error', { status: 'failed', cronSchedule: '0 9 * * 1', lastError: 'The run fee could not be paid' }, 'Repeats "0 9 * * 1"', 'Failed: The run fee could not be paid'],
    ['a failed one without an error', { status: 'failed', nextRunAt: next }, `Once, ${shownNext}`, 'Failed after its last attempt'],
    ['a time that does not parse', { nextRunAt: 'soon-ish' }, 'Once, soon-ish', 'Next run soon-ish'],
  ])('%s', (_name, patch, rule, state) => {
    expect(scheduleRuleText(schedule(patch))).toBe(rule);
    expect(scheduleStateText(schedule(patch))).toBe(state);
  });

  it.each([
    ['scheduled', true],
    ['running', true],
    ['deferred', true],
    ['failed', true],
    ['completed', false],
    ['cancelled', false],
    ['', false],
  ])('a schedule in state "%s" is listed: %s', (status, shown) => {
    expect(isShownSchedule(schedule({ status }))).toBe(shown);
  });

  it('shows an unparsable time as it came', () => {
    expect(localDateTime('not a time')).toBe('not a time');
    expect(localDateTime(null)).toBe('');
  });
});

describe('the schedule and webhook calls', () => {
  const kSchedules = '/publishers/tavro-cloud/deployments/dep%2F1/schedules';
  const kWebhooks = '/publishers/tavro-agent/deployments/dep%2F1/webhooks';

  it('reads, adds and cancels schedules on the cloud publisher, and the webhook on the employees publisher', async () => {
    const vendor = scriptedVendor([
      { method: 'GET', path: kSchedules, answers: [json({ data: [{ id: 's1', status: 'scheduled', cron_schedule: '0 9 * * 1', cron_timezone: 'UTC', next_run_at: 'x', last_error: null }, { status: 'scheduled' }] })] },
      { method: 'POST', path: kSchedules, answers: [json({ data: { id: 's2' } }, 201)] },
      { method: 'DELETE', path: `${kSchedules}/s%201`, answers: [new Response(null, { status: 204 })] },
      { method: 'GET', path: kWebhooks, answers: [json({ data: [{ id: 'w1', url: 'https://hooks.vendor.test/w1', header: 'X-Hook-Token', token: 'secret', created_at: '2026-01-01T00:00:00Z' }, { id: 'w2' }] }), json({ data: [] })] },
      { method: 'POST', path: kWebhooks, answers: [json({ data: { id: 'w3', url: 'u', header: 'h', token: 't' } })] },
      { method: 'DELETE', path: `${kWebhooks}/w1`, answers: [new Response(null, { status: 204 })] },
    ]);
    const service = createScheduleService(vendor.client);
    expect(await service.listSchedules('dep/1')).toEqual([{ id: 's1', status: 'scheduled', cronSchedule: '0 9 * * 1', cronTimezone: 'UTC', nextRunAt: 'x', lastError: null }]);
    await service.createSchedule('dep/1', { message: 'm', cron: '0 9 * * 1' });
    await service.cancelSchedule('dep/1', 's 1');
    expect(await service.getWebhook('dep/1')).toEqual({ id: 'w1', url: 'https://hooks.vendor.test/w1', header: 'X-Hook-Token', token: 'secret', createdAt: '2026-01-01T00:00:00Z' });
    expect(await service.getWebhook('dep/1')).toBeNull();
    expect((await service.createWebhook('dep/1'))?.id).toBe('w3');
    await service.revokeWebhook('dep/1', 'w1');

    const posts = vendor.sent.filter((request) => request.method === 'POST');
    expect(await posts[0]!.json()).toEqual({ message: 'm', cron: '0 9 * * 1' });
    // The webhook is made from an empty JSON object.
    expect(posts[1]!.headers.get('content-type')).toBe('application/json');
    expect(await posts[1]!.text()).toBe('{}');
    expect(vendor.sent.map((request) => `${request.method} ${new URL(request.url).pathname}`)).toEqual([
      `GET ${kSchedules}`,
      `POST ${kSchedules}`,
      `DELETE ${kSchedules}/s%201`,
      `GET ${kWebhooks}`,
      `GET ${kWebhooks}`,
      `POST ${kWebhooks}`,
      `DELETE ${kWebhooks}/w1`,
    ]);
  });

  it.each<[string, (service: ReturnType<typeof createScheduleService>) => Promise<unknown>, string]>([
    ['listSchedules', (service) => service.listSchedules('dep-1'), 'Failed to load schedules: The vendor is resting'],
    ['createSchedule', (service) => service.createSchedule('dep-1', { message: 'm', run_at: 'x' }), 'Failed to add the schedule: The vendor is resting'],
    ['cancelSchedule', (service) => service.cancelSchedule('dep-1', 's1'), 'Failed to cancel the schedule: The vendor is resting'],
    ['getWebhook', (service) => service.getWebhook('dep-1'), 'Failed to load the webhook: The vendor is resting'],
    ['createWebhook', (service) => service.createWebhook('dep-1'), 'Failed to create the webhook: The vendor is resting'],
    ['revokeWebhook', (service) => service.revokeWebhook('dep-1', 'w1'), 'Failed to revoke the webhook: The vendor is resting'],
  ])('%s fails with its own prefix', async (_name, call, message) => {
    const vendor = scriptedVendor([{ method: 'GET', path: /./, answers: [json({ detail: 'The vendor is resting' }, 503)] }].flatMap((route) => ['GET', 'POST', 'DELETE'].map((method) => ({ ...route, method }))));
    await expect(call(createScheduleService(vendor.client))).rejects.toThrow(message);
  });

  it('names a server page by its status, never by its markup', async () => {
    const vendor = scriptedVendor([{ method: 'GET', path: /schedules$/, answers: [new Response('<html><body>Bad gateway</body></html>', { status: 502 })] }]);
    await expect(createScheduleService(vendor.client).listSchedules('dep-1')).rejects.toThrow(/^Failed to load schedules: Bad Gateway \(502\)$/);
  });
});
