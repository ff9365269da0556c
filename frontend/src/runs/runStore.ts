// The page's mission state per profile: the live mission kept up to date from "run://event", the
// launch, stop, relaunch and delete of missions, the history and the findings waiting for approval.
import { createProfileScopedStore, type ProfileScopedStore, type ScopedSlot } from '../core/profileScopedStore';
import type { RunClient } from './client';
import { kMissionAgentTypes, type WorkspaceMode } from './launchDraft';
import { errorText, isSettled, waitsForApproval, type Finding, type Run, type RunEvent, type RunSnapshot, type Task } from './types';

export interface LaunchTaskRow {
  title: string;
  brief: string;
  dependsOnPrevious: boolean;
}

export interface LaunchAgent {
  agentType: string;
  modelId: string | null;
  secondaryModelId: string | null;
  permissionMode: string | null;
}

export interface LaunchRequest {
  objective: string;
  rootPath: string | null;
  tasks: LaunchTaskRow[];
  agents: LaunchAgent[];
  workspaceMode: WorkspaceMode;
  maxAttempts: number;
  budgetMicros: number | null;
}

export type LaunchDraft = LaunchRequest;

export interface RunStoreState {
  activeRunId: string | null;
  snapshot: RunSnapshot | null;
  historicalRunId: string | null;
  historicalSnapshot: RunSnapshot | null;
  pendingFindings: Finding[];
  launchFormRequested: boolean;
  launchFormRequests: number;
  history: RunSnapshot[];
  historyLoading: boolean;
  historyError: string | null;
  launchDraft: LaunchDraft | null;
  lastSequence: number;
  launchPending: boolean;
  error: string | null;
}

export function initialRunState(): RunStoreState {
  return {
    activeRunId: null,
    snapshot: null,
    historicalRunId: null,
    historicalSnapshot: null,
    pendingFindings: [],
    launchFormRequested: false,
    launchFormRequests: 0,
    history: [],
    historyLoading: false,
    historyError: null,
    launchDraft: null,
    lastSequence: 0,
    launchPending: false,
    error: null,
  };
}

export interface RunStoreDeps {
  client: RunClient;
  activeProfileId: () => string | null;
  onActiveProfileChange?: (listener: () => void) => () => void;
  now?: () => number;
}

const kTitleLimit = 80;

// The objective as a task title: white space folded, at most 80 characters, cut at a word.
export function objectiveSummary(objective: string): string {
  const folded = objective.replace(/\s+/g, ' ');
  if (folded.length <= kTitleLimit) return folded;
  const head = folded.slice(0, kTitleLimit);
  const blank = head.lastIndexOf(' ');
  return `${blank > 20 ? head.slice(0, blank) : head}…`;
}

const kPatchedTypes = new Set(['task_state_changed', 'finding_status_changed']);
const kReloadTypes = new Set([
  'finding_recorded',
  'coverage_gap_recorded',
  'check_declared',
  'check_approved',
  'check_result_recorded',
  'lease_state_changed',
  'run_created',
  'task_added',
  'assignment_added',
  'run_interrupted',
  'run_relaunched',
  'run_finalized',
  'run_budget_exhausted',
  'attempt_started',
  'attempt_finished',
  'spend_recorded',
]);

