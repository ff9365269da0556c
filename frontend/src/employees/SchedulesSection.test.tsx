// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { deferred } from '../test/deferred';
import { render, settle } from '../test/render';
import { SchedulesSection } from './SchedulesSection';
import { json, scriptedVendor, type Answer } from './testVendor';

const kSchedules = '/publishers/tavro-cloud/deployments/dep-1/schedules';
const kNow = Date.parse('2026-06-01T12:00:00Z');

const row = (id: string, status: string, extra: Record<string, unknown> = {}) => ({ id, status, cron_schedule: '0 9 * * 1', cron_timezone: null, next_run_at: '2026-06-02T09:00:00Z', last_error: null, ...extra });

async function section(lists: Answer[], more: { create?: Answer[]; cancel?: Answer[] } = {}) {
  const vendor = scriptedVendor([
    { method: 'GET', path: kSchedules, answers: lists },
    { method: 'POST', path: kSchedules, answers: more.create ?? [json({ data: { id: 'new' } }, 201)] },
    { method: 'DELETE', path: new RegExp(`^${kSchedules}/`), answers: more.cancel ?? [new Response(null, { status: 204 })] },
  ]);
  const view = await render(<SchedulesSection area={{ client: vendor.client }} employeeId="dep-1" now={() => kNow} />);
  await settle();
  return { vendor, container: view.container };
}

