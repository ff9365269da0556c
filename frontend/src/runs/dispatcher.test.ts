import { describe, expect, it } from 'vitest';
import { buildPrompt, taskWorkspaceRoot } from './dispatcher';
import type { HostedPassEnd } from './ports';
import { findingsReply, harness, kGoodBlock } from './testDispatcher';
import { assignment, attempt, fakeRunClient, lease, run, snapshot, task } from './testRuns';
import type { Finding, RunSnapshot } from './types';

const activate = (h: ReturnType<typeof harness>, snap: RunSnapshot) => h.set({ snapshot: snap, activeRunId: snap.run.id });

function deferredReplies(h: ReturnType<typeof harness>) {
  const pending: ((end: HostedPassEnd) => void)[] = [];
  h.hostedScript.reply = () => new Promise((resolve) => pending.push(resolve));
  return pending;
}

describe('choosing work', () => {
  it('dispatches 3 of 5 ready tasks, and a 4th once one ends', async () => {
    const h = harness();
    const pending = deferredReplies(h);
    const tasks = [1, 2, 3, 4, 5].map((n) => task({ id: `t${n}` }));
    h.dispatcher.start();
    activate(h, snapshot({ tasks, assignments: [assignment()] }));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(h.dispatcher.inFlight()).toEqual(['t1', 't2', 't3']);
    expect(h.client.called('startAttempt').map((a) => a[1])).toEqual(['t1', 't2', 't3']);
    pending[0]!({ kind: 'complete', content: findingsReply(kGoodBlock) });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(h.dispatcher.inFlight()).toEqual(['t2', 't3', 't4']);
    h.dispatcher.stop();
  });

  it('rotates over the assignments a task has not used yet', async () => {
    const h = harness();
    deferredReplies(h);
    const assignments = ['a', 'b', 'c'].map((id) => assignment({ id }));
    h.dispatcher.start();
    activate(
      h,
      snapshot({
        tasks: [task({ id: 't1' }), task({ id: 't2' })],
        assignments,
        attempts: [
          attempt({ id: 'x1', task_id: 't1', agent_assignment_id: 'a', outcome: 'failed' }),
          ...['a', 'b', 'c'].map((id) => attempt({ id: `y${id}`, task_id: 't2', agent_assignment_id: id, outcome: 'failed' })),
        ],
      }),
    );
    // t1 (k 0): candidates b, c, picks b; t2 (k 1): all used, so all three again, picks b.
    expect(h.client.called('startAttempt').map((a) => [a[1], a[2]])).toEqual([['t1', 'b'], ['t2', 'b']]);
  });

  it.each([
    ['no assignments', { assignments: [] }],
    ['an interrupted mission', { run: run({ status: 'interrupted' }) }],
    ['a spent budget', { run: run({ budget_exhausted: true }) }],
    ['a settled mission', { run: run({ status: 'cancelled' }) }],
  ])('dispatches nothing with %s', (_name, patch) => {
    const h = harness();
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment()], ...patch }));
    expect(h.client.calls).toEqual([]);
  });

  it('waits while a launch is pending', () => {
    const h = harness();
    h.dispatcher.start();
    h.set({ launchPending: true });
    activate(h, snapshot({ tasks: [task()], assignments: [assignment()] }));
    expect(h.client.calls).toEqual([]);
  });
});

