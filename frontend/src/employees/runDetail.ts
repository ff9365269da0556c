/**
 * The rules of one run's detail: the figures' texts, the pending approvals and the decisions made on
 * them, the resume and how an uncertain resume blocks a second blind one, the artifacts, and the
 * 30-day task report over the run list.
 */
import { isObject } from './records';

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const textOrNull = (value: unknown) => (typeof value === 'string' ? value : null);

export const kFinalStatuses = new Set(['completed', 'failed', 'cancelled', 'canceled', 'timeout', 'blocked', 'error']);
export const isFinal = (status: string) => kFinalStatuses.has(status);

const kStatusLabels: Record<string, string> = {
  completed: 'Completed',
  running: 'Running',
  queued: 'Queued',
  awaiting_approval: 'Awaiting approval',
  failed: 'Failed',
  cancelled: 'Cancelled',
  canceled: 'Cancelled',
  timeout: 'Timed out',
  blocked: 'Blocked',
  error: 'Error',
};
export const statusLabel = (status: string) => kStatusLabels[status] ?? status;

export function durationText(ms: number): string {
  if (ms < 1_000) return `${Math.round(ms)}ms`;
  if (ms < 60_000) return ms < 10_000 ? `${(ms / 1_000).toFixed(1)}s` : `${Math.round(ms / 1_000)}s`;
  const total = Math.round(ms / 1_000);
  return `${Math.floor(total / 60)}m ${total % 60}s`;
}

export interface PendingApproval {
  id: string;
  tool: string;
  reason: string | null;
  args: unknown;
  functionCallId: string | null;
}

export interface PendingApprovals {
  runId: string;
  status: string;
  checkpointId: string | null;
  approvals: PendingApproval[];
}

export function mapPendingApprovals(data: unknown): PendingApprovals {
  const body = isObject(data) ? data : {};
  const rows = Array.isArray(body.pending_approvals) ? body.pending_approvals : [];
  return {
    runId: text(body.run_id),
    status: text(body.status),
    checkpointId: textOrNull(body.checkpoint_id),
    approvals: rows.filter(isObject).map((row) => ({
      id: text(row.id),
      tool: text(row.tool),
      reason: textOrNull(row.reason),
      args: row.args ?? null,
      functionCallId: textOrNull(row.function_call_id),
    })),
  };
}

export type Decision = 'approve' | 'reject';

/** Decisions hold only under the checkpoint they were made for. */
export const checkpointKey = (deploymentId: string, runId: string, checkpointId: string | null) => `${deploymentId}\0${runId}\0${checkpointId ?? ''}`;

export interface Decisions {
  key: string;
  byId: Record<string, Decision>;
}

export const decisionsUnder = (decisions: Decisions, key: string): Record<string, Decision> => (decisions.key === key ? decisions.byId : {});

export function decide(decisions: Decisions, key: string, ids: string[], decision: Decision): Decisions {
  const byId = { ...decisionsUnder(decisions, key) };
  for (const id of ids) byId[id] = decision;
  return { key, byId };
}

export interface ResumeRequest {
  checkpointId: string;
  decisions: { id: string; decision: Decision }[];
}

export type ResumeCheck =
  | { ok: true; approvalIds: string[]; request: ResumeRequest }
  | { ok: false; code: 'missing_checkpoint' | 'no_pending_approvals' | 'duplicate_approval' | 'incomplete_decisions'; message: string; missing?: string[] };

export function checkResume(pending: PendingApprovals, decided: Record<string, Decision>): ResumeCheck {
  const checkpointId = pending.checkpointId?.trim() ?? '';
  if (checkpointId === '') return { ok: false, code: 'missing_checkpoint', message: 'The approval checkpoint is missing. Refresh and try again.' };
  if (pending.approvals.length === 0) return { ok: false, code: 'no_pending_approvals', message: 'The run has no pending approvals.' };
  const ids = pending.approvals.map((approval) => approval.id);
  if (new Set(ids).size !== ids.length) return { ok: false, code: 'duplicate_approval', message: 'The pending approval response contains duplicate IDs.' };
  const missing = ids.filter((id) => decided[id] === undefined);
  if (missing.length > 0) return { ok: false, code: 'incomplete_decisions', message: 'Decide on every pending approval before resuming.', missing };
  return { ok: true, approvalIds: ids, request: { checkpointId: pending.checkpointId as string, decisions: ids.map((id) => ({ id, decision: decided[id] as Decision })) } };
}

