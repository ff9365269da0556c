import { describe, expect, it, vi } from 'vitest';
import { json, scriptedVendor, type Route } from './testVendor';
import { defaultSelection, type ModelSelection } from './modelConnection';
import {
  applyMapping,
  createModelCredentialSetup,
  initialSetupState,
  isVaultReference,
  kSignInLimitMs,
  kSignInPollMs,
  parseProposal,
  proposalBody,
  type ReadBack,
  type SetupRequest,
} from './modelCredentialSetup';

const kVault = '11111111-1111-4111-8111-111111111111';
const kItem = '22222222-2222-4222-8222-222222222222';
const kRef = `tavro-secrets://${kVault}/${kItem}/api_key`;
const kProposals = '/publishers/tavro-cloud/deployments/dep-1/model-credential/proposals';

const proposal = (overrides: Record<string, unknown> = {}) => ({
  id: 'prop-1',
  state: 'awaiting_review',
  operation: 'configure',
  model_id: 'gpt-5.3-codex',
  auth_method: 'api_key',
  expected_active_revision_id: 'rev-1',
  applied_revision_id: null,
  approval_request_id: 'req-1',
  result_id: null,
  requires_secret_resolution_result: true,
  requested_environment_names: ['OPENAI_API_KEY'],
  ...overrides,
});

const codexOn = (ref: string, revision: string, credentials?: ModelSelection['codexCredentials']): ReadBack => ({
  model: {
    ...defaultSelection('gpt-5.3-codex'),
    provider: 'codex',
    credentialRef: ref,
    credentialKind: 'api_key' as const,
    codexCredentials: credentials ?? [{ method: 'api_key' as const, secretRef: ref }],
  },
  activeRevisionId: revision,
});

const request = (overrides: Partial<SetupRequest> = {}): SetupRequest => ({
  deploymentId: 'dep-1',
  employeeName: 'Scout',
  operation: 'configure',
  authMethod: 'api_key',
  modelId: 'gpt-5.3-codex',
  fallback: null,
  credentialName: null,
  credentialOrder: null,
  resumeProposal: null,
  createdBaseline: false,
  ...overrides,
});

function world(routes: Route[], reads: ReadBack[], delegation?: () => Promise<Record<string, unknown>>) {
  const vendor = scriptedVendor(routes);
  const opened: string[] = [];
  const readEmployee = vi.fn(async () => (reads.length > 1 ? reads.shift()! : reads[0]!));
  let now = 0;
  const deps = {
    client: vendor.client,
    clock: { now: () => now, sleep: async (ms: number) => void (now += ms) },
    readEmployee,
    organizationOf: async () => 'org-1',
    getDelegation: vi.fn(delegation ?? (async () => ({ status: 'pending' }))),
    setOwnerFallback: vi.fn(async () => ({})),
    openUrl: (url: string) => void opened.push(url),
    redirectOrigin: 'tavro://app',
    onVerified: vi.fn(),
  };
  return { vendor, opened, deps };
}

const setupRoute = { method: 'POST', path: '/organizations/org-1/managed-agent-secrets/setups', answers: [json({ data: { setup_id: 's-1', launch_url: 'https://passwords.test/review/1' } })] };
const approved = {
  status: 'approved',
  result_id: 'res-1',
  effective_mapping: [{ environment_name: 'OPENAI_API_KEY', vault_id: kVault, item_id: kItem, field: 'api_key', ref_uri: kRef, field_group: null }],
};

