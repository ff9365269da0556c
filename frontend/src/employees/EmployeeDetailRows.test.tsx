// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { feeText, governanceRows, prettySlug, publisherSlugs, runFeeLines, runtimePrompt, unhealthyConditions } from './detailRows';
import { EmployeeDetailScreen } from './EmployeeDetailScreen';
import type { RunKind } from './records';
import { areaOver, buttonNamed, deploymentItem } from './testArea';
import { json, type Route } from './testVendor';

const kAgent = '/publishers/tavro-agent/deployments';

const managedItem = (extra: Record<string, unknown> = {}) =>
  deploymentItem({ updated_at: '2026-02-03T04:05:06Z', endpoint_url: 'https://ada.agents.test/run', organization_id: 'org-1', ...extra });

const hiredItem = (runKinds: unknown[]) => ({
  id: 'dep-1',
  skill_slug: 'helper',
  name: 'Helper',
  mode: 'job',
  status: 'running',
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-02T00:00:00Z',
  run_kinds: runKinds,
});

function setup(item: Record<string, unknown>, managed: unknown, extra: Route[] = [], overrides: Parameters<typeof areaOver>[1] = {}) {
  return areaOver(
    [
      ...extra,
      { method: 'GET', path: kAgent, answers: [json({ data: [item] })] },
      { method: 'GET', path: `${kAgent}/dep-1/managed`, answers: [json({ data: managed })] },
    ],
    { invoke: vi.fn(async () => []) as never, ...overrides },
  );
}

async function open(area: ReturnType<typeof setup>['area'], props: { activeOrganization?: () => { id: string; name: string | null } | null } = {}) {
  await area.roster.refresh();
  const onClose = vi.fn();
  const view = await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={onClose} {...props} />);
  await settle();
  await settle();
  return { ...view, onClose };
}

