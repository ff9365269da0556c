import { describe, expect, it, vi } from 'vitest';
import { json, scriptedVendor, type Route } from './testVendor';
import {
  createPublisherCredentialFlow,
  decideChange,
  grantedPublishers,
  parsePublisherProposal,
  publisherReadBackGaps,
  storedCredentials,
  type PublisherEmployee,
} from './publisherCredentials';

const kVault = '11111111-1111-4111-8111-111111111111';
const kItem = '22222222-2222-4222-8222-222222222222';
const kRef = `tavro-secrets://${kVault}/${kItem}/api_key`;
const kBase = '/publishers/tavro-cloud/deployments/dep-1/credentials/proposals';

const ref = (operation: string, extra: Record<string, unknown> = {}) => ({ kind: 'publisher', publisher_slug: 'acme-data', operation_id: operation, ...extra });
const refs = [ref('get_quote', { require_approval: true }), ref('run_report', { execution_surface: 'script' }), { kind: 'connector', connector_ref: 'gmail' }];
const change = { operation: 'add' as const, name: 'ACME_DATA_CREDENTIAL', publisher_slug: 'acme-data', kind: 'api_key', binding: 'header' as const, binding_target: 'X-Api-Key' };
const proposal = (overrides: Record<string, unknown> = {}) => ({
  id: 'pc-1',
  state: 'awaiting_review',
  changes: [change],
  expected_active_revision_id: 'rev-1',
  applied_revision_id: null,
  approval_request_id: 'req-1',
  result_id: null,
  requires_secret_resolution_result: true,
  requested_environment_names: ['ACME_DATA_CREDENTIAL'],
  ...overrides,
});
const bound = { name: 'ACME_DATA_CREDENTIAL', publisher_slug: 'acme-data', kind: 'api_key', binding: 'header', binding_target: 'X-Api-Key', ref_uri: kRef };
const employeeAfter = (overrides: Partial<PublisherEmployee> = {}): PublisherEmployee => ({
  id: 'dep-1',
  organizationId: 'org-1',
  activeRevisionId: 'rev-2',
  resultId: 'res-1',
  credentials: storedCredentials([bound]),
  toolRefs: refs,
  ...overrides,
});
const approved = {
  status: 'approved',
  result_id: 'res-1',
  effective_mapping: [{ environment_name: 'ACME_DATA_CREDENTIAL', vault_id: kVault, item_id: kItem, field: 'api_key', ref_uri: kRef }],
};

function flow(routes: Route[], read: PublisherEmployee, delegation: () => Promise<Record<string, unknown>> = async () => approved) {
  const vendor = scriptedVendor(routes);
  const setup = createPublisherCredentialFlow(
    {
      client: vendor.client,
      clock: { now: () => 0, sleep: async () => {} },
      readEmployee: vi.fn(async () => read),
      getDelegation: vi.fn(delegation),
      redirectOrigin: 'tavro://app',
      newKey: () => 'key-1',
    },
    { id: 'dep-1', organizationId: 'org-1' },
  );
  return { vendor, setup };
}

describe('granted publishers and the change they give', () => {
  const catalog = [{ slug: 'acme-data', name: 'Acme Data', allowed_passthrough_headers: [' X-Api-Key ', 'x-api-key', 'X-Org'] }];

  it('counts operations by approval and surface and keeps the distinct headers', () => {
    const [acme] = grantedPublishers(refs, catalog, storedCredentials([bound, { ...bound, name: 'PLAIN', ref_uri: 'env://x' }]));
    expect(acme).toMatchObject({
      slug: 'acme-data',
      name: 'Acme Data',
      operationCount: 2,
      approvalOperationCount: 1,
      promptOperationCount: 1,
      scriptOperationCount: 1,
      allowedPassthroughHeaders: ['X-Api-Key', 'X-Org'],
      catalogMissing: false,
    });
    expect(acme!.existingBindings.map((binding) => binding.name)).toEqual(['ACME_DATA_CREDENTIAL']);
    expect(grantedPublishers([ref('x', { publisher_slug: 'gone' })], catalog, [])[0]).toMatchObject({ name: 'gone', catalogMissing: true, allowedPassthroughHeaders: [] });
  });

  it('adds under a free name, rotates a single binding and blocks a duplicate', () => {
    const none = grantedPublishers(refs, catalog, [])[0]!;
    expect(decideChange(none, 'X-Api-Key', ['ACME_DATA_CREDENTIAL'])).toEqual({ change: { ...change, name: 'ACME_DATA_CREDENTIAL_2' }, choices: ['add'] });
    const one = grantedPublishers(refs, catalog, storedCredentials([bound]))[0]!;
    expect(decideChange(one, 'x-api-key', [], 'reaffirm')).toMatchObject({ change: { operation: 'reaffirm', name: 'ACME_DATA_CREDENTIAL' } });
    const two = grantedPublishers(refs, catalog, storedCredentials([bound, { ...bound, name: 'OTHER' }]))[0]!;
    expect(decideChange(two, 'X-Api-Key', [])).toEqual({
      blocked: 'More than one credential already targets this publisher header. Resolve the duplicate authority before creating a new proposal.',
    });
  });
});

