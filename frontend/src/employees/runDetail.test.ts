import { describe, expect, it } from 'vitest';
import {
  blockApplies,
  checkpointKey,
  checkResume,
  decide,
  decisionsUnder,
  durationText,
  failureGroups,
  judgeResume,
  mapArtifact,
  mapPendingApprovals,
  mapResumeResult,
  timeAgo,
  type PendingApprovals,
} from './runDetail';

const pending = (checkpointId: string | null, ids: string[], runId = 'run-1'): PendingApprovals =>
  mapPendingApprovals({ run_id: runId, status: 'awaiting_approval', checkpoint_id: checkpointId, pending_approvals: ids.map((id) => ({ id, tool: 'send_email' })) });

describe('resume checks', () => {
  it.each([
    ['a blank checkpoint', pending('  ', ['a']), { a: 'approve' }, 'missing_checkpoint'],
    ['no approvals', pending('cp', []), {}, 'no_pending_approvals'],
    ['an id listed twice', pending('cp', ['a', 'a']), { a: 'approve' }, 'duplicate_approval'],
    ['an undecided approval', pending('cp', ['a', 'b']), { a: 'approve' }, 'incomplete_decisions'],
  ] as const)('refuses %s', (_name, approvals, decided, code) => {
    const check = checkResume(approvals, decided);
    expect(check.ok ? null : check.code).toBe(code);
  });

  it('gives the request of a fully decided set', () => {
    const check = checkResume(pending('cp', ['a', 'b']), { a: 'approve', b: 'reject' });
    expect(check).toEqual({ ok: true, approvalIds: ['a', 'b'], request: { checkpointId: 'cp', decisions: [{ id: 'a', decision: 'approve' }, { id: 'b', decision: 'reject' }] } });
  });

  it('forgets decisions made under another checkpoint', () => {
    const first = decide({ key: '', byId: {} }, checkpointKey('d', 'r', 'cp1'), ['a'], 'approve');
    expect(decisionsUnder(first, checkpointKey('d', 'r', 'cp1'))).toEqual({ a: 'approve' });
    expect(decisionsUnder(first, checkpointKey('d', 'r', 'cp2'))).toEqual({});
    expect(decide(first, checkpointKey('d', 'r', 'cp2'), ['b'], 'reject').byId).toEqual({ b: 'reject' });
  });
});

describe('judging a resume that left the run awaiting approval', () => {
  const submitted = { checkpointId: 'cp', approvalIds: ['a'] };
  const result = mapResumeResult({ id: 'run-1', status: 'awaiting_approval', metadata: { orchestrator_resume_http_status: 502, orchestrator_resume_reconciled: false } });

  it('blocks with the unchanged-pending message when the same approval is still pending', () => {
    const outcome = judgeResume('run-1', submitted, result, pending('cp', ['a']));
    expect(outcome?.kind).toBe('unchanged_pending');
    expect(outcome?.message).toBe(
      'The same approval is still pending (run status awaiting_approval; runtime HTTP 502; runtime reconciliation failed). Run run-1. Refresh after the runtime recovers.',
    );
  });

  it.each([
    ['a different run in the result', { ...result, runId: 'run-2' }, pending('cp', ['a']), 'the server returned a different run'],
    ['no re-read approvals', result, null, 'authoritative pending state is unavailable'],
    ['re-read approvals of another run', result, pending('cp', ['a'], 'run-9'), 'the refreshed pending state belongs to a different run'],
  ])('is unknown with %s', (_name, given, reread, reason) => {
    const outcome = judgeResume('run-1', submitted, given, reread);
    expect(outcome).toMatchObject({ kind: 'outcome_unknown', message: `The approval result is unknown because ${reason}. Run run-1. Refresh before trying again.` });
  });

  it('is no outcome once the run moved to a new checkpoint or the ids left', () => {
    expect(judgeResume('run-1', submitted, result, pending('cp2', ['a']))).toBeNull();
    expect(judgeResume('run-1', submitted, result, pending('cp', ['z']))).toBeNull();
  });

  it('keeps blocking until the loaded approvals no longer hold a submitted id', () => {
    const outcome = judgeResume('run-1', submitted, result, pending('cp', ['a']));
    expect(blockApplies(outcome, null)).toBe(true);
    expect(blockApplies(outcome, pending('cp', ['a', 'b']))).toBe(true);
    expect(blockApplies(outcome, pending('cp', ['b']))).toBe(false);
    expect(blockApplies(outcome, pending('cp2', ['a']))).toBe(false);
  });
});

describe('figures and lists', () => {
  it.each([
    [999, '999ms'],
    [1_250, '1.3s'],
    [12_400, '12s'],
    [125_600, '2m 6s'],
  ])('writes %d ms as %s', (ms, written) => expect(durationText(ms)).toBe(written));

  it('keeps only web links and the file id of file artifacts', () => {
    expect(mapArtifact({ id: 'x', artifact_type: 'file', url: 'javascript:alert(1)', payload: { file_id: 'f1' } })).toMatchObject({ url: null, fileId: 'f1' });
    expect(mapArtifact({ id: 'y', artifact_type: 'link', url: 'https://example.test/a', payload: { file_id: 'f1' } })).toMatchObject({ url: 'https://example.test/a', fileId: null });
  });

  it('groups failed runs by message, stop reason or "Unknown error", largest first', () => {
    const run = (id: string, status: string, statusMessage: string | null, stopReason: string | null = null) => ({ id, status, startedAt: '', statusMessage, stopReason });
    const groups = failureGroups([run('4', 'error', null), run('1', 'failed', 'boom'), run('2', 'timeout', null, 'budget_reached'), run('3', 'canceled', ' boom '), run('5', 'completed', 'boom')]);
    expect(groups.map((group) => [group.message, group.runs.map((entry) => entry.id)])).toEqual([
      ['boom', ['1', '3']],
      ['Unknown error', ['4']],
      ['budget_reached', ['2']],
    ]);
  });

  it('says how long ago a run started, to the nearest unit', () => {
    const now = Date.parse('2026-03-02T12:00:00Z');
    expect(timeAgo('2026-03-02T11:59:30Z', now)).toBe('30s ago');
    expect(timeAgo('2026-03-02T11:15:00Z', now)).toBe('45m ago');
    expect(timeAgo('2026-03-02T02:00:00Z', now)).toBe('10h ago');
    expect(timeAgo('2026-02-27T00:00:00Z', now)).toBe('4d ago');
  });
});