describe('one dispatch', () => {
  it('stores the findings, verifies, completes and finishes the attempt with its spend', async () => {
    const h = harness();
    h.hostedScript.reply = async (request) => {
      request.onBilling({ cost: '1.5', asset_symbol: 'USD' });
      request.onBilling({ cost: 'free' });
      return {
        kind: 'complete',
        content: findingsReply({
          findings: [
            { claim: 'mail it', evidence: [{ kind: 'email', locator: 'inbox', excerpt: '' }], proposed_artifact: { kind: 'email', digest: 'd1' } },
            { claim: 'patch it', evidence: [], proposed_artifact: { kind: 'diff' } },
          ],
          coverage_gaps: [{ subject: 'prod', detail: 'no access' }],
        }),
      };
    };
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment({ id: 'asg-1', model_id: 'auto' })] }));
    await h.dispatcher.idle();
    expect(h.streams[0]).toMatchObject({ model: 'openai/gpt-5.3', conversationId: 'uuid-1', executionContext: { workspaceRoot: '/repo', runId: 'run-1', taskId: 'task-1' } });
    const [first, second] = h.client.called('recordFinding').map((a) => a[0]);
    expect(first).toMatchObject({
      run_id: 'run-1', task_id: 'task-1', attempt_id: 'att-1', claim: 'mail it', needs_approval: true, status: 'open',
      evidence: [{ kind: 'email', reference: 'inbox', excerpt: null }], proposed_artifact: { kind: 'email', title: 'd1', content: 'd1' },
    });
    expect(second).toMatchObject({ needs_approval: false, proposed_artifact: { kind: 'diff', title: 'patch it', content: null } });
    expect(h.client.called('addGap').map((a) => a[0])).toEqual([expect.objectContaining({ kind: 'other', subject: 'prod', detail: 'no access' })]);
    expect(h.client.calls.map((c) => c.command).filter((c) => c !== 'recordFinding' && c !== 'addGap')).toEqual([
      'startAttempt', 'verify', 'complete', 'finishAttempt', 'recordSpend',
    ]);
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'completed']]);
    expect(h.client.called('recordSpend')[0]![0]).toMatchObject({ amount_micros: 1_500_000, usd_micros: 1_500_000, kind: 'charged', source: 'tavro-models', attempt_id: 'att-1' });
    expect(h.created).toEqual([expect.objectContaining({ id: 'uuid-1', title: 'Mission task · Look', threadId: 'run-1', projectRoot: '/repo' })]);
    expect(h.events.map((e) => e.event.title)).toEqual(['Hosted attempt started', 'Task brief sent', 'Attempt completed']);
    expect(h.events[0]!.event).toMatchObject({ content: 'Attempt 1 · tavro', metadata: { attempt_number: 1, agent_label: 'tavro' } });
  });

  it.each([
    ['no block', 'nothing to report', 'unparseable', 'parse_failed'],
    ['a gate refusal', findingsReply({ findings: [] }), 'incomplete_evidence', 'failed'],
  ])('ends an attempt with %s', async (_name, reply, gapKind, outcome) => {
    const client = fakeRunClient({ complete: async () => ['no finding with evidence'] });
    const h = harness({ client });
    h.hostedScript.reply = async () => ({ kind: 'complete', content: reply });
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment()] }));
    await h.dispatcher.idle();
    expect(h.client.called('addGap').map((a) => (a[0] as { kind: string }).kind)).toEqual([gapKind]);
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', outcome]]);
    if (gapKind === 'incomplete_evidence')
      expect(h.client.called('addGap')[0]![0]).toMatchObject({ detail: 'task did not meet the completion gate: no finding with evidence' });
    expect(h.reports).toEqual([]);
  });

  it('takes a refused step through the failure path and reports it', async () => {
    const client = fakeRunClient({ verify: async () => Promise.reject(new Error('task must be running')) });
    const h = harness({ client });
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment()] }));
    await h.dispatcher.idle();
    expect(h.client.called('addGap').at(-1)![0]).toMatchObject({ kind: 'other', subject: 'Look', detail: 'task must be running' });
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'failed']]);
    expect(h.events.map((e) => e.event.title).slice(-2)).toEqual(['Hosted attempt failed', 'Attempt failed']);
    expect(h.reports).toEqual([['run.task_dispatch_failed', 'task task-1: task must be running']]);
  });

  it('stops storing spend at the first refusal and reports it', async () => {
    const client = fakeRunClient({ recordSpend: async () => Promise.reject(new Error('disk full')) });
    const h = harness({ client });
    h.hostedScript.reply = async (request) => {
      request.onBilling({ cost: '1' });
      request.onBilling({ cost: '2' });
      return { kind: 'complete', content: findingsReply(kGoodBlock) };
    };
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment()] }));
    await h.dispatcher.idle();
    expect(h.client.called('recordSpend')).toHaveLength(1);
    expect(h.reports).toEqual([['run.spend_persist_failed', 'attempt att-1: disk full']]);
  });
});

