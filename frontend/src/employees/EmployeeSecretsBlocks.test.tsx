// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { createEmployeesArea } from './area';
import { ManagedSecretsBlock, PublisherCredentialsBlock } from './EmployeeSecretsBlocks';
import { savedRequestKey } from './managedSecrets';
import { json, kTestApiBase, scriptedVendor, type Answer, type Route } from './testVendor';

const kVault = '11111111-1111-4111-8111-111111111111';
const kItem = '22222222-2222-4222-8222-222222222222';
const kRef = `tavro-secrets://${kVault}/${kItem}/api_key`;
const item = { id: 'dep-1', skill_slug: 'scout', name: 'Scout', mode: 'job', status: 'running', created_at: '', updated_at: '', organization_id: 'org-1', active_revision_id: 'rev-1' };
const refs = [{ kind: 'publisher', publisher_slug: 'acme-data', operation_id: 'get_quote' }];

const listed = (revision = 'rev-1') => json({ data: [{ ...item, active_revision_id: revision }, { ...item, id: 'hired', run_kinds: [] }] });

function world(routes: Route[], commands: Record<string, (args: Record<string, unknown>) => unknown> = {}, lists: Answer[] = [listed()]) {
  const vendor = scriptedVendor([{ method: 'GET', path: '/publishers/tavro-agent/deployments', answers: lists }, ...routes]);
  const stored = new Map<string, string>();
  const invoked: Array<[string, unknown]> = [];
  const opened: string[] = [];
  const area = createEmployeesArea({
    fetch: vendor.fetch,
    apiBase: kTestApiBase,
    invoke: (async (command: string, args: Record<string, unknown>) => {
      invoked.push([command, args]);
      const handler = commands[command];
      if (handler === undefined) throw new Error(`no ${command}`);
      return handler(args);
    }) as never,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    storage: { getItem: (key) => stored.get(key) ?? null, setItem: (key, value) => void stored.set(key, value), removeItem: (key) => void stored.delete(key) },
    notify: async () => {},
    isAuthenticated: () => true,
    onAuthChange: () => () => {},
    setInterval: () => () => {},
    openUrl: (url) => void opened.push(url),
  });
  return { vendor, area, stored, invoked, opened };
}