export const resumeBody = (request: ResumeRequest) => ({ resume_checkpoint_id: request.checkpointId, approval_decisions: request.decisions });

export interface ResumeResult {
  runId: string;
  status: string;
  statusMessage: string | null;
  runtimeHttpStatus: number | null;
  runtimeReconciled: boolean | null;
}

export function mapResumeResult(data: unknown): ResumeResult {
  const body = isObject(data) ? data : {};
  const metadata = isObject(body.metadata) ? body.metadata : {};
  return {
    runId: text(body.id),
    status: text(body.status),
    statusMessage: textOrNull(body.status_message),
    runtimeHttpStatus: typeof metadata.orchestrator_resume_http_status === 'number' ? metadata.orchestrator_resume_http_status : null,
    runtimeReconciled: typeof metadata.orchestrator_resume_reconciled === 'boolean' ? metadata.orchestrator_resume_reconciled : null,
  };
}

export interface BlockedOutcome {
  kind: 'outcome_unknown' | 'unchanged_pending';
  runId: string;
  checkpointId: string;
  approvalIds: string[];
  message: string;
}

export function unknownOutcome(runId: string, checkpointId: string, approvalIds: string[], reason: string): BlockedOutcome {
  return {
    kind: 'outcome_unknown',
    runId,
    checkpointId,
    approvalIds,
    message: `The approval result is unknown because ${reason}. Run ${runId}. Refresh before trying again.`,
  };
}

/** A resume that left the run awaiting approval: blocked, or null when the run moved on. */
export function judgeResume(
  runId: string,
  submitted: { checkpointId: string; approvalIds: string[] },
  result: ResumeResult,
  reread: PendingApprovals | null,
): BlockedOutcome | null {
  const unknown = (reason: string) => unknownOutcome(runId, submitted.checkpointId, submitted.approvalIds, reason);
  if (result.runId !== runId) return unknown('the server returned a different run');
  if (reread === null) return unknown('authoritative pending state is unavailable');
  if (reread.runId !== runId) return unknown('the refreshed pending state belongs to a different run');
  if (reread.checkpointId !== submitted.checkpointId) return null;
  const still = submitted.approvalIds.filter((id) => reread.approvals.some((approval) => approval.id === id));
  if (still.length === 0) return null;
  const details = [`run status ${result.status}`];
  if (result.runtimeHttpStatus !== null) details.push(`runtime HTTP ${result.runtimeHttpStatus}`);
  if (result.runtimeReconciled === false) details.push('runtime reconciliation failed');
  if (result.statusMessage !== null && result.statusMessage !== '') details.push(result.statusMessage);
  return {
    kind: 'unchanged_pending',
    runId,
    checkpointId: submitted.checkpointId,
    approvalIds: still,
    message: `The same approval is still pending (${details.join('; ')}). Run ${runId}. Refresh after the runtime recovers.`,
  };
}

/** Whether a blocked outcome still holds over the approvals loaded now. */
export function blockApplies(outcome: BlockedOutcome | null, loaded: PendingApprovals | null): boolean {
  if (outcome === null) return false;
  if (loaded === null) return true;
  return (
    loaded.runId === outcome.runId &&
    loaded.checkpointId === outcome.checkpointId &&
    loaded.approvals.some((approval) => outcome.approvalIds.includes(approval.id))
  );
}

export interface Artifact {
  id: string;
  artifactType: string;
  title: string | null;
  url: string | null;
  fileId: string | null;
  createdAt: string;
}

export type ArtifactList = { kind: 'private' } | { kind: 'error'; message: string } | { kind: 'listed'; artifacts: Artifact[] };

function webUrl(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  try {
    const url = new URL(value);
    return url.protocol === 'http:' || url.protocol === 'https:' ? value : null;
  } catch {
    return null;
  }
}

export function mapArtifact(row: Record<string, unknown>): Artifact {
  const type = text(row.artifact_type ?? row.type);
  const payload = isObject(row.payload) ? row.payload : {};
  return {
    id: text(row.id),
    artifactType: type,
    title: textOrNull(row.title),
    url: webUrl(row.url),
    fileId: type === 'file' && typeof payload.file_id === 'string' ? payload.file_id : null,
    createdAt: text(row.created_at),
  };
}

export interface TaskRun {
  id: string;
  status: string;
  startedAt: string;
  statusMessage: string | null;
  stopReason: string | null;
}

const kFailedStatuses = new Set(['failed', 'cancelled', 'canceled', 'timeout', 'blocked', 'error']);
export const isFailedRun = (status: string) => kFailedStatuses.has(status);

