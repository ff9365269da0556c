// @vitest-environment happy-dom
// Which employees the detail screen shows schedules, the webhook and eval drift for.
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { EmployeeDetailScreen } from './EmployeeDetailScreen';
import { areaOver, deploymentItem } from './testArea';
import { json } from './testVendor';

const kGate = { eval_gate: { set_id: 'smoke', max_age_seconds: 600, block_on_failure: true } };

const item = deploymentItem;

// The active profile's organization is the record's here, so one table row sets both.
async function open(listed: Record<string, unknown>, managed: Response) {
  const organization = typeof listed.organization_id === 'string' ? { id: listed.organization_id, name: null } : null;
  const { area, vendor } = areaOver(
    [
      { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [listed] })] },
      { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [managed] },
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/schedules', answers: [json({ data: [] })] },
      { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/webhooks', answers: [json({ data: [] })] },
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/eval-drift', answers: [json({ data: { baseline: null } })] },
    ],
    { invoke: vi.fn(async () => []) as never },
  );
  await area.roster.refresh();
  const { container } = await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={() => {}} activeOrganization={() => organization} />);
  await settle();
  await settle();
  const asked = (path: string) => vendor.sent.some((request) => new URL(request.url).pathname.endsWith(path));
  return { container, asked, vendor };
}

const sections = (root: HTMLElement) => ['Schedules', 'Webhook', 'Eval drift'].filter((name) => root.querySelector(`section[aria-label="${name}"]`) !== null);

describe('the detail screen hosts', () => {
  it('schedules and the webhook for a hired employee, and no drift without a gate', async () => {
    const hired = item({ organization_id: 'org-7', run_kinds: [{ key: 'default', name: 'Default', charge: 'cost' }] });
    const { container, asked } = await open(hired, json({ data: hired }));
    expect(sections(container)).toEqual(['Schedules', 'Webhook']);
    expect(container.textContent).toContain('No schedules. This Employee runs when someone messages it.');
    expect(asked('/eval-drift')).toBe(false);
  });

  it('eval drift for a managed employee with a gate and a known organization, with its header', async () => {
    const { container, vendor } = await open(item({ organization_id: 'org-7' }), json({ data: kGate }));
    expect(sections(container)).toEqual(['Eval drift']);
    expect(container.textContent).toContain('No baseline captured');
    const read = vendor.sent.find((request) => request.url.endsWith('/eval-drift'));
    expect(read?.headers.get('x-organization-id')).toBe('org-7');
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['a gate but no organization', {}, kGate],
    ['an organization but no gate', { organization_id: 'org-7' }, {}],
  ])('nothing for a managed employee with %s', async (_name, extra, managed) => {
    const { container, asked } = await open(item(extra), json({ data: managed }));
    expect(sections(container)).toEqual([]);
    expect(asked('/eval-drift')).toBe(false);
    expect(asked('/schedules')).toBe(false);
    expect(asked('/webhooks')).toBe(false);
  });
});
