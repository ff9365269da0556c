// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { createEmployeesArea } from './area';
import { EmployeesSection, kOpenEmployeeDetail } from './EmployeesSection';
import { json, kTestApiBase, scriptedVendor } from './testVendor';

const item = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  id,
  skill_slug: `${id}-slug`,
  name,
  mode: 'always_on',
  status: 'running',
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
  ...extra,
});

function section(options: { authenticated?: boolean } = {}) {
  const vendor = scriptedVendor([
    { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [item('dep-1', 'Ada'), item('dep-2', 'Bo', { mode: 'cron' })] })] },
    {
      method: 'GET',
      path: '/publishers/tavro-agent/health',
      answers: [
        json({
          data: {
            status: 'critical',
            deployments: [
              { deployment_id: 'dep-1', name: 'Ada' },
              { deployment_id: 'dep-2', name: 'Bo' },
            ],
            findings: [{ id: 'crash:dep-2', severity: 'critical', category: 'runtime', title: 'Down', detail: '', recommendation: '' }],
          },
        }),
      ],
    },
    {
      method: 'GET',
      path: '/publishers/tavro-cloud/pending_approvals',
      answers: [
        json({
          data: [
            { run_id: 'r1', deployment_id: 'dep-1', pending_approvals: [{}] },
            { run_id: 'r2', deployment_id: 'dep-2', pending_approvals: [{}] },
            { run_id: 'r3', deployment_id: 'dep-2', pending_approvals: [{}, {}] },
          ],
        }),
      ],
    },
  ]);
  const invoke = vi.fn(async (command: string) =>
    command === 'list_archived_employees'
      ? [
          { id: 'dep-1', slug: 'a', name: 'Ada (old)', mode: 'always_on', avatar_seed: 'a', archived_at: 1 },
          { id: 'gone', slug: 'g', name: 'Gone', mode: 'cron', avatar_seed: 'g', archived_at: 2 },
        ]
      : null,
  );
  const notify = vi.fn(async () => {});
  const area = createEmployeesArea({
    fetch: vendor.fetch,
    apiBase: kTestApiBase,
    invoke: invoke as never,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
    notify,
    isAuthenticated: () => options.authenticated ?? true,
    onAuthChange: () => () => {},
    setInterval: () => () => {},
  });
  return { area, notify, vendor };
}

describe('EmployeesSection', () => {
  it('lists the roster with health and approval badges, then the archived-only rows', async () => {
    const { area, notify } = section();
    const { container, unmount } = await render(<EmployeesSection area={area} />);
    await settle();
    await settle();
    const rows = [...container.querySelectorAll('.employee-row')];
    // The archived row of an employee still on the roster is not shown.
    expect(rows.map((row) => row.getAttribute('aria-label'))).toEqual([
      'Open Ada, On-call, Live, 1 run need approval',
      'Open Bo, Scheduled, Problem, 2 runs need approval',
      `Open archived employee Gone, deleted ${new Date(2).toLocaleDateString()}`,
    ]);
    expect([...container.querySelectorAll('.employee-badge')].map((badge) => badge.getAttribute('title'))).toEqual(['1 run awaiting approval', '2 runs awaiting approval']);
    expect(container.querySelector('h3')!.textContent).toBe('Employees 3');
    expect(container.textContent).toContain('There is a problem with Bo. Please open a ticket as there is a problem with the container');
    expect(notify).toHaveBeenCalledTimes(1);
    await unmount();
  });

  it('opens the employee detail from a row', async () => {
    const { area } = section();
    const events = new EventTarget();
    const opened = vi.fn();
    events.addEventListener(kOpenEmployeeDetail, (event) => opened((event as CustomEvent).detail));
    const { container, unmount } = await render(<EmployeesSection area={area} events={events} />);
    await settle();
    await act(async () => (container.querySelector('.employee-row') as HTMLButtonElement).click());
    expect(opened).toHaveBeenCalledWith({ employeeId: 'dep-1' });
    expect(container.querySelector('.employee-row')!.getAttribute('aria-current')).toBe('true');
    await unmount();
  });

  it('asks a signed-out user to sign in and loads nothing', async () => {
    const { area, vendor } = section({ authenticated: false });
    const { container, unmount } = await render(<EmployeesSection area={area} />);
    await settle();
    expect(container.textContent).toContain('Sign in to see employees');
    expect(vendor.sent).toHaveLength(0);
    await unmount();
  });
});