describe('local agents', () => {
  it('works a task in its worktree and releases the run-owned session', async () => {
    const h = harness();
    h.local.spend = { input_tokens: 1000, output_tokens: 200 };
    h.dispatcher.start();
    const wt = '/repo/.worktrees/agent-1a2b3c4d';
    activate(h, snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'claude-code', permission_mode: 'acceptEdits', model_id: 'sonnet' })], leases: [lease({ root_path: wt })] }));
    await h.dispatcher.idle();
    expect(h.local.starts[0]).toMatchObject({ folder: wt, agentType: 'claude-code', options: { localSessionId: 'uuid-1', conversationTitle: 'Look', initialPermissionMode: 'acceptEdits', initialModelId: 'sonnet' } });
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'completed']]);
    expect(h.client.called('recordSpend')[0]![0]).toMatchObject({ amount_micros: 10_000, kind: 'estimated', source: 'claude-code:sonnet', input_tokens: 1000, output_tokens: 200 });
    expect(h.local.terminated).toEqual(['uuid-1']);
    expect(h.local.owned.size).toBe(0);
    expect(h.streams).toEqual([]);
  });

  it('waits out a moment mid-turn when the store shows the turn neither in flight nor prompting', async () => {
    const h = harness();
    h.local.onPrompt = (id) => {
      const s = h.local.sessions.get(id)!;
      s.messages.push({ role: 'assistant', content: 'Writing the notes.' });
      // The reply and the runtime's completion come a few polls later.
      setTimeout(() => {
        s.messages.push({ role: 'assistant', content: findingsReply(kGoodBlock) });
        s.completedTurns += 1;
      }, 20);
    };
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'claude-code' })], leases: [lease({ root_path: '/repo/wt' })] }));
    await h.dispatcher.idle();
    expect(h.client.called('addGap')).toEqual([]);
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'completed']]);
  });

  it('falls back to the hosted chat model when the local agent fails to start', async () => {
    const h = harness();
    h.local.startResult = () => null;
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'codex', model_id: 'gpt-x' })] }));
    await h.dispatcher.idle();
    const text = 'codex local session unavailable; used the signed-in Tavro chat model: agent session failed to start';
    expect(h.client.called('addGap')[0]![0]).toMatchObject({ kind: 'provider_boundary', subject: 'Look', detail: text });
    expect(h.streams[0]?.model).toBe('vendor/default');
    expect(h.events.map((e) => e.event.title)).toContain('Provider fallback');
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'completed']]);
  });

  it('never starts a local agent without a workspace folder', async () => {
    const h = harness();
    h.dispatcher.start();
    activate(h, snapshot({ run: run({ root_path: null }), tasks: [task()], assignments: [assignment({ agent_type: 'gemini' })] }));
    await h.dispatcher.idle();
    expect(h.local.starts).toEqual([]);
    expect(h.client.called('addGap')[0]![0]).toMatchObject({
      kind: 'provider_boundary',
      detail: 'gemini local session unavailable; used the signed-in Tavro chat model: no workspace folder for a local agent',
    });
  });

  it.each([
    ['the policy forbids hosted models', (h: ReturnType<typeof harness>) => (h.policy.hostedAllowed = false), 'CLI crashed'],
    // Settling released (and so ended) the session.
    ['the mission was cancelled meanwhile', (h: ReturnType<typeof harness>) => h.set({ snapshot: snapshot({ run: run({ status: 'cancelled' }) }) }), 'agent session disappeared before completion'],
    ['the budget ran out meanwhile', (h: ReturnType<typeof harness>) => h.set({ snapshot: snapshot({ run: run({ budget_exhausted: true }) }) }), 'CLI crashed'],
  ])('ends a failed local turn without the hosted fallback when %s', async (_name, change, text) => {
    const h = harness();
    h.local.onPrompt = (id) => {
      change(h);
      const s = h.local.sessions.get(id)!;
      if (s === undefined) return;
      s.status = 'error';
      s.error = 'CLI crashed';
    };
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'claude-code' })] }));
    await h.dispatcher.idle();
    expect(h.streams).toEqual([]);
    expect(h.client.called('addGap').map((a) => a[0])).toEqual([expect.objectContaining({ kind: 'other', detail: text })]);
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'failed']]);
    expect(h.reports).toEqual([['run.task_dispatch_failed', `task task-1: ${text}`]]);
  });

  it('releases the run-owned sessions of a mission as soon as it settles', async () => {
    const h = harness();
    h.local.onPrompt = (id) => void (h.local.sessions.get(id)!.inFlight = true);
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'claude-code' })] }));
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect([...h.local.owned]).toEqual([['uuid-1', 'run-1']]);
    h.set({ snapshot: snapshot({ run: run({ status: 'cancelled' }), tasks: [task({ state: 'cancelled' })], assignments: [assignment()] }) });
    expect(h.local.owned.size).toBe(0);
    await h.dispatcher.idle();
    expect(h.local.terminated).toEqual(['uuid-1']);
    expect(h.dispatcher.runOwnedSessions().size).toBe(0);
    // Settled: the dispatch ended through the failure path, with no hosted fallback.
    expect(h.streams).toEqual([]);
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'failed']]);
  });

  it('sends paired models per role and measures each role', async () => {
    const h = harness();
    h.local.spend = { roles: { planner: { turns: 1, costed_turns: 1, cost_usd: 0.01 }, executor: { turns: 1, input_tokens: 10 } } };
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'claude-codex', model_id: 'opus', secondary_model_id: 'gpt' })] }));
    await h.dispatcher.idle();
    expect(h.local.starts[0]!.options).toMatchObject({ paired: { plannerModel: 'opus', executorModel: 'gpt' } });
    expect(h.local.starts[0]!.options.initialModelId).toBeUndefined();
    expect(h.client.called('recordSpend').map((a) => (a[0] as { source: string }).source)).toEqual(['paired:planner', 'paired:executor']);
  });
});

