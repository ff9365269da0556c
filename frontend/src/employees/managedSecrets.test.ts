import { describe, expect, it, vi } from 'vitest';
import { json, scriptedVendor } from './testVendor';
import { createManagedSecrets, requestToRestore, savedRequestKey } from './managedSecrets';

const employee = { id: 'dep-1', name: 'Scout', organizationId: 'org-1' };
const request = (id: string, status = 'pending', overrides: Record<string, unknown> = {}) => ({
  request_id: id,
  deployment_id: 'dep-1',
  destination_organization_id: 'org-1',
  status,
  ...overrides,
});

function world(options: { list?: () => Promise<Array<Record<string, unknown>>>; cancel?: (id: string) => Promise<Record<string, unknown>>; setup?: Response } = {}) {
  const stored = new Map<string, string>();
  const storage = { getItem: (key: string) => stored.get(key) ?? null, setItem: (key: string, value: string) => void stored.set(key, value), removeItem: (key: string) => void stored.delete(key) };
  const vendor = scriptedVendor([
    { method: 'POST', path: '/organizations/org-1/managed-agent-secrets/setups', answers: [options.setup ?? json({ data: { setup_id: 'req-new', launch_url: 'https://passwords.test/s', requirements: { requested_fields: [{}, {}] } } })] },
  ]);
  const getDelegation = vi.fn(async (id: string) => request(id));
  const secrets = createManagedSecrets({
    client: vendor.client,
    storage,
    getDelegation,
    listDelegations: options.list ?? (async () => []),
    cancelDelegation: options.cancel ?? (async (id: string) => request(id, 'cancelled')),
    redirectOrigin: 'tavro://app',
    readEmployee: async () => {
      throw new Error('not read here');
    },
    update: async () => ({}),
  });
  return { secrets, stored, vendor, getDelegation };
}

describe('the managed secrets request', () => {
  it.each([
    [null, 'saved', 'saved'],
    [null, null, null],
    [[], 'saved', null],
    [['a', 'saved'], 'saved', 'saved'],
    [['a', 'b'], 'gone', 'a'],
  ] as const)('restores from the list %j with the saved %s: %s', (pending, saved, restored) => {
    expect(requestToRestore(pending === null ? null : [...pending], saved)).toBe(restored);
  });

  it('replaces a saved request that is no longer pending by the first pending one', async () => {
    const { secrets, stored } = world({ list: async () => [request('done', 'applied'), request('req-2'), request('req-3')] });
    stored.set(savedRequestKey('org-1', 'dep-1'), 'done');
    const restored = await secrets.restore(employee);
    expect(restored.request?.request_id).toBe('req-2');
    expect(stored.get(savedRequestKey('org-1', 'dep-1'))).toBe('req-2');
  });

  it('still restores the saved request when the list fails, with the notice', async () => {
    const { secrets, stored } = world({
      list: async () => {
        throw new Error('locked');
      },
    });
    stored.set(savedRequestKey('org-1', 'dep-1'), 'req-9');
    const restored = await secrets.restore(employee);
    expect(restored.request?.request_id).toBe('req-9');
    expect(restored.notice).toBe('Pending approval requests could not be listed (locked). The request saved on this device is still shown when one exists.');
  });

  it('starts a setup, keeping only the request id on this device', async () => {
    const { secrets, stored, vendor } = world();
    expect((await secrets.start(employee, 'not-a-uuid')).text).toBe('Enter the credential proposal UUID returned by Tavro.');
    expect(vendor.sent).toHaveLength(0);
    const started = await secrets.start(employee, ' 11111111-1111-4111-8111-111111111111 ');
    expect(started).toMatchObject({ requestId: 'req-new', url: 'https://passwords.test/s' });
    expect(started.text).toBe('Opened Passwords with 2 Vorn-derived read-only requirements. Finish mapping there, then return here to refresh the approval.');
    expect(await vendor.sent[0]!.json()).toEqual({ deployment_id: 'dep-1', redirect_origin: 'tavro://app', reference_env_credential_proposal_id: '11111111-1111-4111-8111-111111111111' });
    expect([...stored.entries()]).toEqual([[savedRequestKey('org-1', 'dep-1'), 'req-new']]);
  });

  it('cancels only its own cancellable request and wants the reply to confirm it', async () => {
    const { secrets, stored } = world({ cancel: async (id) => request(id, 'pending') });
    stored.set(savedRequestKey('org-1', 'dep-1'), 'req-1');
    expect((await secrets.cancel(employee, { ...request('req-1'), deployment_id: 'dep-2' } as never, true)).text).toBe(
      'Could not cancel approval: The approval request does not belong to this Employee.',
    );
    expect((await secrets.cancel(employee, request('req-1', 'applied') as never, true)).text).toBe('Could not cancel approval: This approval request can no longer be cancelled.');
    expect((await secrets.cancel(employee, request('req-1') as never, true)).text).toBe(
      'Could not cancel approval: Passwords did not confirm cancellation. Refresh the approval status.',
    );
    expect(stored.get(savedRequestKey('org-1', 'dep-1'))).toBe('req-1');
    const confirmed = world();
    confirmed.stored.set(savedRequestKey('org-1', 'dep-1'), 'req-1');
    expect(await confirmed.secrets.cancel(employee, request('req-1') as never, false)).toEqual({
      cancelled: true,
      text: 'Approval cancelled. Start a new credential setup from the Employee editor. Credentials already bound to this Employee are unchanged.',
    });
    expect(confirmed.stored.size).toBe(0);
  });
});

