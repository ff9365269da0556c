// The managed mutation: a change to an employee's configuration that the runtime applies later.
// Each send carries a fresh "Idempotency-Key"; when the reply is lost (no reply, or a server
// error) the action read decides: a 404 means it never arrived and the same request goes again
// with the same key, so the server applies it at most once.
import { envelopeData, kAgentBase, type ApiRequest, type ApiResult, type EmployeesClient } from './client';
import { errorText } from './errorText';
import { actionSuffix, isDeferred, isObject, parseReconciliation, type ManagedReconciliation } from './records';

export const kActionPollMs = 1_000;
export const kActionWaitMs = 600_000;

export interface ActionClock {
  now: () => number;
  // Wakes early when `signal` aborts.
  sleep: (ms: number, signal?: AbortSignal) => Promise<void>;
}

export const kRealClock: ActionClock = {
  now: () => Date.now(),
  sleep: (ms, signal) =>
    new Promise((resolve) => {
      if (signal?.aborted === true) return resolve();
      const wake = () => {
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(() => {
        signal?.removeEventListener('abort', wake);
        resolve();
      }, ms);
      signal?.addEventListener('abort', wake, { once: true });
    }),
};

// A mutation's caller may stop following its action: `onAccepted` says the change was taken and only
// its action is left, and aborting `signal` then ends the wait with the "still pending" failure; the
// change itself stays sent.
export interface FollowOptions {
  signal?: AbortSignal;
  onAccepted?: () => void;
}

const kRejected = 'The managed Employee mutation was rejected.';
const kUnreadable = 'The managed action status could not be read.';
const kInvalid = 'Vorn returned an invalid managed action.';

function readAction(client: EmployeesClient, deploymentId: string, requestId: string, signal?: AbortSignal): Promise<ApiResult> {
  return client.request({
    ...(signal === undefined ? {} : { signal }),
    method: 'GET',
    base: kAgentBase,
    path: '/deployments/{id}/managed/actions/{request_id}',
    pathParams: { id: deploymentId, request_id: requestId },
    expectedStatus: 404,
  });
}

const lost = (result: ApiResult) => result.response === undefined || result.response.status >= 500;

interface Texts {
  invalid: string;
  deferred: (id: string, suffix: string) => string;
  pending: (id: string, suffix: string) => string;
  unreadable: (text: string) => string;
  ended: (state: string, suffix: string) => string;
}

// Steps 5 and 6: poll a pending action until it settles, is deferred or the wait runs out.
async function settle(
  client: EmployeesClient,
  clock: ActionClock,
  deploymentId: string,
  first: ManagedReconciliation,
  texts: Texts,
  signal?: AbortSignal,
): Promise<Record<string, unknown> | undefined> {
  const started = clock.now();
  let action = first;
  let deployment: Record<string, unknown> | undefined;
  const aborted = () => signal?.aborted === true;
  const stopped = () => aborted() || clock.now() - started >= kActionWaitMs;
  while (action.state === 'pending') {
    const suffix = actionSuffix(action);
    if (isDeferred(action)) throw new Error(texts.deferred(action.request_id, suffix));
    if (stopped()) throw new Error(texts.pending(action.request_id, suffix));
    await clock.sleep(kActionPollMs, signal);
    if (aborted()) throw new Error(texts.pending(action.request_id, suffix));
    const read = await readAction(client, deploymentId, action.request_id, signal);
    if (aborted()) throw new Error(texts.pending(action.request_id, suffix));
    if (read.error !== undefined || read.data === undefined) throw new Error(texts.unreadable(errorText(read.error, read.response, kUnreadable)));
    const data = envelopeData(read.data);
    const next = isObject(data) ? parseReconciliation(data.reconciliation, action.request_id) : null;
    if (next === null) throw new Error(texts.invalid);
    if (isObject(data) && isObject(data.deployment)) deployment = data.deployment;
    action = next;
  }
  if (action.state !== 'applied') throw new Error(texts.ended(action.state, actionSuffix(action)));
  return deployment;
}

// Sends `request` as a managed mutation and answers the final "deployment" item. `prefix` names
// the operation in every failure ("Failed to update Employee: ...").
export async function managedMutation(
  client: EmployeesClient,
  clock: ActionClock,
  newKey: () => string,
  deploymentId: string,
  request: ApiRequest,
  prefix: string,
  follow: FollowOptions = {},
): Promise<Record<string, unknown>> {
  const key = newKey();
  const send = () => client.request({ ...request, headers: { ...request.headers, 'Idempotency-Key': key } });
  let reply = await send();
  if (lost(reply)) {
    const status = await readAction(client, deploymentId, key);
    reply = status.response?.status === 404 ? await send() : status;
  }
  const data = reply.error === undefined ? envelopeData(reply.data) : undefined;
  // A success without "data" has no status worth naming: the fallback says what happened.
  if (reply.error !== undefined || data === undefined) {
    throw new Error(`${prefix}: ${errorText(reply.error, reply.error === undefined ? undefined : reply.response, kRejected)}`);
  }
  const invalid = `${prefix}: ${kInvalid}`;
  const action = isObject(data) ? parseReconciliation(data.reconciliation, key) : null;
  if (!isObject(data) || !isObject(data.deployment) || action === null) throw new Error(invalid);
  if (action.state === 'pending') follow.onAccepted?.();
  const settled = await settle(client, clock, deploymentId, action, {
    invalid,
    deferred: (id, suffix) => `${prefix}: action ${id} is deferred${suffix}. The revision is saved and applies once the runtime accepts it.`,
    pending: (id, suffix) => `${prefix}: action ${id} is still pending${suffix}. Reload the Employee to continue tracking it.`,
    unreadable: (text) => `${prefix}: ${text}`,
    ended: (state, suffix) => `${prefix}: runtime action ended as ${state}${suffix}.`,
  }, follow.signal);
  return settled ?? data.deployment;
}

// After a proposal is created, refreshed or applied: wait for its "runtime_action", when it has one.
export async function waitForRuntimeAction(client: EmployeesClient, clock: ActionClock, deploymentId: string, runtimeAction: unknown): Promise<void> {
  if (!isObject(runtimeAction)) return;
  const action = parseReconciliation(runtimeAction);
  if (action === null) throw new Error(kInvalid);
  await settle(client, clock, deploymentId, action, {
    invalid: kInvalid,
    deferred: (id, suffix) => `Action ${id} is deferred${suffix}. The revision is saved and applies once the runtime accepts it.`,
    pending: (id, suffix) => `Action ${id} is still pending${suffix}. Reload the Employee to continue tracking it.`,
    unreadable: (text) => text,
    ended: (state, suffix) => `Runtime action ended as ${state}${suffix}.`,
  });
}
