import { describe, expect, it, vi } from 'vitest';
import {
  attach,
  back,
  canVerify,
  initialConnectorState,
  lookUpProposal,
  refreshAndApply,
  selectConnector,
  stateFromProposal,
  verify,
  withConnectorRef,
  type Connector,
  type ConnectorEmployee,
  type ConnectorOps,
  type ConnectorState,
} from './connectorFlow';
import type { BindingProposal } from './connectorBinding';
import { slackPolicyFor, withChannels, withIngress } from './credentialRules';

const kToken = '123456:typed-telegram-token';
const kRef = 'tavro-secrets://11111111-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222/TELEGRAM_BOT_TOKEN';
const telegram: Connector = {
  connectorRef: 'telegram',
  displayName: 'Telegram',
  description: '',
  connected: false,
  availableOnThisEmployee: false,
  setupUrl: null,
  credentials: [{ name: 'TELEGRAM_BOT_TOKEN', label: 'Bot token', required: true, secret: true, formatHint: '' }],
};
const slack: Connector = { ...telegram, connectorRef: 'slack', displayName: 'Slack', credentials: [{ name: 'SLACK_BOT_TOKEN', label: 'Bot token', required: true, secret: true, formatHint: '' }] };
const employee: ConnectorEmployee = { deploymentId: 'dep-1', name: 'Scout', organizationId: 'org-1', activeRevisionId: 'rev-1', toolRefs: [], credentials: [{ name: 'PLAIN', ref_uri: 'env://x' }], hired: false };

function fakeOps(overrides: Partial<ConnectorOps> = {}) {
  const ops: ConnectorOps = {
    verifyCredentials: vi.fn(async () => ({ ok: true, identity: '@scout_bot', failureReason: null })),
    storeCredential: vi.fn(async () => ({ TELEGRAM_BOT_TOKEN: kRef })),
    getActiveConnectorBindingMigration: vi.fn(async () => null),
    previewConnectorBindingProposal: vi.fn(async () => null),
    createConnectorBindingProposal: vi.fn(async () => null),
    getConnectorBindingProposal: vi.fn(async () => null),
    applyConnectorBindingProposal: vi.fn(async () => 'rolling' as const),
    bindConnectorSecrets: vi.fn(async ({ secretRefs }) => secretRefs),
    prepareConnectorRequirements: vi.fn(async () => 'rev-2'),
    attachConnector: vi.fn(async () => {}),
    readConnectorDeployment: vi.fn(async () => ({
      activeRevisionId: 'rev-3',
      agentIdentityId: 'agent-1',
      secretResolutionResultId: 'res-1',
      toolRefs: [{ kind: 'connector', connector_ref: 'telegram', capability: 'messaging' }],
      credentials: [
        { name: 'PLAIN', ref_uri: 'env://x' },
        { kind: 'api_key', binding_target: 'TELEGRAM_BOT_TOKEN', binding: 'reference_env', ref_uri: kRef, name: 'TELEGRAM_BOT_TOKEN' },
      ],
    })),
    initiateEmployeeSecretsSetup: vi.fn(async () => ({ requestId: 'req-1', launchUrl: 'https://passwords.test/c', expiresAt: '2099-01-01T00:00:00Z' })),
    refreshEmployeeDelegation: vi.fn(async () => ({
      status: 'approved',
      resultId: 'res-1',
      agentIdentityId: 'agent-1',
      deploymentRevisionId: 'rev-3',
      effectiveMapping: { TELEGRAM_BOT_TOKEN: kRef },
      expiresAt: null,
    })),
    ...overrides,
  };
  return ops;
}

async function toApproval(ops: ConnectorOps) {
  let state: ConnectorState = { ...selectConnector(telegram), values: { TELEGRAM_BOT_TOKEN: ` ${kToken} ` } };
  state = await verify(ops, state, telegram);
  return attach(ops, state, telegram, employee);
}

