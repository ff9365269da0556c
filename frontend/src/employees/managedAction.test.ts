import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createEmployeeService } from './employeeService';
import { kRealClock } from './managedAction';
import { json, scriptedVendor } from './testVendor';

const kManaged = '/publishers/tavro-agent/deployments/dep-1/managed';
const kAction = /^\/publishers\/tavro-agent\/deployments\/dep-1\/managed\/actions\/key-1$/;
const deployment = { id: 'dep-1', skill_slug: 'bot', name: 'Bot', mode: 'always_on', status: 'running', created_at: '', updated_at: '' };
const reply = (state: string, deferral: string | null = null, extra: Record<string, unknown> = {}) =>
  json({ data: { deployment: { ...deployment, ...extra }, reconciliation: { request_id: 'key-1', state, reason: null, reason_detail: null, deferral } } });

function service(routes: Parameters<typeof scriptedVendor>[0]) {
  const vendor = scriptedVendor(routes);
  const api = createEmployeeService({ client: vendor.client, clock: kRealClock, newKey: () => 'key-1' });
  return { ...vendor, api };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('managed mutation', () => {
  it('sends again with the same key when the reply was a 502 and the action read answers 404', async () => {
    const { api, sent } = service([
      { method: 'PATCH', path: kManaged, answers: [json({ message: '<html>bad gateway</html>' }, 502), reply('applied', null, { name: 'Bot 2' })] },
      { method: 'GET', path: kAction, answers: [json({ message: 'unknown action' }, 404)] },
    ]);
    const employee = await api.update('dep-1', { name: 'Bot 2' });
    expect(employee.name).toBe('Bot 2');
    const patches = sent.filter((request) => request.method === 'PATCH');
    expect(patches).toHaveLength(2);
    expect(patches.map((request) => request.headers.get('Idempotency-Key'))).toEqual(['key-1', 'key-1']);
    expect(await patches[1]!.json()).toEqual({ name: 'Bot 2' });
    // The look-up says it expects a 404, so the shared fetch reports no failure for it.
    expect(sent.find((request) => request.method === 'GET')!.headers.get('x-tavro-expected-status')).toBe('404');
  });

  it('takes the action read as the reply when the mutation did arrive', async () => {
    const { api, sent } = service([
      { method: 'PATCH', path: kManaged, answers: [new TypeError('network down')] },
      { method: 'GET', path: kAction, answers: [reply('applied', null, { name: 'Arrived' })] },
    ]);
    expect((await api.update('dep-1', { name: 'Arrived' })).name).toBe('Arrived');
    expect(sent.filter((request) => request.method === 'PATCH')).toHaveLength(1);
  });

  it('keeps polling an action that waits for a runtime build, once a second', async () => {
    const { api, sent } = service([
      { method: 'PATCH', path: kManaged, answers: [reply('pending', 'awaiting_runtime_build')] },
      { method: 'GET', path: kAction, answers: [reply('pending', 'awaiting_runtime_build'), reply('applied')] },
    ]);
    const done = api.update('dep-1', { name: 'x' });
    await vi.advanceTimersByTimeAsync(999);
    expect(sent.filter((request) => request.method === 'GET')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1_001);
    await expect(done).resolves.toMatchObject({ id: 'dep-1' });
    expect(sent.filter((request) => request.method === 'GET')).toHaveLength(2);
  });

  it('stops at once on an action deferred until the runtime starts', async () => {
    const { api, sent } = service([{ method: 'PATCH', path: kManaged, answers: [reply('pending', 'awaiting_runtime_start')] }]);
    await expect(api.update('dep-1', { name: 'x' })).rejects.toThrow(
      'Failed to update Employee: action key-1 is deferred (waiting for the runtime to start). The revision is saved and applies once the runtime accepts it.',
    );
    expect(sent).toHaveLength(1);
  });

  it('gives up after 600 s of pending with the reload text', async () => {
    const { api } = service([
      { method: 'PATCH', path: `${kManaged}/files`, answers: [reply('pending')] },
      { method: 'GET', path: kAction, answers: [reply('pending')] },
    ]);
    const done = api.patchFiles('dep-1', { files: [] });
    const settled = expect(done).rejects.toThrow('Failed to update Employee files: action key-1 is still pending. Reload the Employee to continue tracking it.');
    await vi.advanceTimersByTimeAsync(600_000);
    await settled;
  });

  it('stops following a pending action at once when its caller aborts, with the reload text', async () => {
    const { api, sent } = service([
      { method: 'PATCH', path: kManaged, answers: [reply('pending')] },
      { method: 'GET', path: kAction, answers: [reply('pending')] },
    ]);
    const follow = new AbortController();
    const accepted = vi.fn();
    const done = api.update('dep-1', { name: 'x' }, { signal: follow.signal, onAccepted: accepted });
    const settled = expect(done).rejects.toThrow('Failed to update Employee: action key-1 is still pending. Reload the Employee to continue tracking it.');
    await vi.advanceTimersByTimeAsync(2_500);
    expect(accepted).toHaveBeenCalledTimes(1);
    const reads = sent.filter((request) => request.method === 'GET').length;
    expect(reads).toBe(2);
    follow.abort();
    await settled;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sent.filter((request) => request.method === 'GET')).toHaveLength(reads);
    expect(sent.filter((request) => request.method === 'PATCH')).toHaveLength(1);
  });

  it('does not call an applied change pending', async () => {
    const { api } = service([{ method: 'PATCH', path: kManaged, answers: [reply('applied')] }]);
    const accepted = vi.fn();
    await api.update('dep-1', { name: 'x' }, { onAccepted: accepted });
    expect(accepted).not.toHaveBeenCalled();
  });

  it.each([
    ['another request id', json({ data: { deployment, reconciliation: { request_id: 'other', state: 'applied' } } })],
    ['an unknown deferral', json({ data: { deployment, reconciliation: { request_id: 'key-1', state: 'pending', deferral: 'soon' } } })],
    ['no deployment', json({ data: { reconciliation: { request_id: 'key-1', state: 'applied' } } })],
  ])('refuses %s as an invalid managed action', async (_name, answer) => {
    const { api } = service([{ method: 'POST', path: `${kManaged}/rollback`, answers: [answer] }]);
    await expect(api.rollback('dep-1', 'rev-1')).rejects.toThrow('Failed to roll back Employee: Vorn returned an invalid managed action.');
  });

  it('reports a final state other than applied with its suffix', async () => {
    const { api } = service([
      {
        method: 'PATCH',
        path: kManaged,
        answers: [json({ data: { deployment, reconciliation: { request_id: 'key-1', state: 'failed', reason: 'image_pull_failed', reason_detail: null, deferral: null } } })],
      },
    ]);
    await expect(api.update('dep-1', {})).rejects.toThrow('Failed to update Employee: runtime action ended as failed (image pull failed).');
  });

  it('reports a rejected mutation with the error text and its fallback', async () => {
    const { api } = service([{ method: 'PATCH', path: kManaged, answers: [json({ detail: 'name is taken' }, 409)] }]);
    await expect(api.update('dep-1', {})).rejects.toThrow('Failed to update Employee: name is taken');
    const empty = service([{ method: 'PATCH', path: kManaged, answers: [json({ other: 1 })] }]);
    await expect(empty.api.update('dep-1', {})).rejects.toThrow('Failed to update Employee: The managed Employee mutation was rejected.');
  });
});
