// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { deferred } from '../test/deferred';
import { render, settle } from '../test/render';
import { EvalDriftPanel } from './EvalDriftPanel';
import { json, scriptedVendor, type Answer } from './testVendor';

const kDrift = '/publishers/tavro-cloud/deployments/dep-1/eval-drift';

async function panel(answers: Answer[]) {
  const vendor = scriptedVendor([{ method: 'GET', path: kDrift, answers }]);
  const view = await render(<EvalDriftPanel area={{ client: vendor.client }} organizationId="org-7" deploymentId="dep-1" />);
  await settle();
  return { vendor, container: view.container, root: view.root };
}

const figure = (root: HTMLElement, name: string) => root.querySelector(`[data-figure="${name}"]`) as HTMLElement;
const badge = (root: HTMLElement, name: string) => figure(root, name).querySelector('.employee-drift-badge');
const edge = (root: HTMLElement) => root.querySelector('[aria-label="Eval drift"]')?.getAttribute('data-direction');

describe('EvalDriftPanel', () => {
  it('colours more passing and more failing as a regression, with a good Passed badge and a warning Failed one', async () => {
    const { container, vendor } = await panel([
      json({ data: { current_run_id: 'run-abcdef123456', current_passed: 12, current_failed: 1, passed_delta: 2, failed_delta: 1, baseline: { baseline_passed: 10, baseline_failed: 0 } } }),
    ]);
    expect(vendor.sent[0]!.headers.get('x-organization-id')).toBe('org-7');
    expect(edge(container)).toBe('regressing');
    expect(container.textContent).toContain('Last run vs apply baseline');
    const runId = container.querySelector('code');
    expect(runId?.textContent).toBe('run-abcd');
    expect(runId?.getAttribute('title')).toBe('run-abcdef123456');
    expect(figure(container, 'Passed').textContent).toContain('12');
    expect(figure(container, 'Passed').textContent).toContain('from 10');
    expect(badge(container, 'Passed')?.getAttribute('aria-label')).toBe('Delta up 2');
    expect(badge(container, 'Passed')?.getAttribute('data-tone')).toBe('good');
    expect(badge(container, 'Passed')?.textContent).toBe('↑2');
    expect(badge(container, 'Failed')?.getAttribute('aria-label')).toBe('Delta up 1');
    expect(badge(container, 'Failed')?.getAttribute('data-tone')).toBe('warn');
  });

  it('shows a zero delta as "no change" with the flat arrow, and a missing count as "-"', async () => {
    const { container } = await panel([json({ data: { current_passed: 10, passed_delta: 0, baseline: { baseline_passed: 10, baseline_failed: 0 }, message: 'Stable since apply' } })]);
    expect(edge(container)).toBe('neutral');
    expect(badge(container, 'Passed')?.getAttribute('aria-label')).toBe('Delta no change');
    expect(badge(container, 'Passed')?.getAttribute('data-arrow')).toBe('flat');
    expect(badge(container, 'Passed')?.textContent).toBe('→0');
    expect(figure(container, 'Failed').querySelector('strong')?.textContent).toBe('-');
    expect(badge(container, 'Failed')).toBeNull();
    expect(container.textContent).toContain('Stable since apply');
  });

  it.each<[string, Record<string, unknown>, string, string]>([
    ['a baseline without current counts', { baseline: { baseline_passed: 10, baseline_failed: 0 } }, 'Baseline ready', 'Run the eval set to see drift against the baseline.'],
    ['no baseline', { baseline: null, current_passed: 3 }, 'No baseline captured', 'Apply a passing eval run to capture the first baseline.'],
  ])('%s', async (_name, data, title, text) => {
    const { container } = await panel([json({ data })]);
    expect(container.textContent).toContain(title);
    expect(container.textContent).toContain(text);
    expect(container.querySelector('[data-figure]')).toBeNull();
  });

  it('shows a placeholder while loading, then the 404 text of a deployment without a gate', async () => {
    const held = deferred<Response>();
    const { container } = await panel([() => held.promise]);
    expect(container.querySelector('[aria-label="Loading eval drift"]')).not.toBeNull();
    await act(async () => held.resolve(json({ message: 'no gate' }, 404)));
    await settle();
    expect(container.querySelector('[aria-label="Loading eval drift"]')).toBeNull();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Eval drift unavailable: deployment not found or no eval gate attached.');
    expect(edge(container)).toBe('neutral');
  });

  it('reads once per organization and deployment shown', async () => {
    const vendor = scriptedVendor([{ method: 'GET', path: /eval-drift$/, answers: [json({ data: { baseline: null } })] }]);
    const view = await render(<EvalDriftPanel area={{ client: vendor.client }} organizationId="org-7" deploymentId="dep-1" />);
    await settle();
    await act(async () => view.root.render(<EvalDriftPanel area={{ client: vendor.client }} organizationId="org-7" deploymentId="dep-1" />));
    await settle();
    expect(vendor.sent).toHaveLength(1);
    await act(async () => view.root.render(<EvalDriftPanel area={{ client: vendor.client }} organizationId="org-8" deploymentId="dep-1" />));
    await settle();
    expect(vendor.sent.map((request) => request.headers.get('x-organization-id'))).toEqual(['org-7', 'org-8']);
  });
});
