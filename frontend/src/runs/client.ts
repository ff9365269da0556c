// One call per backend run command. Every argument the backend reads is sent, null where absent.
import type { CoverageGap, Finding, Run, RunEvent, RunSnapshot, RunSpend, Task } from './types';

export type RunInvoke = <T>(command: string, args: Record<string, unknown>) => Promise<T>;
export type RunListen = (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;

export const kRunEventName = 'run://event';

export interface RunCreateArgs {
  objective: string;
  rootPath?: string | null;
  maxAttempts?: number;
  budgetMicros?: number | null;
}

export interface RunAgentArgs {
  agentType: string;
  modelId?: string | null;
  secondaryModelId?: string | null;
  permissionMode?: string | null;
  roleLabel?: string | null;
}

export interface RunClient {
  create: (args: RunCreateArgs) => Promise<Run>;
  addTask: (runId: string, title: string, brief: string, dependsOn?: string[]) => Promise<Task>;
  addAgent: (runId: string, agent: RunAgentArgs) => Promise<void>;
  provision: (runId: string, taskId: string, mode: string, sourcePath: string | null) => Promise<void>;
  cancel: (runId: string) => Promise<Run>;
  getState: (runId: string) => Promise<RunSnapshot>;
  list: () => Promise<Run[]>;
  listSnapshots: () => Promise<RunSnapshot[]>;
  remove: (runId: string) => Promise<void>;
  verify: (runId: string, taskId: string) => Promise<void>;
  complete: (runId: string, taskId: string) => Promise<string[]>;
  recordFinding: (finding: Finding) => Promise<void>;
  addGap: (gap: CoverageGap) => Promise<void>;
  updateFindingStatus: (runId: string, findingId: string, status: string) => Promise<void>;
  startAttempt: (runId: string, taskId: string, agentAssignmentId: string | null, agentSessionId: string | null) => Promise<string>;
  finishAttempt: (runId: string, attemptId: string, outcome: string) => Promise<void>;
  recordSpend: (spend: RunSpend) => Promise<void>;
  relaunch: (runId: string) => Promise<Run>;
  listen: (handler: (event: RunEvent) => void) => Promise<() => void>;
  // The same commands for one profile's runs, whichever profile is active when they are sent: a
  // mission's turn keeps its own profile across a switch.
  forProfile: (profileId: string) => RunClient;
}

// `profileId` is read at each call: it is always the active profile's (`forProfile`: the one given).
export function createRunClient(invoke: RunInvoke, listen: RunListen, profileId: () => string | null): RunClient {
  const nothing = async (command: string, args: Record<string, unknown>) => {
    await invoke<unknown>(command, args);
  };
  return {
    create: (args) =>
      invoke('run_create', {
        profileId: profileId(),
        objective: args.objective,
        rootPath: args.rootPath ?? null,
        maxAttempts: args.maxAttempts ?? 2,
        budgetMicros: args.budgetMicros ?? null,
      }),
    addTask: (runId, title, brief, dependsOn = []) => invoke('run_add_task', { profileId: profileId(), runId, title, brief, dependsOn }),
    addAgent: (runId, agent) =>
      nothing('run_add_agent', {
        profileId: profileId(),
        runId,
        agentType: agent.agentType,
        modelId: agent.modelId ?? null,
        secondaryModelId: agent.secondaryModelId ?? null,
        permissionMode: agent.permissionMode ?? null,
        roleLabel: agent.roleLabel ?? null,
      }),
    provision: (runId, taskId, mode, sourcePath) =>
      nothing('run_provision_workspace', { profileId: profileId(), runId, taskId, mode, sourcePath, setupScript: null }),
    cancel: (runId) => invoke('run_cancel', { profileId: profileId(), runId }),
    getState: (runId) => invoke('run_get_state', { profileId: profileId(), runId }),
    list: () => invoke('run_list', { profileId: profileId() }),
    listSnapshots: () => invoke('run_list_snapshots', { profileId: profileId() }),
    remove: (runId) => nothing('run_delete', { profileId: profileId(), runId }),
    verify: (runId, taskId) => nothing('run_verify_task', { profileId: profileId(), runId, taskId }),
    complete: (runId, taskId) => invoke('run_complete_task', { profileId: profileId(), runId, taskId }),
    recordFinding: (finding) => nothing('run_record_finding', { profileId: profileId(), finding }),
    addGap: (gap) => nothing('run_add_coverage_gap', { profileId: profileId(), gap }),
    updateFindingStatus: (runId, findingId, status) =>
      nothing('run_update_finding_status', { profileId: profileId(), runId, findingId, status }),
    startAttempt: (runId, taskId, agentAssignmentId, agentSessionId) =>
      invoke('run_start_attempt', { profileId: profileId(), runId, taskId, agentAssignmentId, agentSessionId }),
    finishAttempt: (runId, attemptId, outcome) => nothing('run_finish_attempt', { profileId: profileId(), runId, attemptId, outcome }),
    recordSpend: (spend) => nothing('run_record_spend', { profileId: profileId(), spend }),
    relaunch: (runId) => invoke('run_relaunch', { profileId: profileId(), runId }),
    listen: (handler) => listen(kRunEventName, (event) => handler(event.payload as RunEvent)),
    forProfile: (fixed) => createRunClient(invoke, listen, () => fixed),
  };
}