async function openMenu(container: HTMLElement) {
  const trigger = container.querySelector('button[aria-label="More actions"]')!;
  await act(async () => void trigger.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' })));
  return document.querySelector('[role="menu"]') as HTMLElement | null;
}

const menuEntry = (menu: HTMLElement, name: string) => [...menu.querySelectorAll('[role="menuitem"]')].find((entry) => entry.textContent === name) as HTMLElement;

const rowsOf = (root: ParentNode) =>
  Object.fromEntries([...root.querySelectorAll('.employee-detail-row')].map((row) => [row.querySelector('dt')?.textContent, row.querySelector('dd')?.textContent]));

const kind = (extra: Partial<RunKind>): RunKind => ({ key: 'k', name: 'Task', charge: 'fee', amount: null, changedAt: null, changedSinceHireAt: null, ...extra });

describe('the rules of the summary', () => {
  it.each([
    ['Ready', 'False', true],
    ['Ready', 'True', false],
    ['Accepted', 'False', true],
    ['Accepted', 'True', false],
    ['Degraded', 'True', true],
    ['Degraded', 'False', false],
    ['Failed', 'Unknown', true],
  ])('a condition %s with status %s is shown: %s', (type, status, shown) => {
    expect(unhealthyConditions({ conditions: [{ type, status }] }).length).toBe(shown ? 1 : 0);
  });

  it.each([
    ['the charge "cost"', { charge: 'cost', amount: { atomic: 500_000, usd: '0.5' } }, 'cost only'],
    ['a missing amount', { amount: null }, 'cost only'],
    ['a zero amount', { amount: { atomic: 0, usd: '0' } }, 'no run fee'],
    ['an amount in dollars', { amount: { atomic: 1, usd: '0.25' } }, '$0.25 per completed run'],
    ['an amount in micro-units only', { amount: { atomic: 1_500_000, usd: null } }, '$1.50 per completed run'],
    ['a tiny amount', { amount: { atomic: 0, usd: '0.0042' } }, '$0.0042 per completed run'],
  ])('the fee of %s reads "%s"', (_name, extra, text) => {
    expect(feeText(kind(extra as Partial<RunKind>))).toBe(text);
  });

  it('names each run kind, and capitalises the single kind\'s fee', () => {
    expect(runFeeLines([kind({ amount: { atomic: 0, usd: '0' } })])).toEqual(['No run fee']);
    expect(runFeeLines([kind({ name: 'Report', amount: { atomic: 0, usd: '2' } }), kind({ name: 'Chat', charge: 'cost' })])).toEqual([
      'Report: $2.00 per completed run',
      'Chat: cost only',
    ]);
  });

  it.each([
    ['the text before the line', 'You are Ada.\nBe brief.\nskill instructions:\nDo the work.', 'You are Ada.\nBe brief.'],
    ['any case, blanks around', 'Prompt\n  Skill Instructions:  \nrest', 'Prompt'],
    ['no such line', 'Just a skill\nwith steps', null],
    ['the words inside a line', 'Read the skill instructions: below', null],
  ])('the runtime prompt takes %s', (_name, content, prompt) => {
    expect(runtimePrompt([{ kind: 'skill', path: 'SKILL.md', content }])).toBe(prompt);
  });

  it('takes the runtime prompt from the skill document only', () => {
    expect(runtimePrompt([{ kind: 'soul', path: 'SOUL.md', content: 'Soul\nskill instructions:\n' }])).toBeNull();
    expect(runtimePrompt([{ path: 'SKILL.md', content: 'Top\nskill instructions:\n' }])).toBe('Top');
  });

  it('lists the publishers once each, in the order first seen, from publisher refs only', () => {
    const refs = [
      { kind: 'publisher', publisher_slug: 'weather-now', operation_id: 'a' },
      { kind: 'connector', connector_ref: 'gmail' },
      { kind: 'publisher', publisher_slug: 'acme_docs', operation_id: 'b' },
      { kind: 'publisher', publisher_slug: 'Weather-Now', operation_id: 'c' },
      { kind: 'publisher', publisher_slug: ' ', operation_id: 'd' },
    ];
    expect(publisherSlugs(refs)).toEqual(['weather-now', 'acme_docs']);
    expect(prettySlug('google-drive_files')).toBe('Google Drive Files');
    expect(prettySlug('acme')).toBe('Acme');
  });

  it('shows each governance row only when its value exists', () => {
    expect(governanceRows({})).toEqual([]);
    expect(
      governanceRows({
        runtime_policy: { network: { default: 'deny', egress_rules: [{}, {}] }, resources: { cpu_limit: '1', memory_limit: '512Mi' } },
        guardrails: [{}],
        memory_policy: { semantic_memory: { enabled: true } },
        credentials: [{}],
        tool_refs: [{}, {}, {}],
      }),
    ).toEqual([
      ['Network', 'Default deny - 2 egress rules'],
      ['Resources', 'cpu 1 - mem 512Mi'],
      ['Guardrails', '1 declared'],
      ['Memory', 'Semantic memory enabled'],
      ['Credentials', '1 reference'],
      ['Tool refs', '3 typed refs'],
    ]);
    expect(governanceRows({ runtime_policy: { network: { default: 'allow', egress_rules: [{}] }, resources: {} }, memory_policy: { semantic_memory: { enabled: false } } })).toEqual([
      ['Network', 'Default allow - 1 egress rule'],
      ['Memory', 'Configured'],
    ]);
  });
});

describe('the detail screen of a hired employee', () => {
  it('shows "On-call", the run fee with its change and the hired panels, and offers no edit', async () => {
    const changed = new Date(Date.now() - 3 * 3_600_000).toISOString();
    const { area } = setup(
      hiredItem([
        { key: 'report', name: 'Report', charge: 'fee', amount: { atomic: 2_000_000, usd: '2' }, changed_at: changed },
        { key: 'chat', name: 'Chat', charge: 'cost' },
      ]),
      { run_kinds: [] },
    );
    const { container, unmount } = await open(area);
    expect(container.querySelector('.employee-detail-meta')?.textContent).toContain('On-call');
    const fee = [...container.querySelectorAll('.employee-detail-row')].find((row) => row.querySelector('dt')?.textContent === 'Run fee')!;
    expect(fee.textContent).toContain('Report: $2.00 per completed run');
    expect(fee.textContent).toContain('Chat: cost only');
    expect(fee.textContent).toContain('Fee changed 3h ago');
    expect(fee.querySelector('[title]')?.getAttribute('title')).toBe(new Date(Date.parse(changed)).toLocaleDateString());
    expect(fee.textContent).toContain("A run that doesn't finish pays only its cost");
    for (const panel of ['Channels', 'Schedules', 'Webhook']) expect(container.querySelector(`[aria-label="${panel}"]`)).not.toBeNull();
    // Its template owns the configuration: nothing to edit, no publishers to add.
    expect(container.textContent).toContain('No publishers connected yet.');
    expect(buttonNamed(container, 'Add publishers')).toBeUndefined();
    const menu = (await openMenu(container))!;
    expect(menuEntry(menu, 'Edit').getAttribute('aria-disabled')).toBe('true');
    expect(menuEntry(menu, 'Delete').getAttribute('aria-disabled')).toBeNull();
    await unmount();
  });

  it('has no run fee row for a managed employee', async () => {
    const { area } = setup(managedItem(), {});
    const { container, unmount } = await open(area);
    expect(rowsOf(container)['Run fee']).toBeUndefined();
    expect(container.querySelector('[aria-label="Channels"]')).toBeNull();
    await unmount();
  });
});

describe('the detail screen of a managed employee', () => {
  const managed = {
    tool_presets: ['live_data', 'database'],
    tool_refs: [
      { kind: 'publisher', publisher_slug: 'weather-now', operation_id: 'get_forecast' },
      { kind: 'publisher', publisher_slug: 'acme_docs', operation_id: 'search' },
      { kind: 'publisher', publisher_slug: 'weather-now', operation_id: 'get_alerts' },
    ],
    runtime_policy: { network: { default: 'deny', egress_rules: [{ host: 'a' }] } },
    eval_gate: { set_id: 'smoke', max_age_seconds: 600, block_on_failure: false, schedule: { cron: '0 * * * *', timezone: 'UTC' } },
    conditions: [
      { type: 'Ready', status: 'False', reason: 'ImagePull', message: 'Image not found' },
      { type: 'Accepted', status: 'True' },
      { type: 'Degraded', status: 'True', reason: '' , message: '' },
    ],
    bundle: { instructions: [{ kind: 'skill', path: 'SKILL.md', content: 'You are **Ada**.\nSKILL INSTRUCTIONS:\nsecret steps' }] },
  };
  const catalog = {
    list: async () => [{ slug: 'weather-now', name: 'Weather Now', logo_url: 'https://cdn.test/w.png', endpoints: [] }],
    connections: async () => [],
  };

  it('names the publishers from the live catalog, else by their slug, and opens the editor on them', async () => {
    const { area } = setup(managedItem(), managed, [], { publisherCatalog: catalog });
    const { container, unmount } = await open(area);
    const block = container.querySelector('[aria-label="Publishers"]') as HTMLElement;
    expect([...block.querySelectorAll('li')].map((row) => row.textContent)).toEqual(['Weather Now', 'Acme Docs']);
    expect(block.querySelector('img')?.getAttribute('src')).toBe('https://cdn.test/w.png');
    await act(async () => buttonNamed(block, 'Edit publishers')?.click());
    await settle();
    expect(document.querySelector('[aria-label="Tool access"]')?.getAttribute('data-highlighted')).toBe('true');
    await unmount();
  });

  it('offers "Add publishers" when it has none', async () => {
    const { area } = setup(managedItem(), {});
    const { container, unmount } = await open(area);
    const block = container.querySelector('[aria-label="Publishers"]') as HTMLElement;
    expect(block.textContent).toContain('No publishers connected yet.');
    expect(buttonNamed(block, 'Add publishers')).toBeDefined();
    expect(container.textContent).toContain('No gate attached.');
    expect(buttonNamed(container, 'Attach gate')).toBeDefined();
    const model = [...container.querySelectorAll('.employee-detail-meta [title]')].find((node) => node.textContent === 'Tavro default model');
    expect(model?.getAttribute('title')).toBe('Employee model via Tavro Models');
    await unmount();
  });

  it('shows the unhealthy conditions, the rows and the runtime prompt before its skill instructions', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { area } = setup(managedItem(), managed);
    const { container, unmount } = await open(area);
    const conditions = [...container.querySelectorAll('.employee-condition')];
    expect(conditions.map((row) => row.textContent)).toEqual(['Ready - ImagePull', 'Degraded']);
    expect(conditions[0]?.getAttribute('title')).toBe('Image not found');
    const rows = rowsOf(container);
    // The presets by their names for people, never their keys.
    expect(rows.Tools).toBe('Live data, Database');
    expect(rows.Slug).toBe('ada');
    expect(rows.Network).toBe('Default deny - 1 egress rule');
    expect(rows['Tool refs']).toBe('3 typed refs');
    // A date to the minute: no seconds.
    expect(rows.Updated).toBe(new Date(Date.parse('2026-02-03T04:05:06Z')).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }));
    expect(rows.Updated).not.toMatch(/:06/);
    expect(container.textContent).toContain('Eval schedule 0 * * * * (UTC)');

    await act(async () => buttonNamed(container, 'Copy')?.click());
    expect(writeText).toHaveBeenCalledWith('https://ada.agents.test/run');
    expect(buttonNamed(container, 'Copied')).toBeDefined();

    const prompt = container.querySelector('[aria-label="Runtime prompt"]') as HTMLElement;
    expect(prompt.querySelector('.markdown-body')).toBeNull();
    await act(async () => buttonNamed(prompt, 'Runtime prompt')?.click());
    expect(prompt.querySelector('.markdown-body strong')?.textContent).toBe('Ada');
    expect(prompt.textContent).not.toContain('secret steps');
    await unmount();
  });

  it('has no runtime prompt when the skill has no such line', async () => {
    const { area } = setup(managedItem(), { bundle: { instructions: [{ kind: 'skill', path: 'SKILL.md', content: 'Only steps' }] } });
    const { container, unmount } = await open(area);
    expect(container.querySelector('[aria-label="Runtime prompt"]')).toBeNull();
    await unmount();
  });

  it('puts the governance and the gate first, then the drift, the public profile and the checkpoints', async () => {
    const { area } = setup(managedItem(), managed, [
      { method: 'GET', path: `/publishers/tavro-cloud/deployments/dep-1/eval-drift`, answers: [json({ data: { baseline: null } })] },
      { method: 'GET', path: '/organizations/org-1/templates', answers: [json({ data: [{ source_deployment_id: 'dep-1', slug: 'ada-t', display_name: 'Ada', active: true, listed: true }] })] },
      { method: 'GET', path: '/organizations/org-1/templates/ada-t/profile', answers: [json({ data: {} })] },
    ]);
    const { container, unmount } = await open(area, { activeOrganization: () => ({ id: 'org-1', name: 'Acme' }) });
    await settle();
    const order = ['[aria-label="Runtime governance"]', '[aria-label="Eval gate"]', '[aria-label="Eval drift"]', '[aria-label="Public profile"]', '[aria-label="Session checkpoints"]'].map(
      (selector) => container.querySelector(selector),
    );
    expect(order.every((node) => node !== null)).toBe(true);
    for (let index = 1; index < order.length; index += 1) {
      expect(order[index - 1]!.compareDocumentPosition(order[index]!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    }
    await unmount();
  });
});

