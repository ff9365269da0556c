import { describe, expect, it } from 'vitest';
import { json, scriptedVendor, type Route } from './testVendor';
import { applyApprovedMapping, type ApplyEmployee } from './managedSecretsApply';

const vault = '11111111-2222-4333-8444-555555555555';
const item = '66666666-7777-4888-9999-aaaaaaaaaaaa';
const ref = (field: string) => `tavro-secrets://${vault}/${item}/${field}`;
const entry = (name: string, field = name.toLowerCase()) => ({ environment_name: name, vault_id: vault, item_id: item, field, ref_uri: ref(field) });
const kSetup = '/organizations/org-1/managed-agent-secrets/setups/req-1';
const kProposal = '/publishers/tavro-cloud/deployments/dep-1/environment/proposals';

// A small employee the stubs read and change: an update binds the credentials on a new revision.
function world(options: { target?: Record<string, unknown>; request?: Record<string, unknown>; routes?: Route[]; updateKeepsRevision?: boolean; employee?: Partial<ApplyEmployee> } = {}) {
  const employee: ApplyEmployee = {
    id: 'dep-1',
    name: 'Scout',
    organizationId: 'org-1',
    activeRevisionId: 'rev-1',
    agentIdentityId: 'ident-1',
    resultId: null,
    credentials: [
      { name: 'PLAIN', binding: 'env', kind: 'api_key', ref_uri: 'env://PLAIN' },
      // A plain credential of a mapped name is replaced; a stored vault reference is dropped.
      { name: 'ACME_KEY', binding: 'env', kind: 'api_key', ref_uri: 'env://ACME_KEY' },
      { name: 'OLD_KEY', binding: 'reference_env', kind: 'api_key', ref_uri: ref('old') },
    ],
    ...options.employee,
  };
  const updates: Array<Record<string, unknown>> = [];
  const vendor = scriptedVendor([
    { method: 'GET', path: kSetup, answers: [json({ data: { setup_id: 'req-1', deployment_id: 'dep-1', target: options.target ?? { kind: 'base_manifest' } } })] },
    ...(options.routes ?? []),
  ]);
  const deps = {
    client: vendor.client,
    getDelegation: async () => ({
      request_id: 'req-1',
      deployment_id: 'dep-1',
      destination_organization_id: 'org-1',
      deployment_revision_id: 'rev-1',
      agent_identity_id: 'ident-1',
      status: 'approved',
      result_id: 'res-1',
      requested_fields: [{ environment_name: 'ACME_KEY' }],
      effective_mapping: [entry('ACME_KEY', 'acme_key')],
      ...options.request,
    }),
    readEmployee: async () => structuredClone(employee),
    update: async (_: string, body: Record<string, unknown>) => {
      updates.push(body);
      employee.credentials = body.credentials as unknown[];
      employee.resultId = body.secret_resolution_result_id as string;
      if (options.updateKeepsRevision !== true) employee.activeRevisionId = 'rev-2';
      return {};
    },
    now: () => Date.parse('2026-01-01T00:00:00Z'),
  };
  return { deps, vendor, updates, employee };
}

