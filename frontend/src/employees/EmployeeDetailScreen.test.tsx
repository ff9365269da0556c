// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { CostStrip } from './CostStrip';
import { EmployeeDetailScreen, mapRevisions, opensChat } from './EmployeeDetailScreen';
import { areaOver, buttonNamed, deploymentItem, type AreaSetup } from './testArea';
import { json, type Answer, type Route } from './testVendor';

const item = (status: string, extra: Record<string, unknown> = {}) => deploymentItem({ status, active_revision_id: 'rev-2', ...extra });

function screen(list: Answer[], stop: Answer[] = [json({ data: {} })], extra: Route[] = []) {
  return areaOver([
    ...extra,
    { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: list },
    { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [json({ data: { eval_gate: { set_id: 'smoke', max_age_seconds: 600, block_on_failure: true } } })] },
    { method: 'POST', path: '/publishers/tavro-agent/deployments/dep-1/stop', answers: stop },
    { method: 'POST', path: '/publishers/tavro-agent/deployments/dep-1/start', answers: [json({ data: {} })] },
    {
      method: 'GET',
      path: '/publishers/tavro-agent/deployments/dep-1/managed/revisions',
      answers: [
        json({
          data: [
            { revision_id: 'rev-1', version: 1, change_kind: 'create', change_summary: ['first'] },
            { revision_id: 'rev-2', version: 2, change_kind: 'template_rollout', restored_from_revision_id: 'rev-0' },
          ],
        }),
      ],
    },
  ], { invoke: vi.fn(async () => []) as never });
}

const button = buttonNamed;