describe('the connectors state machine', () => {
  it('verifies, stores the typed token once, binds, asks for approval and applies the approved mapping', async () => {
    const ops = fakeOps();
    const approval = await toApproval(ops);
    expect(ops.verifyCredentials).toHaveBeenCalledWith('telegram', { TELEGRAM_BOT_TOKEN: ` ${kToken} ` });
    expect(ops.storeCredential).toHaveBeenCalledWith({ deploymentId: 'dep-1', title: 'Scout - Telegram', serviceName: 'telegram', values: { TELEGRAM_BOT_TOKEN: ` ${kToken} ` } });
    expect(approval).toMatchObject({ step: 'approval', approvalStatus: 'pending', approvalRequestId: 'req-1', requestedEnvironmentNames: ['TELEGRAM_BOT_TOKEN'], verifiedIdentity: '@scout_bot', values: {} });
    expect(JSON.stringify(approval)).not.toContain('typed-telegram-token');
    expect(ops.prepareConnectorRequirements).toHaveBeenCalledWith({
      deploymentId: 'dep-1',
      toolRefs: [{ kind: 'connector', connector_ref: 'telegram', capability: 'messaging' }],
      expectedActiveRevisionId: 'rev-1',
    });
    for (const call of [ops.bindConnectorSecrets, ops.prepareConnectorRequirements, ops.initiateEmployeeSecretsSetup, ops.attachConnector]) {
      expect(JSON.stringify(vi.mocked(call).mock.calls)).not.toContain('typed-telegram-token');
    }
    const done = await refreshAndApply(ops, approval, employee);
    expect(done).toMatchObject({ step: 'done', approvalStatus: 'applied', error: null });
    expect(vi.mocked(ops.attachConnector).mock.calls[0]![0]).toEqual({
      deploymentId: 'dep-1',
      toolRefs: [{ kind: 'connector', connector_ref: 'telegram', capability: 'messaging' }],
      credentials: [
        { name: 'PLAIN', ref_uri: 'env://x' },
        { name: 'TELEGRAM_BOT_TOKEN', ref_uri: kRef, binding: 'reference_env', binding_target: 'TELEGRAM_BOT_TOKEN', kind: 'api_key' },
      ],
      agentIdentityId: 'agent-1',
      secretResolutionResultId: 'res-1',
      expectedActiveRevisionId: 'rev-3',
    });
  });

  it('reuses an existing Passwords reference without the live check or a store', async () => {
    const ops = fakeOps();
    const state = await verify(ops, { ...selectConnector(telegram), values: { TELEGRAM_BOT_TOKEN: kRef } }, telegram);
    expect(state).toMatchObject({ step: 'attach', verifiedIdentity: 'Existing Tavro Passwords fields' });
    expect(ops.verifyCredentials).not.toHaveBeenCalled();
    await attach(ops, state, telegram, employee);
    expect(ops.storeCredential).not.toHaveBeenCalled();
    expect(vi.mocked(ops.bindConnectorSecrets).mock.calls[0]![0].secretRefs).toEqual({ TELEGRAM_BOT_TOKEN: kRef });
  });

  it('does not apply an approval whose mapping misses a requested name', async () => {
    const ops = fakeOps({
      refreshEmployeeDelegation: vi.fn(async () => ({ status: 'approved', resultId: 'res-1', agentIdentityId: 'a', deploymentRevisionId: 'rev-3', effectiveMapping: { OTHER: kRef }, expiresAt: null })),
    });
    const approval = await toApproval(ops);
    expect((await refreshAndApply(ops, approval, employee)).error).toBe('The approved credential mapping does not cover the connector request.');
    expect(ops.attachConnector).not.toHaveBeenCalled();
  });

  it('reports a read-back with the new credentials but the old revision as not attached', async () => {
    const ops = fakeOps();
    const stale = await ops.readConnectorDeployment('dep-1');
    vi.mocked(ops.readConnectorDeployment).mockResolvedValue({ ...stale, activeRevisionId: 'rev-1' });
    const approval = await toApproval(ops);
    const after = await refreshAndApply(ops, approval, employee);
    expect(after.step).toBe('approval');
    expect(after.error).toBe('The connector update returned success, but the read-back does not show a new active revision. Treat the Employee as not attached and retry.');
  });

  it('only updates the status while the approval is pending, and needs a valid Slack policy first', async () => {
    const ops = fakeOps({ refreshEmployeeDelegation: vi.fn(async () => ({ status: 'partially_approved', resultId: null, agentIdentityId: null, deploymentRevisionId: null, effectiveMapping: {}, expiresAt: null })) });
    const approval = await toApproval(ops);
    expect(await refreshAndApply(ops, approval, employee)).toMatchObject({ step: 'approval', approvalStatus: 'partially_approved', error: null });
    const slackState = { ...selectConnector(slack), values: { SLACK_BOT_TOKEN: 'xoxb-1' } };
    expect(canVerify(slackState, slack, employee)).toBe(false);
    expect(canVerify({ ...slackState, channelPolicy: withChannels(slackPolicyFor('allowlist'), 'C1') }, slack, employee)).toBe(true);
    expect((await attach(ops, { ...slackState, step: 'attach' }, slack, employee)).error).toBe(
      'Choose a bounded Slack channel list or explicitly allow unrestricted Slack access before attaching the connector.',
    );
    expect(back({ ...slackState, step: 'attach', verifiedIdentity: 'x' })).toMatchObject({ step: 'credentials', verifiedIdentity: null });
  });

  it('adds a connector ref or updates its capability', () => {
    expect(withConnectorRef([{ kind: 'connector', connector_ref: 'slack', capability: 'other', scopes: ['x'] }], 'slack')).toEqual([
      { kind: 'connector', connector_ref: 'slack', capability: 'messaging', scopes: ['x'] },
    ]);
  });
});