describe('applying the saved request', () => {
  it('forgets the saved id once applied, and keeps it after a refused apply', async () => {
    const ref = 'tavro-secrets://11111111-2222-4333-8444-555555555555/66666666-7777-4888-9999-aaaaaaaaaaaa/key';
    let revision = 'rev-1';
    const stored = new Map<string, string>([[savedRequestKey('org-1', 'dep-1'), 'req-1']]);
    const vendor = scriptedVendor([
      { method: 'GET', path: '/organizations/org-1/managed-agent-secrets/setups/req-1', answers: [json({ data: { setup_id: 'req-1', deployment_id: 'dep-1', target: { kind: 'base_manifest' } } })] },
    ]);
    let status = 'partially_approved';
    const credentials: unknown[] = [];
    const secrets = createManagedSecrets({
      client: vendor.client,
      storage: { getItem: (key) => stored.get(key) ?? null, setItem: (key, value) => void stored.set(key, value), removeItem: (key) => void stored.delete(key) },
      getDelegation: async (id) =>
        request(id, status, { deployment_revision_id: 'rev-1', result_id: 'res-1', effective_mapping: [{ environment_name: 'KEY', vault_id: 'v', item_id: 'i', field: 'key', ref_uri: ref }] }),
      listDelegations: async () => [],
      cancelDelegation: async (id) => request(id, 'cancelled'),
      redirectOrigin: 'tavro://app',
      readEmployee: async () => ({ ...employee, activeRevisionId: revision, agentIdentityId: null, resultId: revision === 'rev-2' ? 'res-1' : null, credentials: [...credentials] }),
      update: async (_, body) => {
        credentials.push(...(body.credentials as unknown[]));
        revision = 'rev-2';
        return {};
      },
    });
    expect(await secrets.apply(employee, 'req-1')).toEqual({ applied: false, text: 'Could not apply approved credentials: The Passwords approval policy is not approved yet.' });
    expect(stored.get(savedRequestKey('org-1', 'dep-1'))).toBe('req-1');
    status = 'approved';
    expect(await secrets.apply(employee, 'req-1')).toEqual({ applied: true, text: 'Applied 1 approved credential mappings to Scout.' });
    expect(stored.size).toBe(0);
  });
});
