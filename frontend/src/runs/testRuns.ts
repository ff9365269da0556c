// Test kit: run records, snapshots and an in-memory run client that records its calls.
import type { RunClient } from './client';
import type { AgentAssignment, Attempt, Finding, Run, RunEvent, RunSnapshot, Task, WorkspaceLease } from './types';

export function run(patch: Partial<Run> = {}): Run {
  return {
    id: 'run-1',
    objective: 'Find the leak',
    root_path: '/repo',
    max_attempts: 2,
    budget_micros: null,
    budget_exhausted: false,
    status: 'running',
    cancel_requested: false,
    interrupted_at: null,
    created_at: 1000,
    updated_at: 1000,
    completed_at: null,
    ...patch,
  };
}

export function task(patch: Partial<Task> = {}): Task {
  return {
    id: 'task-1',
    run_id: 'run-1',
    title: 'Look',
    brief: 'Look around',
    state: 'ready',
    blocked_reason: null,
    created_at: 1000,
    updated_at: 1000,
    ...patch,
  };
}

export function assignment(patch: Partial<AgentAssignment> = {}): AgentAssignment {
  return {
    id: 'asg-1',
    run_id: 'run-1',
    agent_type: 'tavro',
    model_id: null,
    secondary_model_id: null,
    permission_mode: null,
    role_label: null,
    created_at: 1000,
    ...patch,
  };
}

export function attempt(patch: Partial<Attempt> = {}): Attempt {
  return {
    id: 'att-1',
    task_id: 'task-1',
    agent_assignment_id: null,
    agent_session_id: null,
    attempt_number: 1,
    outcome: null,
    started_at: 1000,
    ended_at: null,
    ...patch,
  };
}

export function lease(patch: Partial<WorkspaceLease> = {}): WorkspaceLease {
  return {
    id: 'lease-1',
    run_id: 'run-1',
    task_id: 'task-1',
    mode: 'worktree',
    root_path: '/repo/.worktrees/agent-1a2b3c4d',
    base_revision: null,
    state: 'active',
    created_at: 1000,
    released_at: null,
    ...patch,
  };
}

export function finding(patch: Partial<Finding> = {}): Finding {
  return {
    id: 'f-1',
    run_id: 'run-1',
    task_id: 'task-1',
    attempt_id: 'att-1',
    claim: 'It leaks',
    confidence: 'asserted',
    evidence: [],
    proposed_artifact: null,
    needs_approval: false,
    status: 'open',
    created_at: 1000,
    updated_at: 1000,
    ...patch,
  };
}

export function snapshot(patch: Partial<RunSnapshot> = {}): RunSnapshot {
  return {
    profile_id: 'p1',
    run: run(patch.run ?? {}),
    tasks: [],
    dependencies: [],
    assignments: [],
    leases: [],
    attempts: [],
    spend: [],
    findings: [],
    checks: [],
    check_results: [],
    coverage_gaps: [],
    ...patch,
  };
}

export function runEvent(sequence: number, eventType: string, patch: Partial<RunEvent> = {}): RunEvent {
  return { run_id: 'run-1', task_id: null, sequence, event_type: eventType, payload: {}, created_at: 5000 + sequence, ...patch };
}

export interface FakeRunClient extends RunClient {
  calls: { command: string; args: unknown[] }[];
  // The profiles `forProfile` was asked for, in order; it answers this same client.
  profiles: string[];
  snapshots: Map<string, RunSnapshot>;
  emit: (event: RunEvent) => void;
  called: (command: string) => unknown[][];
}

// Every call is recorded; `overrides` replaces a call's answer.
export function fakeRunClient(overrides: Partial<Omit<RunClient, 'forProfile'>> = {}): FakeRunClient {
  const calls: { command: string; args: unknown[] }[] = [];
  const snapshots = new Map<string, RunSnapshot>();
  let handler: ((event: RunEvent) => void) | null = null;
  let taskCount = 0;
  const base: Omit<RunClient, 'forProfile'> = {
    create: async (args) => run({ id: 'run-new', objective: args.objective, root_path: args.rootPath ?? null }),
    addTask: async (runId, title, brief, dependsOn = []) => {
      taskCount += 1;
      return task({ id: `task-${taskCount}`, run_id: runId, title, brief, state: dependsOn.length > 0 ? 'pending' : 'ready' });
    },
    addAgent: async () => undefined,
    provision: async () => undefined,
    cancel: async (runId) => ({ ...(snapshots.get(runId)?.run ?? run({ id: runId })), status: 'cancelled' }),
    getState: async (runId) => {
      const found = snapshots.get(runId);
      if (found === undefined) throw new Error('run not found');
      return found;
    },
    list: async () => [...snapshots.values()].map((s) => s.run),
    listSnapshots: async () => [...snapshots.values()],
    remove: async () => undefined,
    verify: async () => undefined,
    complete: async () => [],
    recordFinding: async () => undefined,
    addGap: async () => undefined,
    updateFindingStatus: async () => undefined,
    startAttempt: async () => 'att-new',
    finishAttempt: async () => undefined,
    recordSpend: async () => undefined,
    relaunch: async (runId) => ({ ...(snapshots.get(runId)?.run ?? run({ id: runId })), status: 'running' }),
    listen: async (next) => {
      handler = next;
      return () => {
        handler = null;
      };
    },
  };
  const client = {} as FakeRunClient;
  for (const key of Object.keys(base) as (keyof typeof base)[]) {
    const chosen = (overrides[key] ?? base[key]) as (...args: unknown[]) => unknown;
    (client as unknown as Record<string, unknown>)[key] = (...args: unknown[]) => {
      calls.push({ command: key, args });
      return chosen(...args);
    };
  }
  client.calls = calls;
  client.profiles = [];
  client.forProfile = (profileId) => {
    client.profiles.push(profileId);
    return client;
  };
  client.snapshots = snapshots;
  client.emit = (event) => handler?.(event);
  client.called = (command) => calls.filter((c) => c.command === command).map((c) => c.args);
  return client;
}
