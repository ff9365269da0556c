import { afterEach, describe, expect, it } from 'vitest';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createRunClient } from './client';
import { launchDraftKey, readLaunchDraft } from './launchDraft';
import { createRunStore, objectiveSummary, type LaunchRequest, type RunStore } from './runStore';
import { assignment, fakeRunClient, finding, lease, run, runEvent, snapshot, task, type FakeRunClient } from './testRuns';

const stores: RunStore[] = [];
afterEach(() => {
  for (const store of stores.splice(0)) unregisterProfileScopedStore(store.scoped);
});

function makeStore(client: FakeRunClient, profile: { id: string | null } = { id: 'p1' }) {
  const store = createRunStore({ client, activeProfileId: () => profile.id, now: () => 9999 });
  stores.push(store);
  return store;
}

const request = (patch: Partial<LaunchRequest> = {}): LaunchRequest => ({
  objective: 'Find the leak',
  rootPath: '/repo',
  tasks: [{ title: 'One', brief: 'b1', dependsOnPrevious: false }],
  agents: [{ agentType: 'tavro', modelId: null, secondaryModelId: null, permissionMode: null }],
  workspaceMode: 'current',
  maxAttempts: 2,
  budgetMicros: null,
  ...patch,
});

describe('run events', () => {
  it('applies 5 and 6 in place, reloads on the gap to 8 and then ignores a late 7', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-1', snapshot({ tasks: [task({ state: 'ready' })] }));
    const store = makeStore(client);
    await store.hydrate('run-1');
    store.scoped.active().setState({ lastSequence: 4 });
    await store.ensureEventSubscription();
    const loadsBefore = client.called('getState').length;

    client.emit(runEvent(5, 'task_state_changed', { task_id: 'task-1', payload: { state: 'running' } }));
    client.emit(runEvent(6, 'task_state_changed', { task_id: 'task-1', payload: { state: 'verifying' } }));
    await store.applyEvent(runEvent(6, 'task_state_changed', { task_id: 'task-1', payload: { state: 'bogus' } }));
    expect(store.liveSnapshot()?.tasks[0]?.state).toBe('verifying');
    expect(store.lastSequence()).toBe(6);
    expect(client.called('getState').length).toBe(loadsBefore);

    client.snapshots.set('run-1', snapshot({ tasks: [task({ state: 'done' })] }));
    await store.applyEvent(runEvent(8, 'task_state_changed', { task_id: 'task-1', payload: { state: 'review' } }));
    expect(client.called('getState').length).toBe(loadsBefore + 1);
    expect(store.liveSnapshot()?.tasks[0]?.state).toBe('done');
    expect(store.lastSequence()).toBe(8);

    await store.applyEvent(runEvent(7, 'task_state_changed', { task_id: 'task-1', payload: { state: 'failed' } }));
    expect(store.liveSnapshot()?.tasks[0]?.state).toBe('done');
    expect(store.lastSequence()).toBe(8);
  });

  it('ignores another mission while one is active, and loads it when none is', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-1', snapshot());
    client.snapshots.set('run-2', snapshot({ run: run({ id: 'run-2' }) }));
    const store = makeStore(client);
    await store.hydrate('run-1');
    await store.applyEvent(runEvent(3, 'attempt_started', { run_id: 'run-2' }));
    expect(store.activeRunId()).toBe('run-1');
    expect(store.lastSequence()).toBe(0);

    const idle = makeStore(fakeRunClient());
    const other = fakeRunClient();
    other.snapshots.set('run-2', snapshot({ run: run({ id: 'run-2' }) }));
    const fresh = makeStore(other);
    await fresh.applyEvent(runEvent(3, 'attempt_started', { run_id: 'run-2' }));
    expect(fresh.activeRunId()).toBe('run-2');
    expect(fresh.lastSequence()).toBe(3);
    expect(idle.activeRunId()).toBeNull();
  });

  it('lets one reload cover the events queued behind a reload under way', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-1', snapshot());
    const store = makeStore(client);
    await store.hydrate('run-1');
    const loadsBefore = client.called('getState').length;
    void store.applyEvent(runEvent(1, 'attempt_started'));
    void store.applyEvent(runEvent(2, 'spend_recorded'));
    void store.applyEvent(runEvent(3, 'task_state_changed', { task_id: 'task-1', payload: { state: 'running' } }));
    await store.applyEvent(runEvent(4, 'finding_recorded'));
    expect(client.called('getState').length).toBe(loadsBefore + 2);
    expect(store.lastSequence()).toBe(4);
    await store.applyEvent(runEvent(4, 'finding_recorded'));
    expect(client.called('getState').length).toBe(loadsBefore + 2);
  });

  it('drops a reload that a session reset overtook, and applies events again afterwards', async () => {
    let release: () => void = () => undefined;
    const client = fakeRunClient();
    client.snapshots.set('run-1', snapshot());
    const store = makeStore(client);
    await store.hydrate('run-1');
    const getState = client.getState;
    client.getState = async (runId) => {
      await new Promise<void>((resolve) => (release = resolve));
      return getState(runId);
    };
    const reloading = store.applyEvent(runEvent(1, 'attempt_started'));
    store.resetSessionState();
    release();
    await reloading;
    expect(store.activeRunId()).toBeNull();
    expect(store.lastSequence()).toBe(0);
    client.getState = getState;
    await store.applyEvent(runEvent(2, 'attempt_started'));
    expect(store.activeRunId()).toBe('run-1');
    expect(store.lastSequence()).toBe(2);
  });

  it('patches a finding status, keeping needs_approval only while open', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-1', snapshot({ findings: [finding({ needs_approval: true })] }));
    const store = makeStore(client);
    await store.hydrate('run-1');
    await store.applyEvent(runEvent(1, 'finding_status_changed', { payload: { finding_id: 'f-1', status: 'accepted' } }));
    expect(store.liveSnapshot()?.findings[0]).toMatchObject({ status: 'accepted', needs_approval: false, updated_at: 5001 });
  });
});