/** Failed runs by their message (else stop reason, else "Unknown error"), the largest group first. */
export function failureGroups<T extends TaskRun>(runs: T[]): { message: string; runs: T[] }[] {
  const groups = new Map<string, T[]>();
  for (const run of runs.filter((candidate) => isFailedRun(candidate.status))) {
    const message = (run.statusMessage?.trim() || run.stopReason?.trim() || 'Unknown error').trim();
    groups.set(message, [...(groups.get(message) ?? []), run]);
  }
  return [...groups.entries()].map(([message, grouped]) => ({ message, runs: grouped })).sort((a, b) => b.runs.length - a.runs.length);
}

export function timeAgo(startedAt: string, now: number): string {
  const seconds = Math.max(0, (now - Date.parse(startedAt)) / 1_000);
  if (seconds < 60) return `${Math.round(seconds)}s ago`;
  if (seconds < 3_600) return `${Math.round(seconds / 60)}m ago`;
  if (seconds < 86_400) return `${Math.round(seconds / 3_600)}h ago`;
  return `${Math.round(seconds / 86_400)}d ago`;
}

const collapse = (value: unknown): string =>
  typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : isObject(value) ? JSON.stringify(value) : value === undefined || value === null ? '' : String(value);
const cut = (value: string, limit: number) => (value.length > limit ? `${value.slice(0, limit)}...` : value);
const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null);

/** "{tool}: {reason} ({details})", the details joined by " - ". */
export function toolAuditLine(event: Record<string, unknown>): string {
  const tool = collapse(event.tool) || 'tool';
  const reason = collapse(event.reason);
  const details = [collapse(event.tool_ref_kind)];
  if (collapse(event.action) !== '') details.push(`action ${collapse(event.action)}`);
  if (collapse(event.lease_ref) !== '') details.push(`lease ${collapse(event.lease_ref)}`);
  details.push(collapse(event.status));
  if (count(event.input_bytes) !== null) details.push(`in ${count(event.input_bytes)}B`);
  if (count(event.output_bytes) !== null) details.push(`out ${count(event.output_bytes)}B`);
  if (count(event.latency_ms) !== null) details.push(`${count(event.latency_ms)}ms`);
  const shown = details.filter((detail) => detail !== '');
  const head = reason === '' ? tool : `${tool}: ${reason}`;
  return shown.length === 0 ? head : `${head} (${shown.join(' - ')})`;
}

export interface EventLine {
  tag: string | null;
  text: string;
}

/** The run's output events as the dialog lists them; events of other kinds are left out. */
export function eventLines(events: unknown): EventLine[] {
  const lines: EventLine[] = [];
  for (const event of Array.isArray(events) ? events : []) {
    if (!isObject(event)) continue;
    switch (event.type) {
      case 'text':
      case 'thinking':
        if (typeof event.text === 'string') lines.push({ tag: null, text: cut(event.text, 200) });
        break;
      case 'tool_call':
        lines.push({ tag: 'tool_call', text: `${text(event.name) || 'tool'}(${cut(text(event.arguments), 80)})` });
        break;
      case 'tool_result':
        lines.push({ tag: event.is_error === true ? 'tool_error' : 'tool_result', text: cut(collapse(event.content), 200) });
        break;
      case 'tool_audit':
        lines.push({ tag: 'tool_audit', text: toolAuditLine(event) });
        break;
      case 'workflow':
        lines.push({ tag: 'workflow', text: text(event.state) });
        break;
      case 'error':
        lines.push({ tag: 'error', text: text(event.message) });
        break;
      default:
        break;
    }
  }
  return lines;
}

/** Who served a run, from its metadata's model usage: "Fallback model", "Codex credential {n}". */
export function servedByText(metadata: unknown): string | null {
  const usage = isObject(metadata) && Array.isArray(metadata.model_usage) ? metadata.model_usage : [];
  const texts: string[] = [];
  for (const entry of usage) {
    const served = isObject(entry) && isObject(entry.served_by) ? entry.served_by : null;
    if (served === null) continue;
    let line: string | null = null;
    if (served.kind === 'fallback_model') line = 'Fallback model';
    else if (served.kind === 'codex_credential' && Number.isInteger(served.index) && (served.index as number) >= 0) line = `Codex credential ${(served.index as number) + 1}`;
    if (line !== null && !texts.includes(line)) texts.push(line);
  }
  return texts.length === 0 ? null : texts.join(', ');
}