const slackRef = { kind: 'connector', connector_ref: 'slack', capability: 'messaging' };
const withSlack: ConnectorEmployee = { ...employee, toolRefs: [slackRef] };
const hired: ConnectorEmployee = { ...employee, hired: true, credentials: [] };
const proposal = (change: Partial<BindingProposal> = {}): BindingProposal => ({ proposalId: 'prop-1', state: 'awaiting_review', requestedEnvironmentNames: ['SLACK_BOT_TOKEN'], approvalRequestId: null, ...change });
const socket = { ...slackPolicyFor('unrestricted'), ingress_mode: 'socket_mode' as const, allowed_team_ids: ['T1'] };

describe('the attach refusals, first rule first', () => {
  const tokens = { SLACK_BOT_TOKEN: 'xoxb-1', SLACK_APP_TOKEN: 'xapp-1' };
  it.each<[string, ConnectorEmployee, Partial<ConnectorState>, string]>([
    ['no revision outranks every policy rule', { ...withSlack, activeRevisionId: null }, { channelPolicy: { ...socket, allowed_team_ids: [] } }, 'The employee has no active revision for Passwords approval.'],
    ['Socket Mode on a first Slack outranks its invalid policy', employee, { channelPolicy: { ...socket, mode: 'allowlist' } }, 'Attach Slack with outbound access before proposing a reviewed Socket Mode binding.'],
    ['a first Slack without a policy', employee, { channelPolicy: null }, 'Choose a bounded Slack channel list or explicitly allow unrestricted Slack access before attaching the connector.'],
    ['an invalid policy outranks the missing tokens', withSlack, { channelPolicy: { ...socket, mode: 'allowlist' }, values: {} }, 'The selected Slack channel policy is invalid.'],
    ['the bot token outranks the app token', withSlack, { channelPolicy: socket, values: {} }, 'Slack Socket Mode requires a bot token.'],
    ['the app token', withSlack, { channelPolicy: socket, values: { SLACK_BOT_TOKEN: 'xoxb-1' } }, 'Slack Socket Mode requires an app token.'],
  ])('%s', async (_name, who, change, text) => {
    const ops = fakeOps();
    const after = await attach(ops, { ...selectConnector(slack), step: 'attach', values: tokens, ...change }, slack, who);
    expect(after).toMatchObject({ step: 'attach', error: text, busy: false });
    expect(ops.storeCredential).not.toHaveBeenCalled();
    expect(ops.bindConnectorSecrets).not.toHaveBeenCalled();
  });

  it('lets a valid Socket Mode request through to the proposal, not to a direct binding', async () => {
    const ops = fakeOps({ storeCredential: vi.fn(async () => ({ SLACK_BOT_TOKEN: kRef, SLACK_APP_TOKEN: kRef })) });
    await attach(ops, { ...selectConnector(slack), step: 'attach', values: tokens, channelPolicy: socket }, slack, withSlack);
    expect(ops.getActiveConnectorBindingMigration).toHaveBeenCalledWith({ deploymentId: 'dep-1', connectorRef: 'slack' });
    expect(ops.previewConnectorBindingProposal).toHaveBeenCalled();
    expect(ops.bindConnectorSecrets).not.toHaveBeenCalled();
  });
});