describe('launch', () => {
  it('cancels the mission when its third task fails, ignores its events and shows the text', async () => {
    let added = 0;
    const client = fakeRunClient({
      addTask: async (runId, title) => {
        added += 1;
        if (added === 3) throw new Error('task title must not be empty');
        return task({ id: `t${added}`, run_id: runId, title });
      },
    });
    const store = makeStore(client);
    const rows = ['a', 'b', 'c'].map((title) => ({ title, brief: '', dependsOnPrevious: false }));
    await store.launch(request({ tasks: rows }));
    expect(store.error()).toBe('task title must not be empty');
    expect(client.called('cancel')).toEqual([['run-new']]);
    expect(store.activeRunId()).toBeNull();
    expect(store.launchPending()).toBe(false);
    client.snapshots.set('run-new', snapshot({ run: run({ id: 'run-new' }) }));
    await store.applyEvent(runEvent(9, 'run_finalized', { run_id: 'run-new' }));
    expect(store.activeRunId()).toBeNull();
  });

  it('makes one task titled by the objective when every row is empty', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-new', snapshot({ run: run({ id: 'run-new' }) }));
    const store = makeStore(client);
    const objective = 'x'.repeat(100);
    const empty = { title: '  ', brief: 'ignored', dependsOnPrevious: true };
    await store.launch(request({ objective: `  ${objective} `, tasks: [empty, empty, empty] }));
    expect(client.called('addTask')).toEqual([['run-new', `${'x'.repeat(80)}…`, objective, []]]);
    expect(store.activeRunId()).toBe('run-new');
  });

  it.each([
    ['one two three', 'one two three'],
    ['a\t\tb\n\nc', 'a b c'],
    ['x'.repeat(80), 'x'.repeat(80)],
  ])('summarises %j unchanged but for white space', (objective, summary) => {
    expect(objectiveSummary(objective)).toBe(summary);
  });

  it('cuts the summary before its last blank after position 20', () => {
    const text = `${'a'.repeat(30)} ${'b'.repeat(60)}`;
    expect(objectiveSummary(text)).toBe(`${'a'.repeat(30)}…`);
    const early = `${'a'.repeat(10)} ${'b'.repeat(80)}`;
    expect(objectiveSummary(early)).toBe(`${early.slice(0, 80)}…`);
  });

  it('refuses invalid requests in order without calling the backend', async () => {
    const client = fakeRunClient();
    const store = makeStore(client);
    const cases: [Partial<LaunchRequest>, string][] = [
      [{ objective: ' ', agents: [] }, 'Tell Tavro what to investigate first.'],
      [{ agents: [], maxAttempts: 9 }, 'Choose at least one agent type.'],
      [{ maxAttempts: 1.5 }, 'Attempts per task must be between 1 and 3.'],
      [{ budgetMicros: 0 }, 'Mission budget must be a positive amount.'],
      [{ budgetMicros: 2 ** 53 }, 'Mission budget must be a positive amount.'],
      [{ workspaceMode: 'worktree', rootPath: null }, 'Choose a project before using worktree isolation.'],
    ];
    for (const [patch, text] of cases) {
      await store.launch(request(patch));
      expect(store.error()).toBe(text);
    }
    expect(client.calls).toEqual([]);
  });

  it('provisions only the ready tasks of a chained isolated launch', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-new', snapshot({ run: run({ id: 'run-new' }) }));
    const store = makeStore(client);
    await store.launch(
      request({
        workspaceMode: 'worktree',
        tasks: [
          { title: 'first', brief: ' b ', dependsOnPrevious: true },
          { title: 'second', brief: '', dependsOnPrevious: true },
        ],
      }),
    );
    expect(store.error()).toBeNull();
    expect(client.called('addTask')).toEqual([
      ['run-new', 'first', 'b', []],
      ['run-new', 'second', '', ['task-1']],
    ]);
    expect(client.called('provision')).toEqual([['run-new', 'task-1', 'worktree', '/repo']]);
    expect(store.activeRunId()).toBe('run-new');
  });
});

