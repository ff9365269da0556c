// A deployment's session checkpoints (written each time its agent pauses for an approval or hits
// an iteration cap) and the resolution of a tool call that was cut off mid-flight. Every call
// names the organisation in "x-organization-id".
import { envelopeData, kCloudBase, type EmployeesClient } from './client';
import { errorText, prefixedError } from './errorText';
import { isObject } from './records';

export const kCheckpointPageSize = 25;

// Kept in the vendor's snake_case; the optional members only when the vendor sent them.
export interface Checkpoint {
  checkpoint_id: string;
  id?: string;
  organization_id?: string;
  deployment_id?: string;
  session_id?: string;
  sequence_number?: number;
  reason?: string;
  iteration_count?: number;
  tool_call_state?: unknown;
  conversation_state_ref?: unknown;
  conversation_state?: unknown;
  last_compaction_at?: string;
  created_at?: string;
  updated_at?: string;
}

export interface CheckpointPage {
  entries: Checkpoint[];
  next_cursor: string | null;
}

export interface InterruptedCall {
  id: string;
  tool: string | null;
  status: string;
}

export type Resolution = 'completed' | 'error' | 'cancelled';

const kOptional = [
  'id',
  'organization_id',
  'deployment_id',
  'session_id',
  'sequence_number',
  'reason',
  'iteration_count',
  'tool_call_state',
  'conversation_state_ref',
  'conversation_state',
  'last_compaction_at',
  'created_at',
  'updated_at',
] as const;

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== '';

export function mapCheckpoint(raw: unknown): Checkpoint {
  const record = isObject(raw) ? raw : {};
  const id = nonEmpty(record.checkpoint_id) ? record.checkpoint_id : nonEmpty(record.id) ? record.id : null;
  if (id === null) throw new Error('Session checkpoint response did not include an id');
  const checkpoint: Checkpoint = { checkpoint_id: id };
  for (const member of kOptional) {
    if (member in record && record[member] !== undefined) (checkpoint as unknown as Record<string, unknown>)[member] = record[member];
  }
  return checkpoint;
}

// Settled outcomes: anything else (or no status at all, which means it was dispatched) is open.
const kSettled = new Set(['completed', 'complete', 'resolved', 'error', 'errored', 'failed', 'cancelled', 'canceled']);

/** The calls of a tool-call state that never came back, sorted by id. */
export function interruptedCalls(state: unknown): InterruptedCall[] {
  if (!isObject(state)) return [];
  const found = new Map<string, InterruptedCall>();
  for (const call of Array.isArray(state.calls) ? state.calls : []) {
    if (!isObject(call) || !nonEmpty(call.id) || found.has(call.id)) continue;
    const status = typeof call.status === 'string' && call.status !== '' ? call.status : 'dispatched';
    if (kSettled.has(status.toLowerCase())) continue;
    found.set(call.id, { id: call.id, tool: nonEmpty(call.tool) ? call.tool : null, status });
  }
  for (const id of Array.isArray(state.pending) ? state.pending : []) {
    if (nonEmpty(id) && !found.has(id)) found.set(id, { id, tool: null, status: 'dispatched' });
  }
  return [...found.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** The checkpoint ids that may offer resolution: the first one listed of each session. */
export function newestOfEachSession(entries: readonly Checkpoint[]): Set<string> {
  const seen = new Set<string>();
  const newest = new Set<string>();
  for (const entry of entries) {
    const session = entry.session_id ?? '';
    if (seen.has(session)) continue;
    seen.add(session);
    newest.add(entry.checkpoint_id);
  }
  return newest;
}

const plural = (count: number, unit: string) => `${count} ${unit}${count === 1 ? '' : 's'} ago`;

/** How long ago a checkpoint was written, each unit rounded from the one below it. */
export function checkpointAge(iso: unknown, now: number = Date.now()): string {
  const at = typeof iso === 'string' ? Date.parse(iso) : NaN;
  if (!Number.isFinite(at)) return 'moments ago';
  const seconds = Math.max(0, Math.round((now - at) / 1000));
  if (seconds < 60) return seconds <= 1 ? 'just now' : `${seconds} seconds ago`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return plural(minutes, 'minute');
  const hours = Math.round(minutes / 60);
  if (hours < 24) return plural(hours, 'hour');
  const days = Math.round(hours / 24);
  if (days < 7) return plural(days, 'day');
  return new Date(at).toLocaleDateString();
}

export function createCheckpointCalls(client: EmployeesClient) {
  const headers = (organizationId: string) => ({ 'x-organization-id': organizationId });
  return {
    async list(deploymentId: string, organizationId: string, cursor?: string | null): Promise<CheckpointPage> {
      const result = await client.request({
        method: 'GET',
        base: kCloudBase,
        path: '/deployments/{id}/session-checkpoints',
        pathParams: { id: deploymentId },
        query: { limit: kCheckpointPageSize, ...(cursor !== undefined && cursor !== null && cursor !== '' ? { cursor } : {}) },
        headers: headers(organizationId),
      });
      if (result.error !== undefined) {
        if (result.response?.status === 404) throw new Error('Session checkpoints unavailable: deployment not found.');
        throw prefixedError('Failed to list session checkpoints', result.error, result.response);
      }
      const data = envelopeData(result.data);
      if (!isObject(data)) return { entries: [], next_cursor: null };
      const entries = Array.isArray(data.entries) ? data.entries.map(mapCheckpoint) : [];
      return { entries, next_cursor: nonEmpty(data.next_cursor) ? data.next_cursor : null };
    },

    async latest(deploymentId: string, organizationId: string, sessionId: string): Promise<Checkpoint | null> {
      const result = await client.request({
        method: 'GET',
        base: kCloudBase,
        path: '/deployments/{id}/sessions/{session_id}/checkpoints/latest',
        pathParams: { id: deploymentId, session_id: sessionId },
        headers: headers(organizationId),
        expectedStatus: 404,
      });
      if (result.response?.status === 404) return null;
      if (result.error !== undefined) throw prefixedError('Failed to load latest checkpoint', result.error, result.response);
      const data = envelopeData(result.data);
      return data === undefined || data === null ? null : mapCheckpoint(data);
    },

    async resolve(
      deploymentId: string,
      organizationId: string,
      sessionId: string,
      call: Pick<InterruptedCall, 'id' | 'tool'>,
      status: Resolution,
    ): Promise<Checkpoint> {
      const result = await client.request({
        method: 'POST',
        base: kCloudBase,
        path: '/deployments/{id}/sessions/{session_id}/tool-calls/{tool_call_id}/resolution',
        pathParams: { id: deploymentId, session_id: sessionId, tool_call_id: call.id },
        headers: headers(organizationId),
        body: call.tool !== null && call.tool !== '' ? { status, tool: call.tool } : { status },
      });
      if (result.error !== undefined) {
        throw new Error(`Failed to resolve interrupted tool call: ${errorText(result.error, result.response, '')}`);
      }
      const data = envelopeData(result.data);
      if (data === undefined || data === null) throw new Error('Tool call resolution response did not include a checkpoint');
      return mapCheckpoint(data);
    },
  };
}

export type CheckpointCalls = ReturnType<typeof createCheckpointCalls>;