describe('a hired employee', () => {
  const preview = { expectedActiveRevisionId: 'rev-1', proposalFingerprint: 'f', requirementsFingerprint: 'r', requestedEnvironmentNames: ['TELEGRAM_BOT_TOKEN'], secretRefCount: 1 };

  it('stores, binds without a policy and proposes the binding under its own revision, with no tool refs', async () => {
    const ops = fakeOps({
      previewConnectorBindingProposal: vi.fn(async () => preview),
      createConnectorBindingProposal: vi.fn(async () => proposal({ proposalId: 'prop-9' })),
    });
    const state = { ...selectConnector(telegram), step: 'attach' as const, values: { TELEGRAM_BOT_TOKEN: kToken }, channelPolicy: slackPolicyFor('unrestricted') };
    const after = await attach(ops, state, telegram, hired);
    expect(after).toMatchObject({ step: 'approval', connectorBindingProposalId: 'prop-9', connectorBindingPreview: preview, preparedToolRefs: [], values: {}, requestedEnvironmentNames: ['TELEGRAM_BOT_TOKEN'] });
    expect(vi.mocked(ops.bindConnectorSecrets).mock.calls).toEqual([[{ deploymentId: 'dep-1', connectorRef: 'telegram', secretRefs: { TELEGRAM_BOT_TOKEN: kRef }, channelPolicy: null }]]);
    expect(vi.mocked(ops.createConnectorBindingProposal).mock.calls[0]![0]).toMatchObject({ expectedActiveRevisionId: 'rev-1', migrationTaskId: null, replaceProposalId: null });
    expect(ops.initiateEmployeeSecretsSetup).toHaveBeenCalledWith({ deploymentId: 'dep-1', organizationId: 'org-1', connectorBindingProposalId: 'prop-9' });
    expect(ops.prepareConnectorRequirements).not.toHaveBeenCalled();
    expect(JSON.stringify(after)).not.toContain('typed-telegram-token');
  });

  it('names its proposal after the connector and needs an active revision', async () => {
    const ops = fakeOps({ previewConnectorBindingProposal: vi.fn(async () => preview) });
    const state = { ...selectConnector(telegram), step: 'attach' as const, values: { TELEGRAM_BOT_TOKEN: kToken } };
    expect((await attach(ops, state, telegram, hired)).error).toBe('The Telegram binding proposal could not be prepared.');
    expect((await attach(ops, state, telegram, { ...hired, activeRevisionId: '' })).error).toBe('The employee has no active revision for Passwords approval.');
  });

  it('counts a connected connector as attached', () => {
    const state = { ...selectConnector(slack), values: { SLACK_BOT_TOKEN: 'xoxb-1' } };
    expect(canVerify(state, { ...slack, connected: true }, hired)).toBe(true);
    expect(canVerify(state, slack, hired)).toBe(false);
    expect(canVerify(state, { ...slack, connected: true }, employee)).toBe(false);
  });
});

describe('Socket Mode before the live check', () => {
  const appSlack: Connector = { ...slack, credentials: [...slack.credentials, { name: 'SLACK_APP_TOKEN', label: 'App token', required: false, secret: true, formatHint: '' }] };
  it.each<[string, Partial<ConnectorState>, boolean]>([
    ['outbound update of an attached Slack keeps its policy', { channelPolicy: null }, true],
    ['Socket Mode with a workspace and the app token', { channelPolicy: socket, values: { SLACK_BOT_TOKEN: 'b', SLACK_APP_TOKEN: 'a' } }, true],
    ['Socket Mode without the app token', { channelPolicy: socket }, false],
    ['Socket Mode without a workspace', { channelPolicy: { ...socket, allowed_team_ids: [] }, values: { SLACK_BOT_TOKEN: 'b', SLACK_APP_TOKEN: 'a' } }, false],
    ['switched back to outbound, workspaces gone', { channelPolicy: withIngress(socket, 'outbound_only') }, true],
  ])('%s', (_name, change, allowed) => {
    expect(canVerify({ ...selectConnector(appSlack), values: { SLACK_BOT_TOKEN: 'b' }, ...change }, appSlack, withSlack)).toBe(allowed);
  });
});