describe('applying an approved base-manifest mapping', () => {
  it('binds each mapped field as a reference credential, keeping the plain ones, and verifies it', async () => {
    const { deps, updates } = world({ request: { effective_mapping: [entry('acme_key')] } });
    expect(await applyApprovedMapping(deps, 'dep-1', 'req-1')).toEqual({ applied: true, text: 'Applied 1 approved credential mappings to Scout.' });
    expect(updates).toEqual([
      {
        credentials: [
          { name: 'PLAIN', binding: 'env', kind: 'api_key', ref_uri: 'env://PLAIN' },
          { name: 'ACME_KEY', binding: 'reference_env', kind: 'api_key', ref_uri: ref('acme_key') },
        ],
        agent_identity_id: 'ident-1',
        secret_resolution_result_id: 'res-1',
        expected_active_revision_id: 'rev-1',
      },
    ]);
  });

  it.each<[string, Parameters<typeof world>[0], string]>([
    ['a request not approved', { request: { status: 'partially_approved' } }, 'The Passwords approval policy is not approved yet.'],
    ['a connector approval', { target: { kind: 'connector_binding', proposal_id: 'p' } }, "This approval belongs to a connector, model, or publisher proposal. Apply it through that proposal's credential workflow."],
    ['an older revision', { employee: { activeRevisionId: 'rev-9' } }, "The approved Passwords result does not match the Employee's active revision."],
    ['an empty mapping', { request: { effective_mapping: [] } }, 'The approved Passwords result has no credential mapping.'],
    ['another identity', { request: { agent_identity_id: 'ident-2' } }, 'The approved Passwords result names a different Employee identity than the deployment. Create a new approval request.'],
    ['a bad variable name', { request: { effective_mapping: [entry('1st-key')] } }, '"1ST-KEY" is not a valid environment variable name.'],
    ['a bad reference', { request: { effective_mapping: [{ ...entry('ACME_KEY'), ref_uri: 'tavro-secrets://x/y/z' }] } }, 'The ACME_KEY selection is not a valid Tavro Passwords reference.'],
    [
      'a read-back on the same revision',
      { updateKeepsRevision: true },
      'The deployment update returned success, but the read-back does not show a new active revision. Treat the Employee as not bound and retry.',
    ],
  ])('refuses %s', async (name, options, text) => {
    const { deps, updates } = world(options);
    const outcome = await applyApprovedMapping(deps, 'dep-1', 'req-1');
    expect(outcome).toEqual({ applied: false, text: `Could not apply approved credentials: ${text}` });
    if (name !== 'a read-back on the same revision') expect(updates).toHaveLength(0);
  });

  it('refuses a setup that names another employee', async () => {
    const { deps } = world();
    const other = scriptedVendor([{ method: 'GET', path: kSetup, answers: [json({ data: { setup_id: 'req-1', deployment_id: 'dep-2', target: { kind: 'base_manifest' } } })] }]);
    expect((await applyApprovedMapping({ ...deps, client: other.client }, 'dep-1', 'req-1')).text).toBe(
      'Could not apply approved credentials: The approved setup binding belongs to another Employee.',
    );
  });
});

const proposal = (overrides: Record<string, unknown> = {}) => ({
  id: 'prop-1',
  deployment_id: 'dep-1',
  approval_request_id: 'req-1',
  expected_active_revision_id: 'rev-1',
  proposal_fingerprint: 'fp-1',
  requirements_fingerprint: 'rf-1',
  state: 'awaiting_review',
  requested_names: ['ACME_KEY'],
  ...overrides,
});

