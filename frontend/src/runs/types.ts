// The run records as the backend writes them (snake_case, every key present, null when absent).
export type RunStatus = 'running' | 'interrupted' | 'completed' | 'partial' | 'failed' | 'cancelled';

export interface Run {
  id: string;
  objective: string;
  root_path: string | null;
  max_attempts: number;
  budget_micros: number | null;
  budget_exhausted: boolean;
  status: RunStatus | string;
  cancel_requested: boolean;
  interrupted_at: number | null;
  created_at: number;
  updated_at: number;
  completed_at: number | null;
}

export interface Task {
  id: string;
  run_id: string;
  title: string;
  brief: string;
  state: string;
  blocked_reason: string | null;
  created_at: number;
  updated_at: number;
}

export interface TaskDependency {
  task_id: string;
  depends_on_task_id: string;
}

export interface AgentAssignment {
  id: string;
  run_id: string;
  agent_type: string;
  model_id: string | null;
  secondary_model_id: string | null;
  permission_mode: string | null;
  role_label: string | null;
  created_at: number;
}

export interface WorkspaceLease {
  id: string;
  run_id: string;
  task_id: string | null;
  mode: string;
  root_path: string | null;
  base_revision: string | null;
  state: string;
  created_at: number;
  released_at: number | null;
}

export interface Attempt {
  id: string;
  task_id: string;
  agent_assignment_id: string | null;
  agent_session_id: string | null;
  attempt_number: number;
  outcome: string | null;
  started_at: number;
  ended_at: number | null;
}

export interface RunSpend {
  id: string;
  run_id: string;
  task_id: string;
  attempt_id: string;
  amount_micros: number;
  usd_micros: number | null;
  asset_symbol: string;
  kind: string;
  source: string;
  payment_source: string | null;
  input_tokens: number | null;
  output_tokens: number | null;
  created_at: number;
}

export interface Evidence {
  kind: string;
  reference: string;
  excerpt: string | null;
}

export interface ProposedArtifact {
  kind: string;
  title: string;
  content: string | null;
}

export interface Finding {
  id: string;
  run_id: string;
  task_id: string | null;
  attempt_id: string | null;
  claim: string;
  confidence: string;
  evidence: Evidence[];
  proposed_artifact: ProposedArtifact | null;
  needs_approval: boolean;
  status: string;
  created_at: number;
  updated_at: number;
}

export interface CoverageGap {
  id: string;
  run_id: string;
  task_id: string | null;
  kind: string;
  subject: string;
  detail: string | null;
  created_at: number;
}

export interface RunSnapshot {
  profile_id: string;
  run: Run;
  tasks: Task[];
  dependencies: TaskDependency[];
  assignments: AgentAssignment[];
  leases: WorkspaceLease[];
  attempts: Attempt[];
  spend: RunSpend[];
  findings: Finding[];
  checks: unknown[];
  check_results: unknown[];
  coverage_gaps: CoverageGap[];
}

export interface RunEvent {
  id?: string;
  run_id: string;
  task_id: string | null;
  attempt_id?: string | null;
  agent_id?: string | null;
  sequence: number;
  event_type: string;
  payload: unknown;
  created_at: number;
}

export const kSettledStatuses: readonly string[] = ['completed', 'partial', 'failed', 'cancelled'];

export function isSettled(status: string | undefined | null): boolean {
  return status !== undefined && status !== null && kSettledStatuses.includes(status);
}

export function waitsForApproval(finding: Finding): boolean {
  return finding.needs_approval === true && finding.status === 'open';
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}
