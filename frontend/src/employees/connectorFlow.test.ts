import { describe, expect, it, vi } from 'vitest';
import {
  attach,
  back,
  canVerify,
  refreshAndApply,
  selectConnector,
  verify,
  withConnectorRef,
  type Connector,
  type ConnectorEmployee,
  type ConnectorOps,
  type ConnectorState,
} from './connectorFlow';
import { slackPolicyFor, withChannels } from './credentialRules';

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