describe('isolated missions', () => {
  it('provisions a later task when it becomes ready without a lease, and works it in that lease', async () => {
    const h = harness();
    h.dispatcher.start();
    const first = lease({ id: 'l1', task_id: 't1', mode: 'scratch', root_path: '/scratch/1' });
    activate(h, snapshot({ tasks: [task({ id: 't1', state: 'done' }), task({ id: 't2', state: 'ready' })], assignments: [assignment()], leases: [first] }));
    await h.dispatcher.idle();
    expect(h.client.called('provision')).toEqual([['run-1', 't2', 'scratch', '/repo']]);
    expect(h.client.called('startAttempt')).toEqual([]);
    activate(h, snapshot({ tasks: [task({ id: 't1', state: 'done' }), task({ id: 't2' })], assignments: [assignment()], leases: [first, lease({ id: 'l2', task_id: 't2', mode: 'scratch', root_path: '/scratch/2', state: 'setup_failed' })] }));
    await h.dispatcher.idle();
    expect(h.client.called('startAttempt').map((a) => a[1])).toEqual(['t2']);
    expect(h.streams[0]?.executionContext?.workspaceRoot).toBe('/scratch/2');
  });

  it('gives up provisioning a task once the backend refuses, with its text', async () => {
    const client = fakeRunClient({ provision: async () => Promise.reject(new Error('command `run_provision_workspace` is not available yet')) });
    const h = harness({ client });
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task({ id: 't2' })], assignments: [assignment()], leases: [lease({ task_id: 't1' })] }));
    await h.dispatcher.idle();
    activate(h, snapshot({ tasks: [task({ id: 't2' })], assignments: [assignment()], leases: [lease({ task_id: 't1' })] }));
    await h.dispatcher.idle();
    expect(h.client.called('provision')).toHaveLength(1);
    expect(h.reports).toEqual([['run.task_dispatch_failed', 'task t2: command `run_provision_workspace` is not available yet']]);
  });

  it.each([
    ['an active worktree lease', [lease({ root_path: '/wt/a' })], '/wt/a'],
    ['the newest of two', [lease({ root_path: '/wt/old', created_at: 1 }), lease({ id: 'l2', root_path: '/wt/new', created_at: 2, state: 'setup_failed' })], '/wt/new'],
    ['a released worktree lease only', [lease({ state: 'released' })], null],
    ['no lease', [], '/repo'],
  ])('roots a task with %s', (_name, leases, root) => {
    expect(taskWorkspaceRoot(snapshot({ leases }), 'task-1')).toBe(root);
  });
});