// Opens "More actions" and picks the entry named `name`.
async function chooseAction(container: HTMLElement, name: string) {
  const trigger = container.querySelector('button[aria-label="More actions"]')!;
  await act(async () => void trigger.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' })));
  const entry = [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((candidate) => candidate.textContent === name) as HTMLElement;
  await act(async () => entry.click());
}

// The screen of dep-1 once the roster has loaded and its first reads have answered.
async function openScreen(area: AreaSetup['area']) {
  await area.roster.refresh();
  const view = await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={() => {}} />);
  await settle();
  return view;
}

describe('EmployeeDetailScreen', () => {
  it('pauses at once in the roster, and a failed pause shows its text and restores the truth', async () => {
    let release: (answer: Response) => void = () => {};
    const held = () => new Promise<Response>((resolve) => (release = resolve));
    const { area, vendor } = screen([json({ data: [item('running')] })], [held]);
    const { container, unmount } = await openScreen(area);
    expect(button(container, 'Run now')?.disabled).toBe(false);
    expect(container.textContent).toContain('set smoke fresh within 600s - blocks apply on failure');

    await act(async () => button(container, 'Pause')?.click());
    expect(area.roster.byId('dep-1')?.status).toBe('stopped');
    expect(button(container, 'Pausing...')?.disabled).toBe(true);
    expect(button(container, 'Run now')?.disabled).toBe(true);

    await act(async () => release(json({ error: { message: 'The runtime is busy' } }, 409)));
    await settle();
    await settle();
    expect(container.querySelector('[role="alert"]')?.textContent).toContain('The runtime is busy');
    // The refresh after the failure put the true status back.
    expect(area.roster.byId('dep-1')?.status).toBe('running');
    expect(button(container, 'Pause')?.disabled).toBe(false);
    expect(vendor.sent.filter((request) => request.method === 'POST').map((request) => new URL(request.url).pathname)).toEqual([
      '/publishers/tavro-agent/deployments/dep-1/stop',
    ]);
    unmount();
  });

  it('puts the status held before the press back when the pause and the refresh after it both fail', async () => {
    const { area } = screen([json({ data: [item('running')] }), json({ message: 'down' }, 503)], [json({ message: 'offline' }, 503)]);
    const { container, unmount } = await openScreen(area);
    await act(async () => button(container, 'Pause')?.click());
    await settle();
    await settle();
    expect(container.querySelector('[role="alert"]')?.textContent).toContain('Failed to pause employee');
    expect(area.roster.byId('dep-1')?.status).toBe('running');
    expect(button(container, 'Pause')?.disabled).toBe(false);
    unmount();
  });

  it('resumes a stopped employee and explains why it cannot run meanwhile', async () => {
    let status = 'stopped';
    const { area, vendor } = screen([() => json({ data: [item(status)] })]);
    const { container, unmount } = await openScreen(area);
    expect(container.textContent).toContain('Resume this employee before starting a run.');
    status = 'pending';
    await act(async () => button(container, 'Resume')?.click());
    expect(area.roster.byId('dep-1')?.status).toBe('pending');
    await settle();
    expect(vendor.sent.some((request) => request.method === 'POST' && request.url.endsWith('/dep-1/start'))).toBe(true);
    unmount();
  });

  it('lists revisions newest first and never offers to roll back to the active one', async () => {
    const { area } = screen([json({ data: [item('running')] })]);
    const { container, unmount } = await openScreen(area);
    await chooseAction(container, 'View revisions');
    await settle();
    const rows = [...document.querySelectorAll('.employee-revisions li')].map((row) => row.textContent);
    expect(rows[0]).toContain('Template update v2 Active');
    expect(rows[0]).toContain('Restored from rev-0');
    expect(rows[0]).not.toContain('Roll back');
    expect(rows[1]).toContain('Created v1');
    expect(rows[1]).toContain('Roll back');
    unmount();
  });
});

describe('rules of the screen', () => {
  it('opens a chat for always-on and hired employees only', () => {
    expect(opensChat({ mode: 'always_on', runKinds: null })).toBe(true);
    expect(opensChat({ mode: 'job', runKinds: [] })).toBe(true);
    expect(opensChat({ mode: 'cron', runKinds: null })).toBe(false);
  });

  it.each<[string, Record<string, unknown>, string | undefined]>([
    ['Tavro Private Models', { llm_connection: { provider: 'tavro_private_models', model_id: 'opus-4-8' } }, 'tavro-private'],
    ['the default model', {}, undefined],
  ])('opens the chat of an always-on employee on %s with its provider', async (_name, managed, provider) => {
    const { area } = areaOver([
      { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [item('running', { mode: 'always_on' })] })] },
      { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [json({ data: managed })] },
    ]);
    await area.roster.refresh();
    const opened = vi.fn();
    const closed = vi.fn();
    const { container } = await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={closed} onOpenChat={opened} />);
    await settle();
    await settle();
    await act(async () => button(container, 'Open chat')?.click());
    expect(opened).toHaveBeenCalledTimes(1);
    expect(opened.mock.calls[0]![1]).toBe(provider);
    expect(closed).toHaveBeenCalled();
  });

  it.each([
    ['published', [{ slug: 'ada', display_name: 'Ada', source_deployment_id: 'dep-1', active: true, listed: true }], true],
    ['not published', [{ slug: 'other', display_name: 'Other', source_deployment_id: 'dep-9' }], false],
  ])('tells the editor when the employee is %s for hires', async (_name, templates, published) => {
    const { area } = screen([json({ data: [item('running')] })], undefined, [
      { method: 'GET', path: '/organizations/org-1/templates', answers: [json({ data: templates })] },
    ]);
    await area.roster.refresh();
    const { container } = await render(
      <EmployeeDetailScreen area={area} employeeId="dep-1" onClose={() => {}} activeOrganization={() => ({ id: 'org-1', name: 'Acme' })} />,
    );
    await settle();
    await settle();
    await chooseAction(container, 'Edit');
    await settle();
    const provider = document.querySelector('[role="dialog"] .employee-model select') as HTMLSelectElement;
    await act(async () => {
      provider.value = 'codex';
      provider.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    const text = document.querySelector('[role="dialog"]')!.textContent!;
    expect(text.includes('This changes your own copy. Hires run the model under Model for hires.')).toBe(published);
  });

  it('sorts revisions by version, highest first', () => {
    expect(mapRevisions([{ revision_id: 'a', version: 1 }, { revision_id: 'b', version: 10 }, { revision_id: 'c', version: 2 }]).map((r) => r.id)).toEqual(['b', 'c', 'a']);
  });
});

