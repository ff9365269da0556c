// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { RunDetailDialog } from './RunDetailDialog';
import { areaOver, buttonNamed, clickAndSettle } from './testArea';
import { json, type Answer, type Route } from './testVendor';

const kRun = '/publishers/tavro-cloud/deployments/dep-1/runs/run-1';

const awaiting = { id: 'run-1', status: 'awaiting_approval', source: 'manual', started_at: '2026-03-02T10:00:00Z', execution_time_ms: 1_250 };
const approvals = (checkpoint: string, ids: string[]) =>
  json({ data: { run_id: 'run-1', status: 'awaiting_approval', checkpoint_id: checkpoint, pending_approvals: ids.map((id) => ({ id, tool: `tool-${id}`, args: { to: 'a@b.test' } })) } });

function dialog(routes: { run: Answer[]; approvals?: Answer[]; resume?: Answer[]; artifacts?: Answer[]; extra?: Route[] }) {
  return areaOver([
    ...(routes.extra ?? []),
    { method: 'GET', path: kRun, answers: routes.run },
    { method: 'GET', path: `${kRun}/pending_approvals`, answers: routes.approvals ?? [approvals('cp-1', [])] },
    { method: 'POST', path: `${kRun}/resume`, answers: routes.resume ?? [json({ data: { id: 'run-1', status: 'running' } })] },
    { method: 'GET', path: `${kRun}/artifacts`, answers: routes.artifacts ?? [json({ data: [] })] },
  ]);
}

const button = (name: string) => buttonNamed(document.body, name);
const approval = (id: string, name: 'Approve' | 'Reject') =>
  [...document.body.querySelectorAll(`[data-approval="${id}"] button`)].find((candidate) => candidate.textContent === name) as HTMLButtonElement;
const click = clickAndSettle;
const resumes = (vendor: ReturnType<typeof dialog>['vendor']) => vendor.sent.filter((request) => request.method === 'POST' && request.url.endsWith('/resume'));

async function open(setup: ReturnType<typeof dialog>, files?: Parameters<typeof RunDetailDialog>[0]['files']) {
  const view = await render(<RunDetailDialog area={setup.area} deploymentId="dep-1" runId="run-1" onClose={() => {}} {...(files === undefined ? {} : { files })} />);
  await settle();
  await settle();
  return view;
}

describe('RunDetailDialog approvals', () => {
  it('resumes only once every approval is decided, and sends the decisions under the checkpoint', async () => {
    const setup = dialog({ run: [json({ data: awaiting }), json({ data: { ...awaiting, status: 'running' } })], approvals: [approvals('cp-1', ['a', 'b'])] });
    await open(setup);
    expect(document.body.textContent).toContain('Awaiting approval');
    expect(document.body.textContent).toContain('1.3s');
    await click(approval('a', 'Approve'));
    expect(document.body.textContent).toContain('1 of 2 decided');
    expect(button('Resume run')?.disabled).toBe(true);
    await click(approval('b', 'Reject'));
    expect(approval('b', 'Reject').getAttribute('aria-pressed')).toBe('true');
    expect(button('Resume run')?.disabled).toBe(false);
    await click(button('Resume run'));
    const sent = resumes(setup.vendor);
    expect(sent).toHaveLength(1);
    expect(await sent[0]!.clone().json()).toEqual({
      resume_checkpoint_id: 'cp-1',
      approval_decisions: [
        { id: 'a', decision: 'approve' },
        { id: 'b', decision: 'reject' },
      ],
    });
    expect(document.body.textContent).toContain('Running');
  });

  it('blocks a second resume while the same approval stays pending, until the approvals are read again', async () => {
    const setup = dialog({
      run: [json({ data: awaiting })],
      approvals: [approvals('cp-1', ['a']), approvals('cp-1', ['a']), approvals('cp-1', ['a']), approvals('cp-2', ['c'])],
      resume: [json({ data: { id: 'run-1', status: 'awaiting_approval', metadata: { orchestrator_resume_reconciled: false } } })],
    });
    await open(setup);
    await click(button('Approve all'));
    await click(button('Resume run'));
    const blocked = document.body.querySelector('.employee-run-blocked')?.textContent ?? '';
    expect(blocked).toContain('The same approval is still pending (run status awaiting_approval; runtime reconciliation failed). Run run-1.');
    expect(button('Resume run')?.disabled).toBe(true);
    // Deciding again is ignored while blocked.
    await click(approval('a', 'Reject'));
    expect(approval('a', 'Reject').getAttribute('aria-pressed')).toBe('false');
    await click(button('Refresh approvals'));
    expect(document.body.querySelector('.employee-run-blocked')).toBeNull();
    expect(document.body.textContent).toContain('0 of 1 decided');
    expect(resumes(setup.vendor)).toHaveLength(1);
  });

  it('turns a failed resume into an unknown outcome that blocks', async () => {
    const setup = dialog({ run: [json({ data: awaiting })], approvals: [approvals('cp-1', ['a'])], resume: [json({ message: 'upstream down' }, 502)] });
    await open(setup);
    await click(button('Approve all'));
    await click(button('Resume run'));
    expect(document.body.querySelector('.employee-run-blocked')?.textContent).toContain(
      'The approval result is unknown because Failed to resume run (HTTP 502): upstream down. Run run-1. Refresh before trying again.',
    );
    expect(button('Resume run')?.disabled).toBe(true);
  });

  it('shows the new checkpoint undecided after a resume that moved on', async () => {
    const setup = dialog({
      run: [json({ data: awaiting })],
      approvals: [approvals('cp-1', ['a']), approvals('cp-1', ['a']), approvals('cp-2', ['c'])],
      resume: [json({ data: { id: 'run-1', status: 'awaiting_approval' } })],
    });
    await open(setup);
    await click(button('Approve all'));
    await click(button('Resume run'));
    expect(document.body.querySelector('.employee-run-blocked')).toBeNull();
    expect(approval('c', 'Approve')).toBeDefined();
    expect(document.body.textContent).toContain('0 of 1 decided');
  });
});