describe('a task whose setup did not finish', () => {
  const cutShort = (state: string) => lease({ id: 'l1', state, root_path: null });

  it.each([['failed'], ['released']])('provisions a ready task with only a %s lease again, once per start, and never works it elsewhere', async (state) => {
    const h = harness({ deps: { projectRoot: () => '/open/checkout' } });
    const snap = snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'claude-code' })], leases: [cutShort(state)] });
    h.dispatcher.start();
    activate(h, snap);
    await h.dispatcher.idle();
    activate(h, { ...snap });
    await h.dispatcher.idle();
    expect(h.client.called('provision')).toEqual([['run-1', 'task-1', 'worktree', '/repo']]);
    expect(h.client.called('startAttempt')).toEqual([]);
    expect(h.local.starts).toEqual([]);
    expect(h.streams).toEqual([]);
    // The next start tries once more.
    h.dispatcher.stop();
    h.dispatcher.start();
    await h.dispatcher.idle();
    expect(h.client.called('provision')).toHaveLength(2);
    // Its new lease's folder is where it is worked.
    activate(h, { ...snap, leases: [cutShort(state), lease({ id: 'l2', created_at: 2000, root_path: '/wt/new' })] });
    await h.dispatcher.idle();
    expect(h.local.starts.map((s) => s.folder)).toEqual(['/wt/new']);
  });

  it.each([['requested'], ['provisioning'], ['active']])('waits while its lease is %s without a folder: no turn, hosted or local', async (state) => {
    for (const type of ['tavro', 'codex']) {
      const h = harness({ deps: { projectRoot: () => '/open/checkout' } });
      h.dispatcher.start();
      activate(h, snapshot({ tasks: [task()], assignments: [assignment({ agent_type: type })], leases: [lease({ state: 'failed', root_path: null }), lease({ id: 'l2', state, root_path: null })] }));
      await h.dispatcher.idle();
      expect(h.client.calls).toEqual([]);
      expect(h.local.starts).toEqual([]);
      expect(h.streams).toEqual([]);
    }
  });

  it('keeps the folders of a "Current project" task: the run root, else the open project', async () => {
    const h = harness({ deps: { projectRoot: () => '/open/checkout' } });
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'codex' })] }));
    await h.dispatcher.idle();
    activate(h, snapshot({ run: run({ id: 'run-2', root_path: null }), tasks: [task({ id: 't2' })], assignments: [assignment({ agent_type: 'codex' })] }));
    await h.dispatcher.idle();
    activate(h, snapshot({ run: run({ id: 'run-3' }), tasks: [task({ id: 't3' })], assignments: [assignment()] }));
    await h.dispatcher.idle();
    expect(h.local.starts.map((s) => s.folder)).toEqual(['/repo', '/open/checkout']);
    expect(h.streams.map((s) => s.executionContext?.workspaceRoot)).toEqual(['/repo']);
    expect(h.client.called('provision')).toEqual([]);
  });
});