describe('findings and history', () => {
  it('approves a pending finding of an older mission without reloading', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-old', snapshot({ run: run({ id: 'run-old', status: 'completed' }), findings: [finding({ id: 'f-old', run_id: 'run-old', needs_approval: true })] }));
    const store = makeStore(client);
    await store.hydrateLatest();
    expect(store.needsYou().map((f) => f.id)).toEqual(['f-old']);
    const reads = client.calls.length;
    await store.approveFinding('f-old');
    expect(client.called('updateFindingStatus')).toEqual([['run-old', 'f-old', 'accepted']]);
    expect(client.calls.length).toBe(reads + 1);
    expect(store.needsYou()).toEqual([]);
    expect(store.pendingRunFindingsCount()).toBe(0);
  });

  it('shows a refused decision and hands it to the caller', async () => {
    const client = fakeRunClient({ updateFindingStatus: async () => Promise.reject(new Error('run not found')) });
    client.snapshots.set('run-1', snapshot({ findings: [finding({ needs_approval: true })] }));
    const store = makeStore(client);
    await store.hydrate('run-1');
    await expect(store.rejectFinding('f-1')).rejects.toThrow('run not found');
    expect(store.error()).toBe('run not found');
    expect(store.needsYou()).toHaveLength(1);
  });

  it('makes a rerun draft from a past mission', async () => {
    const client = fakeRunClient();
    const past = snapshot({
      run: run({ id: 'run-old', status: 'partial', max_attempts: 5, budget_micros: 20_000 }),
      tasks: [task({ id: 'b', title: 'second', created_at: 2 }), task({ id: 'a', title: 'first', created_at: 2 }), task({ id: 'c', title: 'third', created_at: 3 })],
      dependencies: [{ task_id: 'b', depends_on_task_id: 'a' }, { task_id: 'c', depends_on_task_id: 'a' }],
      assignments: [
        assignment({ id: 'x1', agent_type: 'codex', model_id: 'old' }),
        assignment({ id: 'x2', agent_type: 'mystery' }),
        assignment({ id: 'x3', agent_type: 'tavro', model_id: 'auto' }),
        assignment({ id: 'x4', agent_type: 'codex', model_id: 'new', permission_mode: 'plan' }),
      ],
      leases: [lease({ mode: 'scratch' }), lease({ id: 'l2', mode: 'worktree' })],
    });
    client.snapshots.set('run-old', past);
    const store = makeStore(client);
    await store.prepareRerun('run-old');
    expect(store.launchDraft()).toEqual({
      objective: 'Find the leak',
      rootPath: '/repo',
      tasks: [
        { title: 'first', brief: 'Look around', dependsOnPrevious: false },
        { title: 'second', brief: 'Look around', dependsOnPrevious: true },
        { title: 'third', brief: 'Look around', dependsOnPrevious: false },
      ],
      agents: [
        { agentType: 'codex', modelId: 'new', secondaryModelId: null, permissionMode: 'plan' },
        { agentType: 'tavro', modelId: 'auto', secondaryModelId: null, permissionMode: null },
      ],
      workspaceMode: 'worktree',
      maxAttempts: 3,
      budgetMicros: 20_000,
    });
  });

  it('refuses a rerun while the live mission runs', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-1', snapshot());
    const store = makeStore(client);
    await store.hydrate('run-1');
    await store.prepareRerun('run-1');
    expect(store.historyError()).toBe('Stop the running mission before rerunning a past brief.');
    expect(store.activeRunId()).toBe('run-1');
    expect(store.launchDraft()).toBeNull();
  });

  it('picks the newest running or interrupted mission, keeping each profile apart', async () => {
    const client = fakeRunClient();
    client.snapshots.set('a', snapshot({ run: run({ id: 'a', created_at: 5, status: 'interrupted' }) }));
    client.snapshots.set('b', snapshot({ run: run({ id: 'b', created_at: 5 }) }));
    client.snapshots.set('c', snapshot({ run: run({ id: 'c', created_at: 9, status: 'completed' }) }));
    const profile = { id: 'p1' as string | null };
    const store = makeStore(client, profile);
    await store.hydrateLatest();
    expect(store.activeRunId()).toBe('a');
    profile.id = 'p2';
    expect(store.activeRunId()).toBeNull();
    await store.hydrateLatest();
    expect(store.activeRunId()).toBe('a');
    // Once the launch form was asked for, an interrupted mission is not taken up again.
    store.showLaunchForm();
    await store.hydrateLatest();
    expect(store.activeRunId()).toBeNull();
  });
});