const block = (testId: string) => document.querySelector(`[data-testid="${testId}"]`)!;
const button = (root: Element, text: string) => [...root.querySelectorAll('button')].find((candidate) => candidate.textContent === text) as HTMLButtonElement | undefined;
const choose = async (select: HTMLSelectElement, value: string) => {
  await act(async () => {
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
};

describe('ManagedSecretsBlock', () => {
  it('lists only managed employees, restores the pending request and cancels it after confirming', async () => {
    const request = { request_id: 'req-1', deployment_id: 'dep-1', destination_organization_id: 'org-1', status: 'pending', progress: { mapped_fields: 0, requested_fields: 1 } };
    const { area, stored, invoked } = world(
      [
        {
          method: 'GET',
          path: '/publishers/tavro-agent/deployments/dep-1/managed',
          answers: [json({ data: { managed_agent_secret_requirements: { requested_fields: [{ environment_name: 'ACME_KEY', source: 'publisher_passthrough', description: 'Acme' }] } } })],
        },
      ],
      {
        list_passwords_agent_delegations: () => [request],
        get_passwords_agent_delegation: () => request,
        cancel_passwords_agent_delegation: () => ({ ...request, status: 'cancelled' }),
      },
    );
    const { unmount } = await render(<ManagedSecretsBlock area={area} vaultsUnlocked={false} />);
    await settle();
    const select = block('passwords-employee-secrets').querySelector('select')!;
    expect([...select.options].map((option) => option.value)).toEqual(['', 'dep-1']);
    await choose(select, 'dep-1');
    const text = block('passwords-employee-secrets').textContent!;
    expect(text).toContain('Active revision: rev-1');
    expect(text).toContain('ACME_KEY · publisher passthrough Acme');
    expect(text).toContain('Approval status and cancellation work while this vault is locked.');
    expect(block('employee-secrets-request').textContent).toContain('pending · req-1');
    expect(stored.get(savedRequestKey('org-1', 'dep-1'))).toBe('req-1');
    await act(async () => button(block('employee-secrets-request'), 'Cancel approval')!.click());
    const dialog = document.querySelector('[role="alertdialog"], [role="dialog"]')!;
    expect(dialog.textContent).toContain('Cancel this approval for Scout?');
    await act(async () => button(dialog, 'Cancel approval')!.click());
    await settle();
    expect(invoked.filter(([command]) => command === 'cancel_passwords_agent_delegation')).toEqual([['cancel_passwords_agent_delegation', { request: { requestId: 'req-1' } }]]);
    expect(block('passwords-employee-secrets').textContent).toContain(
      'Approval cancelled. You can start a new Passwords setup. Credentials already bound to this Employee are unchanged.',
    );
    expect(stored.size).toBe(0);
    await unmount();
  });

  it('applies an approved mapping to the base manifest and shows it applied', async () => {
    let status = 'approved';
    let revision = 'rev-1';
    const request = () => ({
      request_id: 'req-1',
      deployment_id: 'dep-1',
      destination_organization_id: 'org-1',
      deployment_revision_id: 'rev-1',
      status,
      result_id: 'res-1',
      effective_mapping: [{ environment_name: 'ACME_KEY', vault_id: kVault, item_id: kItem, field: 'api_key', ref_uri: kRef }],
    });
    const managed = (revision: string, bound: boolean) =>
      json({
        data: {
          organization_id: 'org-1',
          active_revision_id: revision,
          ...(bound ? { secret_resolution_result_id: 'res-1', credentials: [{ name: 'ACME_KEY', binding: 'reference_env', kind: 'api_key', ref_uri: kRef }] } : {}),
          managed_agent_secret_requirements: { requested_fields: [{ environment_name: 'ACME_KEY', source: 'publisher_passthrough' }] },
        },
      });
    const { area, vendor, stored } = world(
      [
        { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [() => managed(revision, revision === 'rev-2')] },
        { method: 'GET', path: '/organizations/org-1/managed-agent-secrets/setups/req-1', answers: [json({ data: { setup_id: 'req-1', deployment_id: 'dep-1', target: { kind: 'base_manifest' } } })] },
        {
          method: 'PATCH',
          path: '/publishers/tavro-agent/deployments/dep-1/managed',
          answers: [
            (sent) => {
              status = 'applied';
              revision = 'rev-2';
              return json({ data: { deployment: { ...item, active_revision_id: 'rev-2' }, reconciliation: { request_id: sent.headers.get('Idempotency-Key'), state: 'applied' } } });
            },
          ],
        },
      ],
      { list_passwords_agent_delegations: () => [request()], get_passwords_agent_delegation: () => request() },
      [() => listed(revision)],
    );
    const { unmount } = await render(<ManagedSecretsBlock area={area} vaultsUnlocked />);
    await settle();
    await choose(block('passwords-employee-secrets').querySelector('select')!, 'dep-1');
    await act(async () => button(block('employee-secrets-request'), 'Apply approved mapping')!.click());
    await settle();
    expect(block('passwords-employee-secrets').textContent).toContain('Applied 1 approved credential mappings to Scout.');
    const patch = vendor.sent.find((sent) => sent.method === 'PATCH')!;
    expect(await patch.json()).toMatchObject({
      credentials: [{ name: 'ACME_KEY', binding: 'reference_env', kind: 'api_key', ref_uri: kRef }],
      secret_resolution_result_id: 'res-1',
      expected_active_revision_id: 'rev-1',
    });
    expect(stored.size).toBe(0);
    expect(block('employee-secrets-request').textContent).toContain('Applied to this Employee revision');
    expect(button(block('employee-secrets-request'), 'Apply approved mapping')).toBeUndefined();
    await unmount();
  });
});

describe('PublisherCredentialsBlock', () => {
  it('binds a header of a granted publisher through preview, proposal, Passwords and a verified apply', async () => {
    const bound = { name: 'ACME_DATA_CREDENTIAL', publisher_slug: 'acme-data', kind: 'api_key', binding: 'header', binding_target: 'X-Api-Key', ref_uri: kRef };
    const proposal = {
      id: 'pc-1',
      state: 'awaiting_review',
      changes: [{ operation: 'add', name: 'ACME_DATA_CREDENTIAL', publisher_slug: 'acme-data', kind: 'api_key', binding: 'header', binding_target: 'X-Api-Key' }],
      expected_active_revision_id: 'rev-1',
      approval_request_id: 'req-1',
      requires_secret_resolution_result: true,
      requested_environment_names: ['ACME_DATA_CREDENTIAL'],
    };
    const base = '/publishers/tavro-cloud/deployments/dep-1/credentials/proposals';
    const { area, vendor, opened } = world(
      [
        {
          method: 'GET',
          path: '/publishers/tavro-agent/deployments/dep-1/managed',
          answers: [
            json({ data: { tool_refs: refs, credentials: [] } }),
            json({ data: { tool_refs: refs, credentials: [bound], secret_resolution_result_id: 'res-1' } }),
          ],
        },
        { method: 'GET', path: base, answers: [json({ message: 'none' }, 404), json({ data: proposal })] },
        { method: 'POST', path: `${base}/preview`, answers: [json({ data: { changes: proposal.changes, expected_active_revision_id: 'rev-1' } })] },
        { method: 'POST', path: base, answers: [json({ data: proposal })] },
        { method: 'POST', path: '/organizations/org-1/managed-agent-secrets/setups', answers: [json({ data: { setup_id: 's', launch_url: 'https://passwords.test/p', requirements: { requested_fields: [{}] } } })] },
        { method: 'POST', path: `${base}/pc-1/apply`, answers: [json({ data: { ...proposal, state: 'applied', applied_revision_id: 'rev-2', result_id: 'res-1' } })] },
      ],
      {
        get_passwords_agent_delegation: () => ({
          status: 'approved',
          result_id: 'res-1',
          effective_mapping: [{ environment_name: 'ACME_DATA_CREDENTIAL', vault_id: kVault, item_id: kItem, field: 'api_key', ref_uri: kRef }],
        }),
      },
      // The employee choice, the detail, then the read-back on the applied revision.
      [listed(), listed(), listed('rev-2')],
    );
    const loadPublishers = vi.fn(async () => [{ slug: 'acme-data', name: 'Acme Data', allowed_passthrough_headers: ['X-Api-Key'] }]);
    const { unmount } = await render(<PublisherCredentialsBlock area={area} loadPublishers={loadPublishers} />);
    await settle();
    const root = () => block('passwords-publisher-credentials');
    await choose(root().querySelector('select')!, 'dep-1');
    await choose(root().querySelectorAll('select')[1] as HTMLSelectElement, 'acme-data');
    expect(root().textContent).toContain('Adds a scoped reference');
    await act(async () => button(root(), 'Preview binding')!.click());
    await settle();
    expect(root().textContent).toContain('Preview loaded from Tavro Cloud. No Employee authority has changed yet.');
    await act(async () => button(root(), 'Bind: create proposal')!.click());
    await settle();
    expect(root().textContent).toContain('Proposal created. Continue in Passwords to select and approve the secret field.');
    await act(async () => button(root(), 'Open Tavro Passwords')!.click());
    await settle();
    expect(opened).toEqual(['https://passwords.test/p']);
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await act(async () => button(root(), 'Copy fresh Passwords link')!.click());
    await settle();
    expect(writeText).toHaveBeenCalledWith('https://passwords.test/p');
    expect(root().textContent).toContain('Copied a fresh Passwords link for 1 revision-bound field. Open it in the browser profile you intend to use');
    await act(async () => button(root(), 'Refresh and apply')!.click());
    await settle();
    const apply = vendor.sent.find((sent) => sent.url.endsWith('/apply'))!;
    expect(apply.headers.get('Idempotency-Key')).toBe('pc-1');
    expect(root().textContent).toContain(
      'Verified on revision rev-2: acme-data → X-Api-Key; publisher tool refs are preserved exactly and the approved tavro-secrets:// credential reference is resolved.',
    );
    expect(loadPublishers).toHaveBeenCalledTimes(1);
    await unmount();
  });
});