describe('stopping a hosted or private turn', () => {
  const settle = (h: ReturnType<typeof harness>) =>
    h.set({ snapshot: snapshot({ run: run({ status: 'cancelled' }), tasks: [task({ state: 'cancelled' })], assignments: [assignment()] }) });

  // A stream that has been billed and then holds until its signal fires, ending a moment after.
  function heldStream(h: ReturnType<typeof harness>) {
    const seen: { ended: boolean } = { ended: false };
    h.hostedScript.reply = (request) =>
      new Promise((resolve) => {
        request.onBilling({ cost: '0.25', asset_symbol: 'USD' });
        request.signal.addEventListener('abort', () =>
          setTimeout(() => {
            seen.ended = true;
            resolve({ kind: 'complete', content: findingsReply(kGoodBlock) });
          }, 5),
        );
      });
    return seen;
  }

  it.each([
    ['its mission settles', settle],
    ['the runner stops', (h: ReturnType<typeof harness>) => h.dispatcher.stop()],
  ])('stores only what was billed when %s', async (_name, stop) => {
    const h = harness();
    const seen = heldStream(h);
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment()] }));
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(h.streams).toHaveLength(1);
    stop(h);
    expect(h.streams[0]!.signal.aborted).toBe(true);
    await h.dispatcher.idle();
    expect(seen.ended).toBe(true);
    expect(h.client.calls.map((c) => c.command)).toEqual(['startAttempt', 'recordSpend']);
    expect(h.client.called('recordSpend')[0]![0]).toMatchObject({ usd_micros: 250_000, attempt_id: 'att-1' });
    expect(h.reports).toEqual([]);
  });

  // The backend refuses what a stopped run is sent; the page must neither show a late finding nor
  // report the refusal as a failed task.
  it('shows no finding that was in flight at Stop', async () => {
    const stored: Finding[] = [];
    let stopped = false;
    let answer: () => void = () => undefined;
    const client = fakeRunClient({
      cancel: async (runId) => {
        stopped = true;
        return run({ id: runId, status: 'cancelled' });
      },
      recordFinding: async (finding) => {
        await new Promise<void>((resolve) => (answer = resolve));
        if (stopped) throw new Error('the run has stopped and takes nothing new');
        stored.push(finding);
      },
    });
    const h = harness({ client });
    h.hostedScript.reply = async () => ({
      kind: 'complete',
      content: findingsReply({ findings: [kGoodBlock.findings[0], { ...kGoodBlock.findings[0], claim: 'A second one' }] }),
    });
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment()] }));
    for (let i = 0; i < 200 && h.client.called('recordFinding').length === 0; i += 1) await new Promise((resolve) => setTimeout(resolve, 1));
    expect(h.client.called('recordFinding')).toHaveLength(1);
    await client.cancel('run-1');
    settle(h);
    answer();
    await h.dispatcher.idle();
    expect(stored).toEqual([]);
    expect(h.client.called('recordFinding')).toHaveLength(1);
    expect(h.client.called('addGap')).toEqual([]);
    expect(h.client.called('verify')).toEqual([]);
    expect(h.reports).toEqual([]);
  });

  it("stores a turn's work under its mission's profile, not whichever is active", async () => {
    const h = harness();
    h.dispatcher.start();
    activate(h, snapshot({ profile_id: 'p-run', tasks: [task()], assignments: [assignment()] }));
    await h.dispatcher.idle();
    expect(h.client.called('recordFinding')).toHaveLength(1);
    expect(h.client.profiles.length).toBeGreaterThan(0);
    expect(new Set(h.client.profiles)).toEqual(new Set(['p-run']));
  });

  it('fails a turn at its limit only once its loop has ended, keeping its spend', async () => {
    const h = harness({ deps: { turnLimitMs: 10 } });
    const seen = heldStream(h);
    const order: string[] = [];
    const finish = h.client.finishAttempt;
    h.client.finishAttempt = async (...args) => {
      order.push(seen.ended ? 'finished after the loop' : 'finished during the loop');
      return finish(...args);
    };
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment()] }));
    await new Promise((resolve) => setTimeout(resolve, 30));
    await h.dispatcher.idle();
    expect(order).toEqual(['finished after the loop']);
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'failed']]);
    expect(h.client.called('addGap')[0]![0]).toMatchObject({ kind: 'other', detail: 'hosted-model task produced no result within 0 minutes' });
    expect(h.client.called('recordFinding')).toEqual([]);
    expect(h.client.called('recordSpend')).toHaveLength(1);
  });

  it('starts no private completion or tool call past the limit', async () => {
    const late: string[] = [];
    const h = harness({
      deps: {
        turnLimitMs: 12,
        privateChat: {
          deploymentSelected: async () => true,
          enabledModels: async () => ['org/model'],
          tools: async () => [],
          skillsText: async () => null,
          complete: async (_m, _model, _tools, _p, signal) => {
            if (signal.aborted) late.push('complete');
            return { content: '', toolCalls: [{ id: 'c1', name: 'execute_command', arguments: '{}' }, { id: 'c2', name: 'execute_command', arguments: '{}' }], billing: null };
          },
          executeTool: async (_call, options) => {
            if (options.signal.aborted) late.push('tool');
            await new Promise((resolve) => setTimeout(resolve, 5));
            return { content: 'ok', isError: false };
          },
          toolsetPublishers: () => null,
        },
      },
    });
    h.dispatcher.start();
    activate(h, snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'tavro-private' })] }));
    await new Promise((resolve) => setTimeout(resolve, 40));
    await h.dispatcher.idle();
    expect(late).toEqual([]);
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'failed']]);
    expect(h.client.called('addGap')[0]![0]).toMatchObject({ detail: 'hosted-model task produced no result within 0 minutes' });
  });
});

describe('the prompt', () => {
  it('names the workspace root only when there is one', () => {
    const withRoot = buildPrompt('Obj', task(), '/wt').split('\n');
    expect(withRoot.slice(0, 6)).toEqual([
      'Mission objective: Obj', 'Task: Look', 'Task brief: Look around', 'Workspace root: /wt',
      'Run commands and resolve relative paths from this workspace root.', '',
    ]);
    expect(withRoot.at(-3)).toBe('```tavro-findings');
    expect(buildPrompt('Obj', task(), null).split('\n')[3]).toBe('');
  });
});