describe('applying an approved reference-environment proposal', () => {
  const applyRoute = (answer: (request: Request) => Response): Route => ({ method: 'POST', path: `${kProposal}/prop-1/apply`, answers: [answer] });
  const appliedReply = () => json({ data: { ...proposal(), state: 'applied', secret_resolution_result_id: 'res-1', applied_revision_id: 'rev-2' } });

  it('applies under the proposal id and checks the reply and the read-back', async () => {
    const { deps, vendor, employee } = world({
      target: { kind: 'reference_env', proposal_id: 'prop-1' },
      routes: [
        { method: 'GET', path: kProposal, answers: [json({ data: proposal() })] },
        applyRoute(() => {
          employee.activeRevisionId = 'rev-2';
          employee.resultId = 'res-1';
          employee.credentials = [{ name: 'ACME_KEY', binding: 'reference_env', kind: 'api_key', ref_uri: ref('acme_key') }];
          return appliedReply();
        }),
      ],
    });
    expect(await applyApprovedMapping(deps, 'dep-1', 'req-1')).toEqual({ applied: true, text: 'Applied 1 approved credential mappings to Scout.' });
    const sent = vendor.sent.find((request) => request.method === 'POST')!;
    expect(sent.headers.get('Idempotency-Key')).toBe('prop-1');
    expect(await sent.json()).toEqual({ secret_resolution_result_id: 'res-1', effective_mapping: [entry('ACME_KEY', 'acme_key')] });
  });

  it.each<[string, Parameters<typeof world>[0], string]>([
    ['a superseded proposal', { routes: [{ method: 'GET', path: kProposal, answers: [json({ data: proposal({ state: 'superseded' }) })] }] }, 'This proposal was superseded. Read the current proposal and start a new approval.'],
    ['another proposal', { routes: [{ method: 'GET', path: kProposal, answers: [json({ data: proposal({ id: 'prop-2' }) })] }] }, 'The approved setup does not match this credential proposal.'],
    [
      'a duplicate mapping name',
      {
        request: { requested_fields: ['ACME_KEY', 'ACME_KEY'], effective_mapping: [entry('ACME_KEY'), entry('ACME_KEY', 'other')] },
        routes: [{ method: 'GET', path: kProposal, answers: [json({ data: proposal({ requested_names: ['ACME_KEY', 'ACME_KEY'] }) })] }],
      },
      "The approved mapping does not cover the proposal's exact fields.",
    ],
    [
      'an expired approval',
      { request: { expires_at: '2025-12-31T00:00:00Z' }, routes: [{ method: 'GET', path: kProposal, answers: [json({ data: proposal() })] }] },
      'The Passwords approval expired. Start a new approval.',
    ],
    [
      'an applied proposal whose rollout is pending',
      {
        employee: { activeRevisionId: 'rev-2', resultId: 'res-1' },
        request: { deployment_revision_id: 'rev-1' },
        routes: [
          {
            method: 'GET',
            path: kProposal,
            answers: [json({ data: proposal({ state: 'applied', applied_revision_id: 'rev-2', secret_resolution_result_id: 'res-1', runtime_action: { request_id: 'a', state: 'pending' } }) })],
          },
        ],
      },
      "This proposal was already applied, but its runtime rollout is pending. Check the Employee's deployment status; do not create another proposal to retry the same apply.",
    ],
  ])('refuses %s', async (_, options, text) => {
    const { deps, vendor } = world({ target: { kind: 'reference_env', proposal_id: 'prop-1' }, ...options });
    expect(await applyApprovedMapping(deps, 'dep-1', 'req-1')).toEqual({ applied: false, text: `Could not apply approved credentials: ${text}` });
    expect(vendor.sent.some((request) => request.method === 'POST')).toBe(false);
  });

  it('refuses a reply that does not repeat the reviewed proposal', async () => {
    const { deps } = world({
      target: { kind: 'reference_env', proposal_id: 'prop-1' },
      routes: [
        { method: 'GET', path: kProposal, answers: [json({ data: proposal() })] },
        applyRoute(() => json({ data: { ...proposal({ proposal_fingerprint: 'fp-other' }), state: 'applied', secret_resolution_result_id: 'res-1', applied_revision_id: 'rev-2' } })),
      ],
    });
    expect((await applyApprovedMapping(deps, 'dep-1', 'req-1')).text).toBe(
      'Could not apply approved credentials: The apply response does not match the reviewed credential proposal. Refresh its status before retrying.',
    );
  });

  it('refuses a read-back without the mapped reference', async () => {
    const { deps } = world({ target: { kind: 'reference_env', proposal_id: 'prop-1' }, routes: [{ method: 'GET', path: kProposal, answers: [json({ data: proposal() })] }, applyRoute(appliedReply)] });
    expect((await applyApprovedMapping(deps, 'dep-1', 'req-1')).text).toBe(
      'Could not apply approved credentials: The applied credential proposal could not be verified. Refresh the Employee before relying on the new credentials.',
    );
  });
});