describe('the read-back after an apply', () => {
  const expected = { rememberedRefs: refs, previousRevisionId: 'rev-1', proposal: parsePublisherProposal(proposal({ result_id: 'res-1' })), mapping: [] };

  it('accepts the same publisher refs in another order and key order', () => {
    const reordered = [{ operation_id: 'run_report', execution_surface: 'script', publisher_slug: 'acme-data', kind: 'publisher' }, refs[0]!];
    expect(publisherReadBackGaps(employeeAfter({ toolRefs: reordered }), expected)).toEqual([]);
  });

  it('lists every mismatch', () => {
    expect(
      publisherReadBackGaps(
        employeeAfter({ activeRevisionId: 'rev-1', resultId: 'other', toolRefs: [refs[0]!], credentials: storedCredentials([{ ...bound, binding_target: 'X-Org', ref_uri: 'env://x' }]) }),
        expected,
      ),
    ).toEqual([
      "the Employee's exact publisher tool grants",
      'a new active revision',
      'the approved Passwords result',
      'ACME_DATA_CREDENTIAL has the wrong binding',
      'ACME_DATA_CREDENTIAL has the wrong credential reference',
    ]);
    expect(publisherReadBackGaps(employeeAfter({ credentials: [] }), expected)).toEqual(['ACME_DATA_CREDENTIAL is missing']);
  });
});

describe('the publisher-credential flow', () => {
  it('previews, creates with the same key and refuses a create after the revision moved', async () => {
    const { vendor, setup } = flow(
      [
        { method: 'POST', path: `${kBase}/preview`, answers: [json({ data: { changes: [change], expected_active_revision_id: 'rev-1' } })] },
        { method: 'POST', path: kBase, answers: [json({ data: proposal() })] },
      ],
      employeeAfter(),
    );
    const replace = parsePublisherProposal(proposal({ id: 'pc-0' }));
    expect((await setup.preview(change, 'rev-1', replace)).text).toBe('Preview loaded from Tavro Cloud. No Employee authority has changed yet.');
    expect((await setup.create(change, 'rev-9', replace)).text).toBe('The Employee revision changed after preview. Preview the binding again.');
    const created = await setup.create(change, 'rev-1', replace);
    expect(created.proposal?.id).toBe('pc-1');
    const bodies = await Promise.all(vendor.sent.map((sent) => sent.json()));
    expect(bodies).toEqual([
      { expected_active_revision_id: 'rev-1', idempotency_key: 'key-1', changes: [change], replace_proposal_id: 'pc-0' },
      { expected_active_revision_id: 'rev-1', idempotency_key: 'key-1', changes: [change], replace_proposal_id: 'pc-0' },
    ]);
  });

  it('applies the approval under the proposal id, sends it again after a lost reply, and verifies', async () => {
    const { vendor, setup } = flow(
      [
        { method: 'GET', path: kBase, answers: [json({ data: proposal() })] },
        { method: 'POST', path: `${kBase}/pc-1/apply`, answers: [json({ message: 'bad gateway' }, 502), json({ data: proposal({ state: 'applied', applied_revision_id: 'rev-2', result_id: 'res-1' }) })] },
      ],
      employeeAfter(),
    );
    setup.remember(refs, 'rev-1');
    const result = await setup.refreshAndApply(parsePublisherProposal(proposal()));
    expect(result).toMatchObject({ verified: true });
    expect(result.text).toBe(
      'Verified on revision rev-2: acme-data → X-Api-Key; publisher tool refs are preserved exactly and the approved tavro-secrets:// credential reference is resolved.',
    );
    const applies = vendor.sent.filter((sent) => sent.url.endsWith('/apply'));
    expect(applies.map((sent) => sent.headers.get('Idempotency-Key'))).toEqual(['pc-1', 'pc-1']);
  });

  it.each([
    [{ status: 'declined' }, 'The Passwords review ended as declined. Preview a new proposal to continue.'],
    [{ status: 'partially_approved' }, 'Approval is partially approved. Complete the Passwords review, then refresh again.'],
    [{ status: 'approved', effective_mapping: [] }, 'The approval is missing its policy result; refresh again or restart the Passwords setup.'],
    [{ status: 'approved', result_id: 'res-1', effective_mapping: [] }, 'The Passwords approval does not cover ACME_DATA_CREDENTIAL. Complete every requested mapping before applying.'],
  ])('stops before the apply on %j', async (approval, text) => {
    const { vendor, setup } = flow([{ method: 'GET', path: kBase, answers: [json({ data: proposal() })] }], employeeAfter(), async () => approval);
    expect((await setup.refreshAndApply(parsePublisherProposal(proposal()))).text).toBe(text);
    expect(vendor.sent.some((sent) => sent.url.endsWith('/apply'))).toBe(false);
  });

  it('names a replaced proposal and a review that never started', async () => {
    const replaced = flow([{ method: 'GET', path: kBase, answers: [json({ data: proposal({ id: 'pc-2' }) })] }], employeeAfter());
    expect((await replaced.setup.refreshAndApply(parsePublisherProposal(proposal()))).text).toBe(
      'A newer publisher-credential proposal replaced this one. Review the current proposal before continuing.',
    );
    const missing = flow([{ method: 'GET', path: kBase, answers: [json({ data: proposal() })] }], employeeAfter(), async () => {
      throw new Error('HTTP 404: delegation request not found');
    });
    expect((await missing.setup.refreshAndApply(parsePublisherProposal(proposal()))).text).toBe(
      'The earlier Passwords setup was never completed or expired. Start a new Passwords setup to continue.',
    );
  });
});
