// The runtime's vendor calls for one profile, on the cloud publisher. Every request names the
// profile, so the shared vendor fetch sends it with that profile's token.
import type { FetchFunction } from '../api/apiFetch';
import { kScopedProfileHeader } from '../api/apiFetch';
import { connectSse, type SseEvent } from '../api/sse';
import { envelopeData, kCloudBase, type ApiRequest, type EmployeesClient } from './client';
import { errorText } from './errorText';
import type { Invocation, QueuedTask, RunAdapter, RunRecord } from './runRuntime';

const kSessionFallback = 'the cloud session endpoint returned an error with no message';
const kClosedStatuses = new Set(['closed', 'expired', 'failed', 'cancelled', 'canceled']);
const kTerminalEvents = new Set(['end', 'timeout', 'error']);

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);

export interface CloudAdapterDeps {
  client: EmployeesClient;
  fetch: FetchFunction;
  apiBase: string;
  profileId: string | null;
  now?: () => number;
}

export function createCloudAdapter(deps: CloudAdapterDeps): RunAdapter {
  const now = deps.now ?? (() => Date.now());
  const headers = deps.profileId === null || deps.profileId === '' ? {} : { [kScopedProfileHeader]: deps.profileId };
  const call = (request: Omit<ApiRequest, 'base' | 'headers'> & { headers?: Record<string, string> }) =>
    deps.client.request({ ...request, base: kCloudBase, headers: { ...headers, ...request.headers } });
  const fail = (result: { error: unknown; response: Response | undefined }, fallback: string) => new Error(errorText(result.error, result.response, fallback));

  async function readSession(deploymentId: string, sessionId: string, query: Json, signal: AbortSignal, expect404: boolean) {
    return call({
      method: 'GET',
      path: '/deployments/{id}/sessions/{session_id}',
      pathParams: { id: deploymentId, session_id: sessionId },
      query: query as never,
      signal,
      ...(expect404 ? { expectedStatus: 404 } : {}),
    });
  }

  async function* streamRun(deploymentId: string, runId: string, signal: AbortSignal, reconnects: number): AsyncGenerator<SseEvent, void> {
    const url = `${deps.apiBase.replace(/\/+$/, '')}${kCloudBase}/deployments/${encodeURIComponent(deploymentId)}/runs/${encodeURIComponent(runId)}/stream`;
    let lastEventId: string | null = null;
    for (let connection = 0; ; connection += 1) {
      let terminal = false;
      const events = connectSse({
        open: (resumeFrom, connectionSignal) =>
          deps.fetch(url, {
            method: 'GET',
            headers: { ...headers, Accept: 'text/event-stream', ...((resumeFrom ?? lastEventId) === null ? {} : { 'Last-Event-ID': (resumeFrom ?? lastEventId)! }) },
            signal: connectionSignal,
          }),
        maxAttempts: reconnects,
        signal,
      });
      for await (const event of events) {
        if (event.id !== null) lastEventId = event.id;
        if (kTerminalEvents.has(event.event)) terminal = true;
        yield event;
      }
      // A stream that closed without a terminal event is opened again, within the budget.
      if (terminal || connection >= reconnects) return;
    }
  }

  return {
    async resolveSessionId(deploymentId, conversationId, signal) {
      const result = await readSession(deploymentId, conversationId, { message_limit: 1, message_offset: 0 }, signal, true);
      if (result.response?.status === 404) return null;
      if (result.error !== undefined) throw fail(result, kSessionFallback);
      const session = envelopeData(result.data);
      if (!isRecord(session)) return null;
      const status = typeof session.status === 'string' ? session.status.toLowerCase() : '';
      const idleUntil = typeof session.idle_expires_at === 'string' ? Date.parse(session.idle_expires_at) : NaN;
      if (session.closed_at !== undefined && session.closed_at !== null) return null;
      if (kClosedStatuses.has(status) || (Number.isFinite(idleUntil) && idleUntil <= now())) return null;
      return typeof session.interactive_session_id === 'string' ? session.interactive_session_id : null;
    },
    async createSession(deploymentId, conversationId, signal) {
      const result = await call({
        method: 'POST',
        path: '/deployments/{id}/sessions',
        pathParams: { id: deploymentId },
        body: conversationId === undefined ? {} : { conversation_id: conversationId },
        signal,
      });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isRecord(data)) throw fail(result, kSessionFallback);
      return data as { session_id: string };
    },
    async postSessionMessage(deploymentId, sessionId, message, signal) {
      const result = await call({
        method: 'POST',
        path: '/deployments/{id}/sessions/{session_id}/messages',
        pathParams: { id: deploymentId, session_id: sessionId },
        body: {
          content: message.content,
          client_message_id: message.clientMessageId,
          idempotency_key: message.idempotencyKey,
          metadata: message.metadata,
          ...(message.fileIds.length > 0 ? { file_ids: message.fileIds } : {}),
        },
        signal,
      });
      if (result.error !== undefined) throw fail(result, 'the cloud session message endpoint returned an error with no message');
      const data = envelopeData(result.data);
      return (isRecord(data) ? data : {}) as { run?: Invocation | null; task?: QueuedTask | null };
    },
    async createRun(deploymentId, body, signal) {
      const result = await call({ method: 'POST', path: '/deployments/{id}/runs', pathParams: { id: deploymentId }, body, signal });
      if (result.error !== undefined) throw fail(result, 'the cloud trigger returned an error with no message');
      const data = envelopeData(result.data);
      if (!isRecord(data)) throw new Error('the cloud trigger responded with no run payload');
      return { ...data, run_id: typeof data.run_id === 'string' ? data.run_id : null } as Invocation;
    },
    async getRun(deploymentId, runId, signal) {
      const result = await call({ method: 'GET', path: '/deployments/{id}/runs/{run_id}', pathParams: { id: deploymentId, run_id: runId }, signal });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isRecord(data)) throw new Error(`Failed to read run ${runId}: ${errorText(result.error, result.response, 'missing run data')}`);
      return data as unknown as RunRecord;
    },
    streamRun,
    cancelRun: (deploymentId, runId) => call({ method: 'POST', path: '/deployments/{id}/runs/{run_id}/cancel', pathParams: { id: deploymentId, run_id: runId } }),
    async getTaskProgress(deploymentId, sessionId, taskId, signal) {
      const result = await readSession(deploymentId, sessionId, { message_limit: 200, message_order: 'desc' }, signal, false);
      if (result.error !== undefined) throw fail(result, kSessionFallback);
      const session = envelopeData(result.data);
      const messages = isRecord(session) && Array.isArray(session.messages) ? session.messages.filter(isRecord) : [];
      const carrying = messages.find((message) => isRecord(message.task) && message.task.task_id === taskId);
      if (carrying !== undefined) {
        const run = isRecord(carrying.run) ? carrying.run : null;
        return { task: carrying.task as QueuedTask, runId: run !== null && typeof run.id === 'string' ? run.id : null };
      }
      const conversationId = isRecord(session) && typeof session.conversation_id === 'string' ? session.conversation_id : null;
      if (conversationId === null) return { task: null, runId: null };
      const tasks = await call({
        method: 'GET',
        path: '/deployments/{id}/conversations/{conversation_id}/tasks',
        pathParams: { id: deploymentId, conversation_id: conversationId },
        signal,
      });
      if (tasks.error !== undefined) throw fail(tasks, kSessionFallback);
      const listed = envelopeData(tasks.data);
      const entries = Array.isArray(listed) ? listed : isRecord(listed) && Array.isArray(listed.tasks) ? listed.tasks : [];
      const found = entries.find((entry: unknown) => isRecord(entry) && entry.task_id === taskId) as QueuedTask | undefined;
      return { task: found ?? null, runId: null };
    },
  };
}