describe('the health alerts', () => {
  const finding = (id: string, severity: string, title: string, extra: Record<string, unknown> = {}) => ({
    id,
    severity,
    category: 'runtime',
    title,
    detail: `${title} detail`,
    recommendation: `Fix ${title}`,
    ...extra,
  });

  it('shows the critical banner and the findings grouped, and a dismissed finding stays hidden', async () => {
    const stored = new Map<string, string>();
    const health = {
      method: 'GET',
      path: `${kAgent}/dep-1/health`,
      answers: [
        json({
          data: {
            status: 'critical',
            deployment: { name: 'Ada' },
            findings: [finding('f1', 'critical', 'Crash loop'), finding('f2', 'critical', 'Crash loop'), finding('f3', 'warning', 'Slow start'), finding('f4', 'info', 'Note')],
          },
        }),
      ],
    };
    const storage = { getItem: (key: string) => stored.get(key) ?? null, setItem: (key: string, value: string) => void stored.set(key, value), removeItem: (key: string) => void stored.delete(key) };
    const { area } = setup(managedItem(), {}, [health], { storage });
    const { container, unmount } = await open(area);
    const alerts = container.querySelector('[aria-label="Alerts"]') as HTMLElement;
    expect(alerts.textContent).toContain('There is a problem with Ada. Please open a ticket as there is a problem with the container');
    const shown = [...alerts.querySelectorAll('.employee-finding-critical, .employee-finding-warning')].filter((node) => node.querySelector('strong') !== null);
    expect(shown.map((node) => node.querySelector('strong')?.textContent)).toEqual(['Crash loop', 'Slow start']);
    expect(shown[0]?.textContent).toContain('2 related findings');
    expect(shown[0]?.textContent).toContain('Fix Crash loop');
    expect(shown[1]?.className).toContain('employee-finding-warning');
    expect(shown[1]?.textContent).not.toContain('related findings');
    expect(alerts.textContent).not.toContain('Note');

    await act(async () => (alerts.querySelector('[aria-label="Dismiss Slow start"]') as HTMLElement).click());
    expect(container.textContent).not.toContain('Slow start');
    await unmount();
    const again = await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={() => {}} />);
    await settle();
    expect(again.container.textContent).toContain('Crash loop');
    expect(again.container.textContent).not.toContain('Slow start');
    await again.unmount();
  });

  it('shows the health error while the health is unknown', async () => {
    const { area } = setup(managedItem(), {}, [{ method: 'GET', path: `${kAgent}/dep-1/health`, answers: [json({ message: 'health is down' }, 503)] }]);
    const { container, unmount } = await open(area);
    expect(container.querySelector('.employee-health-error')?.textContent).toBe('Failed to load employee health: health is down');
    await unmount();
  });
});