const button = (root: HTMLElement, name: string) => [...root.querySelectorAll('button')].find((candidate) => candidate.textContent === name) as HTMLButtonElement | undefined;
const click = async (target: HTMLElement | undefined) => {
  await act(async () => target?.click());
  await settle();
  await settle();
};
const typeInto = async (element: Element | null, value: string) => {
  const target = element as HTMLInputElement | HTMLTextAreaElement;
  const proto = target instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(target, value);
    target.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const field = (root: HTMLElement, label: string) =>
  [...root.querySelectorAll('label')].find((candidate) => candidate.textContent?.startsWith(label))?.querySelector('input, textarea') ?? null;
const posts = (vendor: { sent: Request[] }) => vendor.sent.filter((request) => request.method === 'POST');

describe('SchedulesSection', () => {
  it('lists the active and failed schedules only, and only the active ones can be cancelled', async () => {
    const { container } = await section([
      json({
        data: [
          row('s-on', 'scheduled', { cron_timezone: 'Europe/Berlin' }),
          row('s-done', 'completed'),
          row('s-bad', 'failed', { last_error: 'The run fee could not be paid' }),
          row('s-now', 'running', { cron_schedule: null }),
        ],
      }),
    ]);
    const rows = [...container.querySelectorAll('[data-schedule]')];
    expect(rows.map((item) => item.getAttribute('data-schedule'))).toEqual(['s-on', 's-bad', 's-now']);
    expect(rows[0]!.textContent).toContain('Repeats "0 9 * * 1" (Europe/Berlin)');
    expect(rows[1]!.textContent).toContain('Failed: The run fee could not be paid');
    expect(rows[2]!.textContent).toContain('Running now');
    expect(rows.map((item) => button(item as HTMLElement, 'Cancel') !== undefined)).toEqual([true, false, true]);
  });

  it('shows the empty text when every schedule has finished, and a failed read as its message', async () => {
    const finished = await section([json({ data: [row('a', 'completed'), row('b', 'cancelled')] })]);
    expect(finished.container.textContent).toContain('No schedules. This Employee runs when someone messages it.');
    const failed = await section([json({ message: 'Schedules are resting' }, 503)]);
    expect(failed.container.querySelector('[role="alert"]')?.textContent).toBe('Failed to load schedules: Schedules are resting');
    expect(failed.container.textContent).not.toContain('No schedules.');
  });

  it('says it is loading until the first list arrives', async () => {
    const held = deferred<Response>();
    const { container } = await section([() => held.promise]);
    expect(container.textContent).toContain('Loading schedules...');
    await act(async () => held.resolve(json({ data: [] })));
    await settle();
    expect(container.textContent).not.toContain('Loading schedules...');
  });

  it('refuses a four-field rule without a request, then sends five spaced fields trimmed and reads the list again', async () => {
    const { vendor, container } = await section([json({ data: [] }), json({ data: [row('new', 'scheduled')] })]);
    await click(button(container, 'Add schedule'));
    expect(button(container, 'Add schedule')).toBeUndefined();
    expect(container.textContent).toContain('Each scheduled run is charged like any other run of this Employee.');
    await typeInto(field(container, 'What it should do'), '  Sum up the inbox  ');
    await typeInto(field(container, 'Cron rule'), '0 9 * *');
    await typeInto(field(container, 'Time zone'), 'Europe/Berlin');
    await click(button(container, 'Save schedule'));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Use a 5-field cron rule, for example "0 9 * * 1" for Mondays at 9:00.');
    expect(posts(vendor)).toHaveLength(0);

    await typeInto(field(container, 'Cron rule'), '  0  9 * *   1 ');
    await click(button(container, 'Save schedule'));
    expect(posts(vendor)).toHaveLength(1);
    expect(await posts(vendor)[0]!.json()).toEqual({ message: 'Sum up the inbox', cron: '0  9 * *   1', timezone: 'Europe/Berlin' });
    // The form closed; the list was read again; the error went.
    expect(container.querySelector('form')).toBeNull();
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(container.querySelector('[data-schedule="new"]')).not.toBeNull();
    // Opened again it is cleared, but keeps the time zone.
    await click(button(container, 'Add schedule'));
    expect((field(container, 'What it should do') as HTMLTextAreaElement).value).toBe('');
    expect((field(container, 'Cron rule') as HTMLInputElement).value).toBe('');
    expect((field(container, 'Time zone') as HTMLInputElement).value).toBe('Europe/Berlin');
  });

  it('sends no time zone member when the zone is blank', async () => {
    const { vendor, container } = await section([json({ data: [] })]);
    await click(button(container, 'Add schedule'));
    await typeInto(field(container, 'What it should do'), 'Check the feed');
    await typeInto(field(container, 'Cron rule'), '*/15 * * * *');
    await typeInto(field(container, 'Time zone'), '   ');
    await click(button(container, 'Save schedule'));
    const body = await posts(vendor)[0]!.json();
    expect(body).toEqual({ message: 'Check the feed', cron: '*/15 * * * *' });
    expect('timezone' in body).toBe(false);
  });

  it('refuses a one-time schedule a minute in the past', async () => {
    const { vendor, container } = await section([json({ data: [] })]);
    await click(button(container, 'Add schedule'));
    await typeInto(field(container, 'What it should do'), 'Send the report');
    await act(async () => (container.querySelectorAll('input[type="radio"]')[1] as HTMLInputElement).click());
    const past = new Date(kNow - 60_000);
    const pad = (value: number) => String(value).padStart(2, '0');
    await typeInto(field(container, 'Runs at'), `${past.getFullYear()}-${pad(past.getMonth() + 1)}-${pad(past.getDate())}T${pad(past.getHours())}:${pad(past.getMinutes())}`);
    await click(button(container, 'Save schedule'));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Choose a time in the future.');
    expect(posts(vendor)).toHaveLength(0);
  });

  it('shows a failed add under the form and keeps what was typed', async () => {
    const { container } = await section([json({ data: [] })], { create: [json({ message: 'The cron rule is not valid' }, 422)] });
    await click(button(container, 'Add schedule'));
    await typeInto(field(container, 'What it should do'), 'Check the feed');
    await typeInto(field(container, 'Cron rule'), '99 9 * * 1');
    await click(button(container, 'Save schedule'));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Failed to add the schedule: The cron rule is not valid');
    expect((field(container, 'Cron rule') as HTMLInputElement).value).toBe('99 9 * * 1');
  });

  it('cancels, reads the list again, and disables everything while it runs', async () => {
    const held = deferred<Response>();
    const { vendor, container } = await section([json({ data: [row('s1', 'scheduled'), row('s2', 'deferred')] }), json({ data: [row('s2', 'deferred')] })], {
      cancel: [() => held.promise],
    });
    await click(button(container.querySelector('[data-schedule="s1"]') as HTMLElement, 'Cancel'));
    expect([...container.querySelectorAll('button')].every((candidate) => candidate.disabled)).toBe(true);
    // A second press while busy sends nothing.
    await click(button(container.querySelector('[data-schedule="s2"]') as HTMLElement, 'Cancel'));
    await act(async () => held.resolve(new Response(null, { status: 204 })));
    await settle();
    await settle();
    expect(vendor.sent.filter((request) => request.method === 'DELETE').map((request) => new URL(request.url).pathname)).toEqual([`${kSchedules}/s1`]);
    expect([...container.querySelectorAll('[data-schedule]')].map((item) => item.getAttribute('data-schedule'))).toEqual(['s2']);
  });
});