describe('the cost strip', () => {
  it('shows the last 30 days from the run list and the spend', async () => {
    const runs = [
      { id: 'r1', status: 'completed', started_at: '2026-03-02T10:00:00Z', inference_cost_atomic: 20_000, compute_cost_atomic: 5_000 },
      { id: 'r2', status: 'completed', started_at: '2026-03-01T10:00:00Z', inference_cost_atomic: 100, compute_cost_atomic: 0 },
    ];
    const { area, vendor } = screen([json({ data: [item('running')] })], undefined, [
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/runs', answers: [json({ data: runs, pagination: { has_more: false } })] },
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/spend', answers: [json({ data: { total_cost_usd: '1.5', run_count: 12 } })] },
    ]);
    const { container, unmount } = await openScreen(area);
    await settle();
    const tiles = [...container.querySelectorAll('.employee-costs dd')].map((tile) => tile.textContent);
    expect(tiles).toEqual(['$0.03', '$0.03', '$0.03 · 2 runs', '$1.50 · 12 runs']);
    const listed = vendor.sent.find((request) => request.url.includes('/runs?'));
    expect(new URL(listed!.url).searchParams.get('limit')).toBe('100');
    expect(new URL(listed!.url).searchParams.get('offset')).toBe('0');
    unmount();
  });

  it('says "Costs unavailable" when a read fails', async () => {
    const { area } = screen([json({ data: [item('running')] })]);
    const { container, unmount } = await openScreen(area);
    await settle();
    expect(container.querySelector('.employee-costs')?.textContent).toBe('Costs unavailable');
    unmount();
  });
});