export function draftFromSnapshot(snapshot: RunSnapshot): LaunchDraft {
  const tasks = [...snapshot.tasks].sort((a, b) => a.created_at - b.created_at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const rows = tasks.map((task, index) => ({
    title: task.title,
    brief: task.brief,
    dependsOnPrevious:
      index > 0 && snapshot.dependencies.some((d) => d.task_id === task.id && d.depends_on_task_id === tasks[index - 1]!.id),
  }));
  const order: string[] = [];
  const lastOfType = new Map<string, LaunchAgent>();
  for (const assignment of snapshot.assignments) {
    if (!(kMissionAgentTypes as readonly string[]).includes(assignment.agent_type)) continue;
    if (!order.includes(assignment.agent_type)) order.push(assignment.agent_type);
    lastOfType.set(assignment.agent_type, {
      agentType: assignment.agent_type,
      modelId: assignment.model_id,
      secondaryModelId: assignment.secondary_model_id,
      permissionMode: assignment.permission_mode,
    });
  }
  const modes = snapshot.leases.map((lease) => lease.mode);
  return {
    objective: snapshot.run.objective,
    rootPath: snapshot.run.root_path,
    tasks: rows,
    agents: order.map((type) => lastOfType.get(type)!),
    workspaceMode: modes.includes('worktree') ? 'worktree' : modes.includes('scratch') ? 'scratch' : 'current',
    maxAttempts: Math.min(3, Math.max(1, snapshot.run.max_attempts)),
    budgetMicros: snapshot.run.budget_micros,
  };
}

export function createRunStore(deps: RunStoreDeps) {
  const { client } = deps;
  const now = deps.now ?? Date.now;
  const scoped: ProfileScopedStore<RunStoreState> = createProfileScopedStore(
    initialRunState,
    deps.activeProfileId,
    deps.onActiveProfileChange,
  );
  const ignoredRuns = new Set<string>();
  const slot = () => scoped.active();
  const state = () => slot().state;

  // hydrate on a given slot, so an action keeps writing to the profile it began under.
  // Raised by resetSessionState: a read that was under way then must not bring the old state back.
  let epoch = 0;

  const hydrateIn = async (target: ScopedSlot<RunStoreState>, runId: string): Promise<void> => {
    target.setState({ error: null });
    const started = epoch;
    try {
      const snapshot = await client.getState(runId);
      if (started !== epoch) return;
      target.setState({
        activeRunId: runId,
        snapshot,
        historicalRunId: null,
        historicalSnapshot: null,
        launchFormRequested: false,
        lastSequence: 0,
      });
    } catch (error) {
      if (started === epoch) target.setState({ error: errorText(error) });
    }
  };

  const replaceLiveRun = (target: ScopedSlot<RunStoreState>, run: Run) =>
    target.setState((s) => (s.snapshot === null || s.snapshot.run.id !== run.id ? {} : { snapshot: { ...s.snapshot, run } }));

  const refreshPendingFindingsIn = async (target: ScopedSlot<RunStoreState>): Promise<void> => {
    try {
      const snapshots = await client.listSnapshots();
      const active = target.state.activeRunId;
      target.setState({
        pendingFindings: snapshots
          .filter((s) => isSettled(s.run.status) && s.run.id !== active)
          .flatMap((s) => s.findings.filter(waitsForApproval)),
      });
    } catch (error) {
      target.setState({ error: errorText(error) });
    }
  };

  // The one queue events are applied through; a reload covers every event queued behind it.
  let queue: RunEvent[] = [];
  let draining: Promise<void> | null = null;
  let queueGeneration = 0;

  const ignored = (s: RunStoreState, event: RunEvent) =>
    ignoredRuns.has(event.run_id) || (s.activeRunId !== null && event.run_id !== s.activeRunId) || event.sequence <= s.lastSequence;

  const applyOne = async (event: RunEvent, generation: number): Promise<void> => {
    const target = slot();
    const s = target.state;
    if (ignored(s, event)) return;
    if (s.activeRunId === null) {
      try {
        const snapshot = await client.getState(event.run_id);
        if (generation !== queueGeneration) return;
        target.setState({ activeRunId: event.run_id, snapshot, lastSequence: event.sequence });
      } catch {
        // Another page's mission it could not load stays unshown.
      }
      return;
    }
    const runId = s.activeRunId;
    const payload = typeof event.payload === 'object' && event.payload !== null ? (event.payload as Record<string, unknown>) : {};
    const needsReload =
      event.sequence > s.lastSequence + 1 ||
      (s.snapshot === null && event.event_type !== 'run_created') ||
      kReloadTypes.has(event.event_type);
    if (needsReload) {
      let last = event.sequence;
      // Events of this mission already queued are covered by the one reload.
      while (queue.length > 0 && queue[0]!.run_id === runId && !ignoredRuns.has(runId)) last = Math.max(last, queue.shift()!.sequence);
      await hydrateIn(target, runId);
      if (generation !== queueGeneration) return;
      target.setState({ lastSequence: last });
      return;
    }
    if (s.snapshot !== null && kPatchedTypes.has(event.event_type)) {
      if (event.event_type === 'task_state_changed' && event.task_id !== null && typeof payload.state === 'string') {
        const next = payload.state;
        target.setState((x) =>
          x.snapshot === null
            ? {}
            : { snapshot: { ...x.snapshot, tasks: x.snapshot.tasks.map((t) => (t.id === event.task_id ? { ...t, state: next } : t)) } },
        );
      } else if (
        event.event_type === 'finding_status_changed' &&
        typeof payload.finding_id === 'string' &&
        typeof payload.status === 'string'
      ) {
        const id = payload.finding_id;
        const status = payload.status;
        target.setState((x) =>
          x.snapshot === null
            ? {}
            : {
                snapshot: {
                  ...x.snapshot,
                  findings: x.snapshot.findings.map((f) =>
                    f.id === id
                      ? { ...f, status, needs_approval: status === 'open' && f.needs_approval, updated_at: event.created_at }
                      : f,
                  ),
                },
              },
        );
      }
    }
    target.setState({ lastSequence: event.sequence });
  };

  const drain = async () => {
    const generation = queueGeneration;
    while (queue.length > 0 && generation === queueGeneration) {
      const event = queue.shift()!;
      try {
        await applyOne(event, generation);
      } catch (error) {
        console.warn('[RunStore] Applying a run event failed:', error);
      }
    }
  };

  const enqueue = (event: RunEvent): Promise<void> => {
    queue.push(event);
    if (draining === null) {
      const current: Promise<void> = drain().finally(() => {
        // A reset may have started another drain meanwhile: leave that one be.
        if (draining === current) draining = null;
      });
      draining = current;
    }
    return draining;
  };

  let subscription: Promise<() => void> | null = null;

  const api = {
    scoped,
    view: scoped.view,
    getState: state,
    // Readers.
    activeRunId: () => state().activeRunId,
    snapshot: () => state().historicalSnapshot ?? state().snapshot,
    liveSnapshot: () => state().snapshot,
    historicalRunId: () => state().historicalRunId,
    history: () => state().history,
    historyLoading: () => state().historyLoading,
    historyError: () => state().historyError,
    launchDraft: () => state().launchDraft,
    launchFormRequests: () => state().launchFormRequests,
    lastSequence: () => state().lastSequence,
    launchPending: () => state().launchPending,
    error: () => state().error,

    hydrate: (runId: string) => hydrateIn(slot(), runId),

    async hydrateLatest(): Promise<void> {
      const target = slot();
      target.setState({ error: null });
      try {
        const runs = await client.list();
        let latest: Run | null = null;
        for (const run of runs)
          if ((run.status === 'running' || run.status === 'interrupted') && (latest === null || run.created_at > latest.created_at))
            latest = run;
        if (latest !== null && !(latest.status === 'interrupted' && target.state.launchFormRequested)) {
          await hydrateIn(target, latest.id);
        } else {
          target.setState({ activeRunId: null, snapshot: null, historicalRunId: null, historicalSnapshot: null, lastSequence: 0 });
        }
      } catch (error) {
        target.setState({ error: errorText(error) });
      }
      await refreshPendingFindingsIn(target);
    },

    refreshPendingFindings: () => refreshPendingFindingsIn(slot()),

    ensureEventSubscription(): Promise<() => void> {
      if (subscription === null) {
        subscription = client.listen((event) => void enqueue(event));
        subscription.catch(() => {
          subscription = null;
        });
      }
      return subscription;
    },

    async stopEventSubscription(): Promise<void> {
      const current = subscription;
      subscription = null;
      if (current === null) return;
      try {
        (await current)();
      } catch {
        // Never subscribed: nothing to undo.
      }
    },

    applyEvent: enqueue,

    async launch(request: LaunchRequest): Promise<void> {
      const target = slot();
      const objective = request.objective.trim();
      const invalid =
        objective === ''
          ? 'Tell Tavro what to investigate first.'
          : request.agents.length === 0
            ? 'Choose at least one agent type.'
            : !Number.isInteger(request.maxAttempts) || request.maxAttempts < 1 || request.maxAttempts > 3
              ? 'Attempts per task must be between 1 and 3.'
              : request.budgetMicros !== null && !(Number.isSafeInteger(request.budgetMicros) && request.budgetMicros > 0)
                ? 'Mission budget must be a positive amount.'
                : request.workspaceMode === 'worktree' && !request.rootPath
                  ? 'Choose a project before using worktree isolation.'
                  : null;
      if (invalid !== null) {
        target.setState({ error: invalid });
        return;
      }
      target.setState({ launchPending: true, error: null });
      let runId: string | null = null;
      try {
        const run = await client.create({
          objective,
          rootPath: request.rootPath,
          maxAttempts: request.maxAttempts,
          budgetMicros: request.budgetMicros,
        });
        runId = run.id;
        for (const agent of request.agents) await client.addAgent(run.id, agent);
        const created: Task[] = [];
        for (const row of request.tasks) {
          const title = row.title.trim();
          if (title === '') continue;
          const previous = created.at(-1);
          const dependsOn = row.dependsOnPrevious && previous !== undefined ? [previous.id] : [];
          created.push(await client.addTask(run.id, title, row.brief.trim(), dependsOn));
        }
        if (created.length === 0) created.push(await client.addTask(run.id, objectiveSummary(objective), objective, []));
        // A chained task is still pending here; the runner gives it its workspace once it is ready.
        if (request.workspaceMode !== 'current')
          for (const task of created)
            if (task.state === 'ready') await client.provision(run.id, task.id, request.workspaceMode, request.rootPath);
        target.setState({ activeRunId: run.id });
        await hydrateIn(target, run.id);
        target.setState({ launchDraft: null });
      } catch (error) {
        if (runId !== null) {
          ignoredRuns.add(runId);
          try {
            await client.cancel(runId);
          } catch {
            // The half-made mission stays ignored either way.
          }
          target.setState({ activeRunId: null, snapshot: null, lastSequence: 0 });
        }
        target.setState({ error: errorText(error) });
      } finally {
        target.setState({ launchPending: false });
      }
    },

    async cancel(): Promise<void> {
      const target = slot();
      const runId = target.state.historicalRunId ?? target.state.activeRunId;
      if (runId === null) return;
      target.setState({ error: null });
      try {
        replaceLiveRun(target, await client.cancel(runId));
      } catch (error) {
        target.setState({ error: errorText(error) });
      }
    },

    async relaunch(): Promise<void> {
      const target = slot();
      const runId = target.state.activeRunId;
      if (runId === null) return;
      target.setState({ error: null });
      try {
        replaceLiveRun(target, await client.relaunch(runId));
      } catch (error) {
        target.setState({ error: errorText(error) });
      }
    },

    showLaunchForm(): void {
      const target = slot();
      const s = target.state;
      if (s.snapshot?.run.status === 'running') return;
      const pending = [...s.pendingFindings];
      if (s.snapshot !== null && isSettled(s.snapshot.run.status))
        for (const finding of s.snapshot.findings.filter(waitsForApproval))
          if (!pending.some((f) => f.id === finding.id)) pending.push(finding);
      target.setState({
        launchFormRequests: s.launchFormRequests + 1,
        pendingFindings: pending,
        activeRunId: null,
        snapshot: null,
        historicalRunId: null,
        historicalSnapshot: null,
        launchDraft: null,
        launchFormRequested: true,
        lastSequence: 0,
        error: null,
      });
    },

    consumeLaunchDraft: () => slot().setState({ launchDraft: null }),

    async loadHistory(): Promise<void> {
      const target = slot();
      target.setState({ historyLoading: true, historyError: null });
      try {
        const snapshots = await client.listSnapshots();
        const sorted = [...snapshots].sort(
          (a, b) => b.run.created_at - a.run.created_at || (a.run.id < b.run.id ? 1 : a.run.id > b.run.id ? -1 : 0),
        );
        target.setState({ history: sorted });
      } catch (error) {
        target.setState({ historyError: errorText(error) });
      } finally {
        target.setState({ historyLoading: false });
      }
    },

    async openHistoryRun(runId: string): Promise<void> {
      const target = slot();
      target.setState({ historyError: null });
      try {
        const snapshot = await client.getState(runId);
        if (isSettled(snapshot.run.status)) target.setState({ historicalRunId: runId, historicalSnapshot: snapshot });
        else
          target.setState({ activeRunId: runId, snapshot, historicalRunId: null, historicalSnapshot: null, lastSequence: 0 });
      } catch (error) {
        target.setState({ historyError: errorText(error) });
      }
    },

    closeHistoryRun: () => slot().setState({ historicalRunId: null, historicalSnapshot: null }),

    async prepareRerun(runId: string): Promise<void> {
      const target = slot();
      target.setState({ historyError: null });
      if (target.state.snapshot?.run.status === 'running') {
        target.setState({ historyError: 'Stop the running mission before rerunning a past brief.' });
        return;
      }
      try {
        const snapshot = target.state.history.find((s) => s.run.id === runId) ?? (await client.getState(runId));
        target.setState({
          activeRunId: null,
          snapshot: null,
          historicalRunId: null,
          historicalSnapshot: null,
          launchDraft: draftFromSnapshot(snapshot),
          launchFormRequested: true,
          lastSequence: 0,
          error: null,
        });
      } catch (error) {
        target.setState({ historyError: errorText(error) });
      }
    },

    async deleteHistoryRun(runId: string): Promise<void> {
      const target = slot();
      target.setState({ historyError: null });
      try {
        await client.remove(runId);
        target.setState((s) => ({
          history: s.history.filter((h) => h.run.id !== runId),
          ...(s.historicalRunId === runId ? { historicalRunId: null, historicalSnapshot: null } : {}),
          ...(s.activeRunId === runId ? { activeRunId: null, snapshot: null, lastSequence: 0 } : {}),
        }));
      } catch (error) {
        target.setState({ historyError: errorText(error) });
      }
    },

    resetSessionState(): void {
      epoch += 1;
      ignoredRuns.clear();
      queue = [];
      queueGeneration += 1;
      draining = null;
      scoped.resetAll();
    },

    approveFinding: (findingId: string) => decide(findingId, 'accepted'),
    rejectFinding: (findingId: string) => decide(findingId, 'rejected'),

    // Derived.
    needsYou(): Finding[] {
      const live = state().snapshot?.findings.filter(waitsForApproval) ?? [];
      return [...live, ...state().pendingFindings.filter((f) => !live.some((l) => l.id === f.id))];
    },
    pendingRunFindingsCount: () => api.needsYou().length,
    snapshotForRun(runId: string): RunSnapshot | null {
      const s = state();
      if (s.snapshot?.run.id === runId) return s.snapshot;
      if (s.historicalSnapshot?.run.id === runId) return s.historicalSnapshot;
      return s.history.find((h) => h.run.id === runId) ?? null;
    },
    lanes() {
      const tasks = api.snapshot()?.tasks ?? [];
      const working = ['provisioning', 'running', 'blocked', 'verifying'];
      const done = ['done', 'failed', 'cancelled'];
      return {
        queued: tasks.filter((t) => !working.includes(t.state) && t.state !== 'review' && !done.includes(t.state)),
        working: tasks.filter((t) => working.includes(t.state)),
        review: tasks.filter((t) => t.state === 'review'),
        done: tasks.filter((t) => done.includes(t.state)),
      };
    },
    findingsCount: () => api.snapshot()?.findings.length ?? 0,
    coverageGaps: () => api.snapshot()?.coverage_gaps ?? [],
    isInterrupted: () => api.snapshot()?.run.status === 'interrupted',
    isHistorical: () => state().historicalRunId !== null,
    liveRunRunning: () => state().snapshot?.run.status === 'running',
  };

  async function decide(findingId: string, status: 'accepted' | 'rejected'): Promise<void> {
    const target = slot();
    const s = target.state;
    const finding =
      s.snapshot?.findings.find((f) => f.id === findingId) ??
      s.historicalSnapshot?.findings.find((f) => f.id === findingId) ??
      s.pendingFindings.find((f) => f.id === findingId);
    if (finding === undefined) return;
    try {
      await client.updateFindingStatus(finding.run_id, findingId, status);
    } catch (error) {
      target.setState({ error: errorText(error) });
      throw error;
    }
    const stamp = now();
    const mark = (snapshot: RunSnapshot | null) =>
      snapshot === null
        ? null
        : {
            ...snapshot,
            findings: snapshot.findings.map((f) => (f.id === findingId ? { ...f, status, needs_approval: false, updated_at: stamp } : f)),
          };
    target.setState((x) => ({
      snapshot: mark(x.snapshot),
      historicalSnapshot: mark(x.historicalSnapshot),
      pendingFindings: x.pendingFindings.filter((f) => f.id !== findingId),
    }));
  }

  return api;
}

export type RunStore = ReturnType<typeof createRunStore>;