describe('the "More actions" menu', () => {
  it('keeps "Edit" disabled until the detail has loaded', async () => {
    let release: (answer: Response) => void = () => {};
    const { area } = areaOver([
      { method: 'GET', path: kAgent, answers: [json({ data: [managedItem()] })] },
      { method: 'GET', path: `${kAgent}/dep-1/managed`, answers: [() => new Promise<Response>((resolve) => (release = resolve))] },
    ]);
    await area.roster.refresh();
    const view = await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={() => {}} />);
    let menu = (await openMenu(view.container))!;
    expect(menuEntry(menu, 'Edit').getAttribute('aria-disabled')).toBe('true');
    expect(menuEntry(menu, 'Edit').getAttribute('title')).toBe('Loading employee detail...');
    expect(menuEntry(menu, 'View revisions')).toBeDefined();
    await act(async () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await act(async () => release(json({ data: {} })));
    await settle();
    await settle();
    menu = (await openMenu(view.container))!;
    expect(menuEntry(menu, 'Edit').getAttribute('aria-disabled')).toBeNull();
    expect(menuEntry(menu, 'Edit').getAttribute('title')).toBe('Edit this employee');
    await view.unmount();
  });

  it('closes the open menu on Escape before the screen', async () => {
    const { area } = setup(managedItem(), {});
    const { container, onClose, unmount } = await open(area);
    expect(await openMenu(container)).not.toBeNull();
    const escape = () =>
      act(async () => {
        (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    await escape();
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    await escape();
    expect(onClose).toHaveBeenCalledTimes(1);
    await unmount();
  });
});