describe('the runs on the screen', () => {
  const now = Date.now();
  const ago = (minutes: number) => new Date(now - minutes * 60_000).toISOString();
  const runs = [
    { id: 'r1', status: 'completed', started_at: ago(5), inference_cost_atomic: 20_000, compute_cost_atomic: 0, metadata: { model_usage: [{ served_by: { kind: 'codex_credential', index: 1 } }] } },
    { id: 'r2', status: 'failed', started_at: ago(90), status_message: 'Tool timed out', inference_cost_atomic: 100, compute_cost_atomic: 0 },
    { id: 'r3', status: 'timeout', started_at: ago(120), status_message: 'Tool timed out', inference_cost_atomic: 100, compute_cost_atomic: 0 },
    { id: 'r4', status: 'error', started_at: ago(200), inference_cost_atomic: 0, compute_cost_atomic: 0 },
  ];
  const routes: Route[] = [
    { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/runs', answers: [json({ data: runs, pagination: { has_more: false } })] },
    { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/spend', answers: [json({ data: { total_cost_usd: '1', run_count: 4 } })] },
    { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/runs/r1', answers: [json({ data: { id: 'r1', status: 'completed', output: 'Report sent' } })] },
    { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/runs/r1/artifacts', answers: [json({ data: [] })] },
  ];

  it('totals the last 30 days, groups the failures and opens a run from its row', async () => {
    const { area } = screen([json({ data: [item('running')] })], undefined, routes);
    const { container, unmount } = await openScreen(area);
    await settle();
    const report = container.querySelector('[aria-label="Task completion"]') as HTMLElement;
    expect(report.querySelector('dd')?.textContent).toBe('4');
    expect(report.textContent).toContain('Largest run: $0.02 · 5m ago');
    await act(async () => button(report, 'Failed 3')?.click());
    const groups = [...report.querySelectorAll('.employee-failure-groups > li > button')].map((group) => group.textContent);
    expect(groups).toEqual(['Tool timed out ×2', 'Unknown error ×1']);
    await act(async () => button(report, 'Completed 1')?.click());
    expect(report.querySelector('.employee-failure-groups')).toBeNull();
    expect(report.querySelector('.employee-run-row')?.textContent).toContain('Served by Codex credential 2');
    await act(async () => button(report, 'View output')?.click());
    await settle();
    await settle();
    expect(document.body.querySelector('[role="dialog"]')?.textContent).toContain('Report sent');
    unmount();
  });

  it('keeps a manual run that waits on approval and leads to its approvals', async () => {
    const { area } = screen([json({ data: [item('running')] })], undefined, [
      ...routes,
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/runs/r9', answers: [json({ data: { id: 'r9', status: 'awaiting_approval' } })] },
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/runs/r9/artifacts', answers: [json({ data: [] })] },
      {
        method: 'GET',
        path: '/publishers/tavro-cloud/deployments/dep-1/runs/r9/pending_approvals',
        answers: [json({ data: { run_id: 'r9', checkpoint_id: 'cp', pending_approvals: [{ id: 'ap-1', tool: 'send_email' }] } })],
      },
    ]);
    let finish: (result: unknown) => void = () => {};
    const runtime = {
      runEmployeeMessage: vi.fn((_id: string, _text: string, options: { runKey?: string; onText?: (chunk: string) => void }) => {
        options.onText?.('Drafting');
        return new Promise((resolve) => (finish = resolve));
      }),
      cancelEmployeeRun: vi.fn(),
    };
    vi.spyOn(area, 'runtimeFor').mockReturnValue(runtime as never);
    await area.roster.refresh();
    const first = await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={() => {}} />);
    await settle();
    await act(async () => button(first.container, 'Run now')?.click());
    expect(runtime.runEmployeeMessage.mock.calls[0]?.[2]?.runKey).toBe('manual:dep-1');
    expect(first.container.textContent).toContain('Run in progress...');
    expect(first.container.textContent).toContain('Drafting');
    expect(button(first.container, 'Running...')?.disabled).toBe(true);
    // The run outlives the screen.
    await first.unmount();
    const second = await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={() => {}} />);
    expect(second.container.textContent).toContain('Run in progress...');
    await act(async () => finish({ text: 'Waiting on you', status: 'awaiting_approval', runId: 'r9' }));
    await settle();
    expect(second.container.textContent).toContain('The run is paused waiting on approval.');
    await act(async () => button(second.container, 'Review approvals')?.click());
    await settle();
    await settle();
    expect(document.body.querySelector('[data-approval="ap-1"]')?.textContent).toContain('send_email');
    await act(async () => button(second.container, 'Dismiss')?.click());
    expect(second.container.querySelector('[aria-label="Manual run"]')).toBeNull();
    await second.unmount();
  });

  it('offers the session checkpoints once the organisation is known, asking under its id', async () => {
    const unknown = screen([json({ data: [item('running')] })]);
    const without = await openScreen(unknown.area);
    expect(without.container.querySelector('[aria-label="Session checkpoints"]')).toBeNull();
    await without.unmount();

    const known = screen([json({ data: [item('running', { organization_id: 'org-9' })] })], undefined, [
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/session-checkpoints', answers: [json({ data: { entries: [] } })] },
    ]);
    const { container, unmount } = await openScreen(known.area);
    await act(async () => button(container, '+ Session checkpoints')?.click());
    await settle();
    expect(container.textContent).toContain('No checkpoints yet');
    const read = known.vendor.sent.find((request) => request.url.includes('/session-checkpoints'));
    expect(read?.headers.get('x-organization-id')).toBe('org-9');
    await unmount();
  });

  it('opens the editor in edit mode from "Edit"', async () => {
    const { area } = screen([json({ data: [item('running')] })]);
    const { container, unmount } = await openScreen(area);
    await chooseAction(container, 'Edit');
    await settle();
    const editor = document.body.querySelector('[role="dialog"]') as HTMLElement;
    expect(editor).not.toBeNull();
    expect([...editor.querySelectorAll('input')].some((input) => input.value === 'Ada')).toBe(true);
    expect(button(editor, 'Save changes')).toBeDefined();
    expect(button(editor, 'Deploy employee')).toBeUndefined();
    unmount();
  });
});

describe('the cost strip after a manual run', () => {
  it('shows " · updating…" while the run count has not grown, reading again at +1, +2, +4 s', async () => {
    const counts = [4, 4, 4, 4, 5];
    const { area, vendor } = screen([json({ data: [item('running')] })], undefined, [
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/runs', answers: [json({ data: [], pagination: { has_more: false } })] },
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/spend', answers: [() => json({ data: { total_cost_usd: '1', run_count: counts.shift() ?? 5 } })] },
    ]);
    await area.roster.refresh();
    const employee = area.roster.byId('dep-1')!;
    const waits: number[] = [];
    let release: () => void = () => {};
    const wait = (ms: number) => {
      waits.push(ms);
      return ms === 4_000 ? new Promise<void>((resolve) => (release = resolve)) : Promise.resolve();
    };
    const view = await render(<CostStrip area={area} employee={employee} refreshes={0} wait={wait} />);
    await settle();
    const sinceLaunch = () => [...view.container.querySelectorAll('.employee-costs dd')].at(-1)?.textContent;
    expect(sinceLaunch()).toBe('$1.00 · 4 runs');
    await act(async () => view.root.render(<CostStrip area={area} employee={employee} refreshes={1} wait={wait} />));
    await settle();
    expect(sinceLaunch()).toBe('$1.00 · 4 runs · updating…');
    await act(async () => release());
    await settle();
    await settle();
    expect(sinceLaunch()).toBe('$1.00 · 5 runs');
    expect(waits).toEqual([1_000, 2_000, 4_000]);
    const spendReads = vendor.sent.filter((request) => request.url.endsWith('/spend')).length;
    const listReads = vendor.sent.filter((request) => request.url.includes('/runs?')).length;
    expect([spendReads, listReads]).toEqual([5, 2]);
    await view.unmount();
  });
});