describe('RunDetailDialog artifacts', () => {
  const done = { id: 'run-1', status: 'completed', output: 'All done', output_events: [{ type: 'tool_call', name: 'search', arguments: '{"q":"x"}' }] };
  const fileArtifact = { id: 'art-1', artifact_type: 'file', title: 'report.pdf', payload: { file_id: 'file-1' } };

  it('keeps the earlier list when a later read fails, and says when artifacts are private', async () => {
    const setup = dialog({ run: [json({ data: done })], artifacts: [json({ data: [fileArtifact] }), json({ message: 'boom' }, 500)] });
    await open(setup);
    expect(document.body.textContent).toContain('search({"q":"x"})');
    expect(document.body.textContent).toContain('report.pdf');
    await click(button('Refresh'));
    expect(document.body.textContent).toContain('report.pdf');
    expect(document.body.textContent).not.toContain("Couldn't load artifacts.");

    const hidden = dialog({ run: [json({ data: done })], artifacts: [json({ message: 'no' }, 403)] });
    document.body.innerHTML = '';
    await open(hidden);
    expect(document.body.textContent).toContain('Artifacts are private to the person who started this run.');
  });

  it('shows an expired link its text, and saves a good one through the backend', async () => {
    const setup = dialog({ run: [json({ data: done })], artifacts: [json({ data: [fileArtifact] })] });
    const outcomes: { outcome: 'saved' | 'expired'; status: null }[] = [{ outcome: 'expired', status: null }, { outcome: 'saved', status: null }];
    const files = {
      chooseDestination: vi.fn(async (name: string) => `/tmp/out/${name}`),
      saveTo: vi.fn(async () => outcomes.shift()!),
    };
    await open(setup, files);
    await click(document.body.querySelector('[aria-label="Download report.pdf"]') as HTMLElement);
    expect(document.body.textContent).toContain('This download link has expired. Please try again for a new link.');
    await click(document.body.querySelector('[aria-label="Download report.pdf"]') as HTMLElement);
    expect(files.chooseDestination).toHaveBeenLastCalledWith('report.pdf');
    expect(files.saveTo).toHaveBeenLastCalledWith('dep-1', 'file-1', '/tmp/out/report.pdf');
    expect(document.body.textContent).not.toContain('This download link has expired.');
  });
});

describe('RunDetailDialog polling', () => {
  it('reads the run every 3 s while visible and not final, and stops once it is final', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      const page = { visibilityState: 'hidden' as DocumentVisibilityState };
      const setup = dialog({ run: [json({ data: { id: 'run-1', status: 'running' } }), json({ data: { id: 'run-1', status: 'running' } }), json({ data: { id: 'run-1', status: 'completed' } })] });
      await render(<RunDetailDialog area={setup.area} deploymentId="dep-1" runId="run-1" onClose={() => {}} document={page} />);
      await settle();
      const reads = () => setup.vendor.sent.filter((request) => new URL(request.url).pathname === kRun).length;
      expect(reads()).toBe(1);
      await act(async () => vi.advanceTimersByTime(3_000));
      expect(reads()).toBe(1);
      page.visibilityState = 'visible';
      await act(async () => vi.advanceTimersByTime(3_000));
      await settle();
      await act(async () => vi.advanceTimersByTime(3_000));
      await settle();
      expect(reads()).toBe(3);
      expect(document.body.textContent).toContain('Completed');
      await act(async () => vi.advanceTimersByTime(9_000));
      expect(reads()).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