describe('the model-credential setup', () => {
  it('takes up an identical proposal awaiting review without creating one', async () => {
    const { vendor, opened, deps } = world(
      [{ method: 'GET', path: kProposals, answers: [json({ data: proposal() })] }, setupRoute],
      [codexOn('none', 'rev-1')],
    );
    const setup = createModelCredentialSetup(deps, request());
    await setup.start();
    expect(setup.state()).toMatchObject({ step: 'approval', approvalStatus: 'pending', setupLaunchUrl: 'https://passwords.test/review/1', busy: false });
    expect(vendor.sent.map((sent) => sent.method)).toEqual(['GET', 'POST']);
    expect(await vendor.sent[1]!.json()).toEqual({ deployment_id: 'dep-1', model_credential_proposal_id: 'prop-1', redirect_origin: 'tavro://app' });
    expect(opened).toEqual(['https://passwords.test/review/1']);
  });

  it('replaces a different proposal awaiting review', async () => {
    const { vendor, deps } = world(
      [
        { method: 'GET', path: kProposals, answers: [json({ data: proposal({ model_id: 'older-model' }) })] },
        { method: 'POST', path: kProposals, answers: [json({ data: proposal({ id: 'prop-2' }) })] },
        setupRoute,
      ],
      [codexOn('none', 'rev-1')],
    );
    const setup = createModelCredentialSetup(deps, request());
    await setup.start();
    const created = vendor.sent.find((sent) => sent.method === 'POST' && new URL(sent.url).pathname === kProposals)!;
    expect(await created.json()).toMatchObject({ expected_active_revision_id: 'rev-1', replace_proposal_id: 'prop-1', auth_method: 'api_key', secret_ref: null });
    expect(setup.state().proposal?.id).toBe('prop-2');
  });

  it('applies a proposal that needs no approval result at once, without Passwords', async () => {
    const order = [
      { method: 'api_key' as const, secretRef: kRef, name: 'B' },
      { method: 'api_key' as const, secretRef: kRef, name: 'A' },
    ];
    const { vendor, opened, deps } = world(
      [
        { method: 'GET', path: kProposals, answers: [json({ message: 'none' }, 404)] },
        { method: 'POST', path: kProposals, answers: [json({ data: proposal({ operation: 'reorder_credentials', requires_secret_resolution_result: false, approval_request_id: null }) })] },
        { method: 'POST', path: `${kProposals}/prop-1/apply`, answers: [json({ data: proposal({ state: 'applied', applied_revision_id: 'rev-2' }) })] },
      ],
      [codexOn(kRef, 'rev-1'), codexOn(kRef, 'rev-2', order)],
    );
    const setup = createModelCredentialSetup(deps, request({ operation: 'reorder_credentials', authMethod: null, credentialOrder: ['B', 'A'] }));
    await setup.start();
    expect(setup.state()).toMatchObject({ step: 'done', error: null });
    expect(opened).toEqual([]);
    const apply = vendor.sent.at(-1)!;
    expect(apply.headers.get('Idempotency-Key')).toBe('prop-1');
    expect(await apply.json()).toEqual({ secret_resolution_result_id: null, effective_mapping: [] });
    expect(deps.onVerified).toHaveBeenCalledTimes(1);
  });

  it('sends an apply whose reply was lost again under the same key', async () => {
    const { vendor, deps } = world(
      [
        { method: 'GET', path: kProposals, answers: [json({ data: proposal() })] },
        {
          method: 'POST',
          path: `${kProposals}/prop-1/apply`,
          answers: [new TypeError('connection reset'), json({ data: proposal({ state: 'applied', applied_revision_id: 'rev-2' }) })],
        },
      ],
      [codexOn(kRef, 'rev-2')],
      async () => approved,
    );
    const setup = createModelCredentialSetup(deps, request({ resumeProposal: parseProposal(proposal()) }));
    await setup.refresh();
    expect(setup.state()).toMatchObject({ step: 'done' });
    const applies = vendor.sent.filter((sent) => sent.url.endsWith('/apply'));
    expect(applies.map((sent) => sent.headers.get('Idempotency-Key'))).toEqual(['prop-1', 'prop-1']);
    expect(await applies[1]!.json()).toEqual({ secret_resolution_result_id: 'res-1', effective_mapping: approved.effective_mapping });
  });

  it('does not apply an approval whose mapping misses a requested name', async () => {
    const { vendor, deps } = world(
      [{ method: 'GET', path: kProposals, answers: [json({ data: proposal({ requested_environment_names: ['OPENAI_API_KEY', 'ORG_ID'] }) })] }],
      [codexOn(kRef, 'rev-1')],
      async () => approved,
    );
    const setup = createModelCredentialSetup(deps, request({ resumeProposal: parseProposal(proposal()) }));
    await setup.refresh();
    expect(setup.state()).toMatchObject({ step: 'approval', error: 'The approval does not cover ORG_ID; complete the mapping in Tavro Passwords.' });
    expect(vendor.sent.some((sent) => sent.url.endsWith('/apply'))).toBe(false);
  });

  it('reads a review that never started from the Passwords 404 text', async () => {
    const { deps } = world([{ method: 'GET', path: kProposals, answers: [json({ data: proposal() })] }], [codexOn(kRef, 'rev-1')], async () => {
      throw new Error('upstream HTTP 404: Delegation request not found');
    });
    const setup = createModelCredentialSetup(deps, request({ resumeProposal: parseProposal(proposal()) }));
    await setup.refresh();
    expect(setup.state()).toMatchObject({
      step: 'approval',
      approvalStatus: 'not started',
      error: 'The previous Passwords setup was never completed or is no longer available. Start a new Passwords setup to continue.',
    });
  });

  it('shows repair, not done, when the read-back keeps the old revision and another reference', async () => {
    const { deps } = world(
      [
        { method: 'GET', path: kProposals, answers: [json({ data: proposal() })] },
        { method: 'POST', path: `${kProposals}/prop-1/apply`, answers: [json({ data: proposal({ state: 'applied' }) })] },
      ],
      [codexOn('tavro-secrets://other', 'rev-1')],
      async () => approved,
    );
    const setup = createModelCredentialSetup(deps, request({ resumeProposal: parseProposal(proposal()) }));
    await setup.refresh();
    expect(setup.state().step).toBe('repair');
    expect(setup.state().error).toBe(
      'The approval applied, but the read-back does not show the approved credential reference, a new active revision. The Employee may be approved but not bound — refresh to re-verify before relying on it.',
    );
    expect(deps.onVerified).not.toHaveBeenCalled();
  });

  it('reports a superseded proposal as needing a new setup', async () => {
    const { deps } = world([{ method: 'GET', path: kProposals, answers: [json({ data: proposal({ id: 'prop-9' }) })] }], [codexOn(kRef, 'rev-1')]);
    const setup = createModelCredentialSetup(deps, request({ resumeProposal: parseProposal(proposal()) }));
    await setup.refresh();
    expect(setup.state()).toMatchObject({ step: 'repair', approvalStatus: 'superseded', superseded: true });
  });

  it('polls the ChatGPT sign-in every five seconds and fails once its expiry passed', async () => {
    const { vendor, opened, deps } = world(
      [
        { method: 'GET', path: kProposals, answers: [json({ message: 'none' }, 404)] },
        {
          method: 'POST',
          path: '/organizations/org-1/model-sign-ins/chatgpt',
          answers: [json({ data: { sign_in_id: 'si-1', user_code: 'ABCD-1234', verification_url: 'https://chatgpt.test/device', expires_at: new Date(12_000).toISOString() } })],
        },
        { method: 'GET', path: '/organizations/org-1/model-sign-ins/si-1', answers: [json({ data: { state: 'pending' } })] },
      ],
      [codexOn('none', 'rev-1')],
    );
    const setup = createModelCredentialSetup(deps, request({ authMethod: 'chatgpt_subscription' }));
    await setup.start();
    expect(opened).toEqual(['https://chatgpt.test/device']);
    expect(vendor.sent.filter((sent) => sent.url.endsWith('/si-1'))).toHaveLength(3);
    expect(setup.state()).toMatchObject({ step: 'idle', deviceCode: null, error: 'The ChatGPT sign-in expired before it was finished. Start it again.' });
  });

  it('ends a sign-in whose reply names no expiry after the limit', async () => {
    const { vendor, deps } = world(
      [
        { method: 'GET', path: kProposals, answers: [json({ message: 'none' }, 404)] },
        { method: 'POST', path: '/organizations/org-1/model-sign-ins/chatgpt', answers: [json({ data: { sign_in_id: 'si-1', user_code: 'C' } })] },
        { method: 'GET', path: '/organizations/org-1/model-sign-ins/si-1', answers: [json({ data: { state: 'pending' } })] },
      ],
      [codexOn('none', 'rev-1')],
    );
    const setup = createModelCredentialSetup(deps, request({ authMethod: 'chatgpt_subscription' }));
    await setup.start();
    expect(setup.state().error).toBe('The ChatGPT sign-in expired before it was finished. Start it again.');
    expect(vendor.sent.filter((sent) => sent.url.endsWith('/si-1'))).toHaveLength(kSignInLimitMs / kSignInPollMs);
  });

  it('binds the sign-in connection into the proposal and saves the owner fallback after verifying', async () => {
    const connected = {
      model: { ...defaultSelection('gpt-5.3-codex'), provider: 'codex', codexCredentials: [{ method: 'chatgpt_subscription' as const, oauthConnectionId: 'conn-7' }] },
      activeRevisionId: 'rev-2',
    };
    const { vendor, deps } = world(
      [
        { method: 'GET', path: kProposals, answers: [json({ message: 'none' }, 404)] },
        { method: 'POST', path: '/organizations/org-1/model-sign-ins/chatgpt', answers: [json({ data: { sign_in_id: 'si-1', user_code: 'C', verification_url: 'https://chatgpt.test/device' } })] },
        { method: 'GET', path: '/organizations/org-1/model-sign-ins/si-1', answers: [json({ data: { state: 'pending' } }), json({ data: { state: 'connected', connection_id: 'conn-7' } })] },
        { method: 'POST', path: kProposals, answers: [json({ data: proposal({ auth_method: 'chatgpt_subscription', requires_secret_resolution_result: false }) })] },
        { method: 'POST', path: `${kProposals}/prop-1/apply`, answers: [json({ data: proposal({ state: 'applied', applied_revision_id: 'rev-2' }) })] },
      ],
      [codexOn('none', 'rev-1'), connected],
    );
    const fallback = { modelId: 'private-1', fallbackModels: [] };
    const setup = createModelCredentialSetup(deps, request({ authMethod: 'chatgpt_subscription', fallback }));
    await setup.start();
    const created = vendor.sent.find((sent) => sent.method === 'POST' && new URL(sent.url).pathname === kProposals)!;
    expect(await created.json()).toMatchObject({ auth_method: 'chatgpt_subscription', oauth_connection_id: 'conn-7', fallback: null });
    expect(setup.state().step).toBe('done');
    expect(deps.setOwnerFallback).toHaveBeenCalledWith('dep-1', fallback);
  });

  it('stops with the revision rule before any proposal request', async () => {
    const { vendor, deps } = world([], [{ ...codexOn(kRef, 'x'), activeRevisionId: null }]);
    const setup = createModelCredentialSetup(deps, request());
    await setup.start();
    expect(setup.state().error).toBe('This Employee has no active revision yet; wait for its first revision before changing the model connection.');
    expect(vendor.sent).toEqual([]);
  });
});