describe('launch drafts', () => {
  const storageWith = (value: string | null) => {
    const items = new Map<string, string>();
    if (value !== null) items.set(launchDraftKey('p1'), value);
    return {
      getItem: (key: string) => items.get(key) ?? null,
      setItem: (key: string, next: string) => void items.set(key, next),
      removeItem: (key: string) => void items.delete(key),
    };
  };

  it('names its key by profile, or no-profile', () => {
    expect(launchDraftKey('p1')).toBe('tavro:mission-launch-draft:v1:p1');
    expect(launchDraftKey(null)).toBe('tavro:mission-launch-draft:v1:no-profile');
  });

  it.each(['not json', '[1,2]', '"text"', 'null'])('reads %j as no draft', (text) => {
    expect(readLaunchDraft(storageWith(text), 'p1')).toBeNull();
  });

  it('reads a damaged draft with the defaults filled in', () => {
    const stored = JSON.stringify({
      objective: 7,
      tasks: [{ title: 'a', brief: 3, dependsOnPrevious: 'yes' }, null, { title: 'c', dependsOnPrevious: true }, { title: 'd' }],
      agents: { tavro: true, codex: 'no' },
      models: { tavro: 'auto', codex: 4 },
      permissions: { codex: null, claude: 'plan' },
      workspaceMode: 'cloud',
      maxAttempts: 7,
      budgetUsd: 5,
      rootPath: '/somewhere',
      rootPathSource: 'workspace',
    });
    expect(readLaunchDraft(storageWith(stored), 'p1')).toEqual({
      objective: '',
      tasks: [
        { title: 'a', brief: '', dependsOnPrevious: false },
        { title: '', brief: '', dependsOnPrevious: false },
        { title: 'c', brief: '', dependsOnPrevious: true },
      ],
      agents: { tavro: true },
      models: { tavro: 'auto' },
      permissions: { claude: 'plan' },
      workspaceMode: 'current',
      maxAttempts: 2,
      budgetUsd: '',
      rootPath: null,
      rootPathSource: 'workspace',
    });
    const picked = readLaunchDraft(storageWith(JSON.stringify({ rootPath: '/r', rootPathSource: 'picked', tasks: 'x', maxAttempts: 3 })), 'p1');
    expect(picked).toMatchObject({ rootPath: '/r', rootPathSource: 'picked', maxAttempts: 3 });
    expect(picked?.tasks).toHaveLength(3);
  });

  it('ignores a storage that throws', () => {
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => undefined, removeItem: () => undefined };
    expect(readLaunchDraft(broken, 'p1')).toBeNull();
  });
});