describe('a binding proposal found on load', () => {
  it.each<[string, BindingProposal, Partial<ConnectorState>]>([
    ['superseded', proposal({ state: 'superseded' }), initialConnectorState()],
    ['ready', proposal({ state: 'ingress_ready' }), { step: 'choose', selectedRef: 'slack', connectorBindingProposalState: 'ingress_ready', connectorBindingProposalId: null }],
    ['failed', proposal({ state: 'failed' }), { step: 'choose', selectedRef: 'slack', connectorBindingProposalState: 'failed', connectorBindingProposalId: null }],
    ['in flight', proposal({ state: 'applying' }), { step: 'choose', selectedRef: 'slack', connectorBindingProposalId: 'prop-1', connectorBindingProposalState: 'applying' }],
    [
      'with an approval request',
      proposal({ state: 'approved', approvalRequestId: 'req-4' }),
      { step: 'approval', selectedRef: 'slack', approvalRequestId: 'req-4', approvalStatus: 'approved', requestedEnvironmentNames: ['SLACK_BOT_TOKEN'], connectorBindingProposalId: 'prop-1', connectorBindingProposalState: 'approved' },
    ],
  ])('%s', (_name, found, expected) => {
    expect(stateFromProposal(slack, found)).toEqual({ ...initialConnectorState(), ...expected });
  });

  it("looks up every connector of a hired employee in order and stops at the first found", async () => {
    const discord = { ...telegram, connectorRef: 'discord' };
    const getConnectorBindingProposal = vi.fn(async ({ connectorRef }: { connectorRef: string }) => (connectorRef === 'telegram' ? null : proposal({ approvalRequestId: 'req-1' })));
    const found = await lookUpProposal({ getConnectorBindingProposal }, [telegram, slack, discord], hired);
    expect(found).toMatchObject({ step: 'approval', selectedRef: 'slack', approvalRequestId: 'req-1' });
    expect(getConnectorBindingProposal.mock.calls.map(([request]) => request)).toEqual([
      { deploymentId: 'dep-1', connectorRef: 'telegram', lookingUp: true },
      { deploymentId: 'dep-1', connectorRef: 'slack', lookingUp: true },
    ]);
  });

  it('looks up only an attached Slack of a managed employee', async () => {
    const getConnectorBindingProposal = vi.fn(async () => null);
    expect(await lookUpProposal({ getConnectorBindingProposal }, [telegram, slack], employee)).toBeNull();
    expect(getConnectorBindingProposal).not.toHaveBeenCalled();
    await lookUpProposal({ getConnectorBindingProposal }, [telegram, slack], withSlack);
    expect(getConnectorBindingProposal.mock.calls).toEqual([[{ deploymentId: 'dep-1', connectorRef: 'slack', lookingUp: true }]]);
  });
});

describe('Select and Back with a Slack proposal', () => {
  const holding = (state: BindingProposal['state']): ConnectorState => ({ ...initialConnectorState(), selectedRef: 'slack', connectorBindingProposalId: 'prop-1', connectorBindingProposalState: state });
  it.each<[BindingProposal['state'], string | null, BindingProposal['state'] | null]>([
    ['rolling', 'prop-1', 'rolling'],
    ['awaiting_review', 'prop-1', 'awaiting_review'],
    ['ingress_ready', null, 'ingress_ready'],
    ['failed', null, 'failed'],
    ['superseded', null, null],
  ])('%s', (proposalState, id, kept) => {
    const selected = selectConnector(slack, holding(proposalState));
    expect(selected).toMatchObject({ step: 'credentials', selectedRef: 'slack', connectorBindingProposalId: id, connectorBindingProposalState: kept });
    const backed = back({ ...holding(proposalState), step: 'approval', approvalRequestId: 'req-1', values: { SLACK_BOT_TOKEN: 'xoxb-1' } });
    expect(backed).toMatchObject({ step: 'choose', approvalRequestId: null, values: {}, connectorBindingProposalId: id, connectorBindingProposalState: kept });
  });

  it('carries nothing to another connector', () => {
    expect(selectConnector(telegram, { ...initialConnectorState(), selectedRef: 'slack', connectorBindingProposalId: 'prop-1', connectorBindingProposalState: 'rolling' })).toEqual(selectConnector(telegram));
    expect(selectConnector(slack, { ...initialConnectorState(), selectedRef: 'telegram', connectorBindingProposalId: 'prop-1', connectorBindingProposalState: 'rolling' })).toEqual(selectConnector(slack));
  });
});