describe('proposal rules', () => {
  it('refuses a provider-key method outside the provider list before any request', () => {
    expect(() => proposalBody(request({ authMethod: { provider_key: { provider: 'acme' } } }), 'rev-1', null, null)).toThrow(
      'Tavro Cloud does not accept provider keys for acme.',
    );
    expect(proposalBody(request({ authMethod: { provider_key: { provider: 'openai' } }, fallback: { modelId: 'p', fallbackModels: [] } }), 'rev-1', null, null)).toMatchObject({
      fallback: { provider: 'tavro_private_models', model_id: 'p' },
      model_id: 'gpt-5.3-codex',
    });
  });

  it('names the missing member of a mapping entry', () => {
    expect(() => applyMapping([{ environment_name: 'KEY', vault_id: kVault, item_id: '', field: 'f', ref_uri: kRef }])).toThrow(
      'The Passwords approval mapping for KEY is missing its item_id. Refresh the approval or restart the Passwords setup.',
    );
    expect(() => applyMapping([{ vault_id: kVault }])).toThrow('The Passwords approval mapping is missing its environment_name.');
  });

  it.each([
    [kRef, true],
    [`tavro-secrets://${kVault.toUpperCase()}/${kItem}/api_key`, true],
    [`tavro-secrets://00000000-0000-0000-0000-000000000000/${kItem}/f`, false],
    [`tavro-secrets://${kVault}/${kItem}/`, false],
    [`tavro-secrets://${kVault}/${kItem}/a b`, false],
    [`tavro-secrets://${kVault}/${kItem}/f?x=1`, false],
    [`tavro-secrets://user@${kVault}/${kItem}/f`, false],
    [`tavro-secrets://ffffffff-ffff-ffff-ffff-ffffffffffff/${kItem}/f`, true],
  ])('vault reference %s is %s', (ref, valid) => {
    expect(isVaultReference(ref)).toBe(valid);
  });

  it('starts a resumed proposal at its step', () => {
    expect(initialSetupState(parseProposal(proposal())).step).toBe('approval');
    expect(initialSetupState(parseProposal(proposal({ state: 'applied' }))).step).toBe('done');
    expect(initialSetupState(parseProposal(proposal({ state: 'superseded' }))).step).toBe('idle');
    expect(() => parseProposal(proposal({ state: 'odd' }))).toThrow('Tavro Cloud returned an unknown model-credential proposal state: odd');
  });
});