describe('command client', () => {
  it('sends every argument the backend reads, null where absent, with the active profile', async () => {
    const sent: [string, Record<string, unknown>][] = [];
    const invoke = async <T,>(command: string, args: Record<string, unknown>): Promise<T> => {
      sent.push([command, args]);
      return (command === 'run_complete_task' ? ['check build not verified'] : 'att-1') as T;
    };
    const client = createRunClient(invoke, async () => () => undefined, () => 'p1');
    await client.create({ objective: 'o' });
    await client.addAgent('r', { agentType: 'codex' });
    await client.provision('r', 't', 'scratch', null);
    await client.startAttempt('r', 't', null, 's');
    expect(await client.complete('r', 't')).toEqual(['check build not verified']);
    expect(sent).toEqual([
      ['run_create', { profileId: 'p1', objective: 'o', rootPath: null, maxAttempts: 2, budgetMicros: null }],
      ['run_add_agent', { profileId: 'p1', runId: 'r', agentType: 'codex', modelId: null, secondaryModelId: null, permissionMode: null, roleLabel: null }],
      ['run_provision_workspace', { profileId: 'p1', runId: 'r', taskId: 't', mode: 'scratch', sourcePath: null, setupScript: null }],
      ['run_start_attempt', { profileId: 'p1', runId: 'r', taskId: 't', agentAssignmentId: null, agentSessionId: 's' }],
      ['run_complete_task', { profileId: 'p1', runId: 'r', taskId: 't' }],
    ]);
  });

  // Every write command of a run checks that the active profile owns it.
  it('names the active profile on every call that takes a run', async () => {
    const sent: [string, Record<string, unknown>][] = [];
    const invoke = async <T,>(command: string, args: Record<string, unknown>): Promise<T> => {
      sent.push([command, args]);
      return (command === 'run_complete_task' ? [] : 'x') as T;
    };
    const client = createRunClient(invoke, async () => () => undefined, () => 'p7');
    await client.addTask('r', 't', 'b');
    await client.addAgent('r', { agentType: 'codex' });
    await client.verify('r', 't');
    await client.complete('r', 't');
    await client.recordFinding(finding());
    await client.addGap({ id: 'g', run_id: 'r', task_id: null, kind: 'other', subject: 's', detail: null, created_at: 1 });
    await client.startAttempt('r', 't', null, null);
    await client.finishAttempt('r', 'a', 'failed');
    await client.recordSpend({
      id: 's', run_id: 'r', task_id: 't', attempt_id: 'a', amount_micros: 1, usd_micros: 1, asset_symbol: 'USD',
      kind: 'charged', source: 'model', payment_source: null, input_tokens: null, output_tokens: null, created_at: 1,
    });
    expect(sent.map(([command]) => command)).toEqual([
      'run_add_task', 'run_add_agent', 'run_verify_task', 'run_complete_task', 'run_record_finding',
      'run_add_coverage_gap', 'run_start_attempt', 'run_finish_attempt', 'run_record_spend',
    ]);
    for (const [command, args] of sent) expect(args.profileId, command).toBe('p7');

    // Bound to one profile, the calls keep it whichever is active.
    sent.length = 0;
    await client.forProfile('p2').recordFinding(finding());
    await client.forProfile('p2').finishAttempt('r', 'a', 'completed');
    expect(sent.map(([command, args]) => [command, args.profileId])).toEqual([
      ['run_record_finding', 'p2'],
      ['run_finish_attempt', 'p2'],
    ]);
  });
});
