import { describe, expect, it, vi } from 'vitest';
import { attach, createConnectorOps, refreshAndApply, selectConnector, verify, type Connector, type ConnectorEmployee, type ConnectorState } from './connectorFlow';
import { createConnectorSetupService, type StoreCredential } from './connectorSetup';
import { slackPolicyFor } from './credentialRules';
import type { ActionClock } from './managedAction';
import { json, scriptedVendor, type Route } from './testVendor';

const kBot = 'xoxb-typed-bot-secret';
const kApp = 'xapp-typed-app-secret';
const ref = (field: string) => `tavro-secrets://11111111-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222/${field}`;
const kRefs = { SLACK_APP_TOKEN: ref('SLACK_APP_TOKEN'), SLACK_BOT_TOKEN: ref('SLACK_BOT_TOKEN') };
const kConnectorPath = '/publishers/tavro-cloud/deployments/dep-1/connectors/slack';
const slack: Connector = {
  connectorRef: 'slack',
  displayName: 'Slack',
  description: '',
  connected: true,
  availableOnThisEmployee: false,
  setupUrl: null,
  credentials: [
    { name: 'SLACK_BOT_TOKEN', label: 'Bot token', required: true, secret: true, formatHint: 'xoxb-' },
    { name: 'SLACK_APP_TOKEN', label: 'App token', required: false, secret: true, formatHint: 'xapp-' },
  ],
};
const slackRef = { kind: 'connector', connector_ref: 'slack', capability: 'messaging' };
const managed: ConnectorEmployee = { deploymentId: 'dep-1', name: 'Scout', organizationId: 'org-1', activeRevisionId: 'rev-1', toolRefs: [slackRef], credentials: [], hired: false };
const socketPolicy = { ...slackPolicyFor('unrestricted'), ingress_mode: 'socket_mode' as const, allowed_team_ids: ['T1'] };
const kClock: ActionClock = { now: () => 0, sleep: async () => {} };
const approved = {
  status: 'approved',
  result_id: 'res-1',
  agent_identity_id: 'agent-1',
  deployment_revision_id: 'rev-2',
  effective_mapping: Object.entries(kRefs).map(([name, uri]) => ({ environment_name: name, ref_uri: uri })),
};

// The cloud publisher's binding proposals as the vendor keeps them: one current proposal, an
// apply under a key applied once however often it is sent, replies that can be lost.
function bindingVendor(options: { proposalState?: string; loseFirstApply?: boolean; extra?: Route[] } = {}) {
  // Sends per key, and the applies that took effect: a key seen before changes nothing.
  const sends = new Map<string, number>();
  const applied: string[] = [];
  let proposal: Record<string, unknown> | null = null;
  let made = 0;
  let lose = options.loseFirstApply ?? false;
  const routes: Route[] = [
    ...(options.extra ?? []),
    { method: 'POST', path: '/publishers/tavro-cloud/connectors/slack/verify', answers: [json({ data: { ok: true, identity: 'scout-bot' } })] },
    { method: 'GET', path: `${kConnectorPath}/migration`, answers: [json({ data: { id: 'mig-1' } })] },
    {
      method: 'POST',
      path: `${kConnectorPath}/proposals/preview`,
      answers: [
        json({
          data: {
            expected_active_revision_id: 'rev-1',
            proposal_fingerprint: 'fp-1',
            requirements_fingerprint: 'rq-1',
            requested_environment_names: ['SLACK_APP_TOKEN', 'SLACK_BOT_TOKEN'],
            secret_ref_count: 2,
          },
        }),
      ],
    },
    {
      method: 'POST',
      path: `${kConnectorPath}/proposals`,
      answers: [
        () => {
          made += 1;
          proposal = { proposal_id: `prop-${made}`, state: 'awaiting_review', requested_environment_names: ['SLACK_APP_TOKEN', 'SLACK_BOT_TOKEN'] };
          return json({ data: { ...proposal, runtime_action: { request_id: 'act-1', state: 'pending' } } });
        },
      ],
    },
    { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed/actions/act-1', answers: [json({ data: { reconciliation: { request_id: 'act-1', state: 'applied' } } })] },
    {
      method: 'GET',
      path: `${kConnectorPath}/proposals`,
      answers: [() => (proposal === null ? json({ message: 'none' }, 404) : json({ data: { ...proposal, state: options.proposalState ?? proposal.state } }))],
    },
    {
      method: 'POST',
      path: /\/proposals\/[^/]+\/apply$/,
      answers: [
        (request) => {
          const key = request.headers.get('Idempotency-Key') ?? '';
          if (!sends.has(key)) {
            applied.push(key);
            if (proposal !== null) proposal = { ...proposal, state: 'ingress_ready' };
          }
          sends.set(key, (sends.get(key) ?? 0) + 1);
          if (lose) {
            lose = false;
            return new TypeError('connection reset');
          }
          return json({ data: { state: 'ingress_ready', runtime_action: { request_id: 'act-1', state: 'applied' } } });
        },
      ],
    },
    {
      method: 'POST',
      path: '/organizations/org-1/managed-agent-secrets/setups',
      answers: [json({ data: { setup_id: 'req-1', launch_url: 'https://passwords.test/c', expires_at: '2099-01-01T00:00:00Z' } })],
    },
  ];
  const vendor = scriptedVendor(routes);
  const store = vi.fn<StoreCredential>(async () => ({ references: kRefs }));
  const getDelegation = vi.fn(async () => approved as Record<string, unknown>);
  const ops = createConnectorOps({
    client: vendor.client,
    service: createConnectorSetupService({ client: vendor.client, storeCredential: store }),
    getDelegation,
    redirectOrigin: 'https://passwords.test',
    clock: kClock,
  });
  const sent = (method: string, path: string | RegExp) =>
    vendor.sent.filter((request) => request.method === method && (typeof path === 'string' ? new URL(request.url).pathname === path : path.test(new URL(request.url).pathname)));
  const bodyOf = async (request: Request | undefined) => (await request!.clone().json()) as Record<string, unknown>;
  return { vendor, ops, store, getDelegation, applied, sends, sent, bodyOf };
}

const typed = (): ConnectorState => ({ ...selectConnector(slack), values: { SLACK_BOT_TOKEN: kBot, SLACK_APP_TOKEN: kApp }, channelPolicy: socketPolicy });

describe('Slack Socket Mode through a binding proposal', () => {
  it('previews, proposes, asks for approval, applies once after a lost reply and ends ingress ready', async () => {
    const stand = bindingVendor({ loseFirstApply: true });
    const verified = await verify(stand.ops, typed(), slack);
    expect(verified).toMatchObject({ step: 'attach', verifiedIdentity: 'scout-bot' });
    const approval = await attach(stand.ops, verified, slack, managed);
    expect(approval).toMatchObject({
      step: 'approval',
      error: null,
      approvalRequestId: 'req-1',
      approvalStatus: 'pending',
      connectorBindingProposalId: 'prop-1',
      connectorBindingProposalState: 'awaiting_review',
      requestedEnvironmentNames: ['SLACK_APP_TOKEN', 'SLACK_BOT_TOKEN'],
      connectorBindingPreview: { expectedActiveRevisionId: 'rev-1', secretRefCount: 2, requestedEnvironmentNames: ['SLACK_APP_TOKEN', 'SLACK_BOT_TOKEN'] },
      values: {},
    });
    const members = { expected_active_revision_id: 'rev-1', migration_task_id: 'mig-1', secret_refs: kRefs, channel_policy: socketPolicy };
    expect(await stand.bodyOf(stand.sent('POST', `${kConnectorPath}/proposals/preview`)[0])).toEqual(members);
    expect(await stand.bodyOf(stand.sent('POST', `${kConnectorPath}/proposals`)[0])).toEqual({ ...members, replace_proposal_id: null });
    expect(await stand.bodyOf(stand.sent('POST', '/organizations/org-1/managed-agent-secrets/setups')[0])).toEqual({
      deployment_id: 'dep-1',
      connector_binding_proposal_id: 'prop-1',
      redirect_origin: 'https://passwords.test',
    });
    // The creation waited for its runtime action; no direct binding and no revision change.
    expect(stand.sent('GET', '/publishers/tavro-agent/deployments/dep-1/managed/actions/act-1')).toHaveLength(1);
    expect(stand.sent('PUT', kConnectorPath)).toHaveLength(0);
    expect(stand.sent('PATCH', '/publishers/tavro-agent/deployments/dep-1/managed')).toHaveLength(0);

    const done = await refreshAndApply(stand.ops, approval, managed, slack);
    expect(done).toMatchObject({ step: 'done', approvalStatus: 'ingress_ready', connectorBindingProposalState: 'ingress_ready', error: null });
    const applies = stand.sent('POST', /\/proposals\/prop-1\/apply$/);
    expect(applies.map((request) => request.headers.get('Idempotency-Key'))).toEqual(['prop-1', 'prop-1']);
    expect(await stand.bodyOf(applies[1])).toEqual({ secret_resolution_result_id: 'res-1' });
    expect(stand.sends.get('prop-1')).toBe(2);
    expect(stand.applied).toEqual(['prop-1']);
    // The refresh read is no look-up: its 404 would be a failure worth reporting.
    expect(stand.sent('GET', `${kConnectorPath}/proposals`)[0]!.headers.has('x-tavro-expected-status')).toBe(false);

    const typedSecrets = [kBot, kApp];
    const withSecret = stand.vendor.sent.filter((request) => request.method !== 'GET' && !new URL(request.url).pathname.endsWith('/verify'));
    for (const request of withSecret) {
      const text = await request.clone().text();
      for (const secret of typedSecrets) expect(text).not.toContain(secret);
    }
    for (const state of [approval, done]) for (const secret of typedSecrets) expect(JSON.stringify(state)).not.toContain(secret);
    expect(stand.store).toHaveBeenCalledTimes(1);
  });

  it('keeps the proposal when the secrets setup fails, and the next try replaces it', async () => {
    const stand = bindingVendor({ extra: [{ method: 'POST', path: '/organizations/org-1/managed-agent-secrets/setups', answers: [json({ message: 'down' }, 503), json({ data: { setup_id: 'req-2', launch_url: 'https://passwords.test/d', expires_at: '2099-01-01T00:00:00Z' } })] }] });
    const first = await attach(stand.ops, { ...typed(), step: 'attach' }, slack, managed);
    expect(first).toMatchObject({ step: 'attach', error: 'The employee secret access could not be authorized.', connectorBindingProposalId: 'prop-1', values: {} });
    expect(first.connectorBindingPreview).not.toBeNull();
    const second = await attach(stand.ops, { ...first, values: { SLACK_BOT_TOKEN: kRefs.SLACK_BOT_TOKEN, SLACK_APP_TOKEN: kRefs.SLACK_APP_TOKEN } }, slack, managed);
    expect(second).toMatchObject({ step: 'approval', connectorBindingProposalId: 'prop-2', approvalRequestId: 'req-2' });
    expect((await stand.bodyOf(stand.sent('POST', `${kConnectorPath}/proposals`)[1])).replace_proposal_id).toBe('prop-1');
  });

  it.each<[string, Route[], string]>([
    ['an empty preview', [{ method: 'POST', path: `${kConnectorPath}/proposals/preview`, answers: [json({ data: {} })] }], 'Vorn did not return the normalized connector binding preview.'],
    ['a failed preview', [{ method: 'POST', path: `${kConnectorPath}/proposals/preview`, answers: [json({ message: 'no' }, 422)] }], 'The connector binding proposal preview could not be prepared.'],
    ['a creation without a proposal', [{ method: 'POST', path: `${kConnectorPath}/proposals`, answers: [json({ data: {} })] }], 'The Slack Socket Mode binding proposal could not be prepared.'],
    ['a failed creation', [{ method: 'POST', path: `${kConnectorPath}/proposals`, answers: [json({ message: 'no' }, 409)] }], 'The connector binding proposal could not be prepared.'],
    ['an unreadable migration', [{ method: 'GET', path: `${kConnectorPath}/migration`, answers: [json({ message: 'no' }, 500)] }], 'The connector migration status could not be read.'],
    [
      'a creation whose runtime action failed',
      [{ method: 'POST', path: `${kConnectorPath}/proposals`, answers: [json({ data: { proposal_id: 'p', state: 'awaiting_review', runtime_action: { request_id: 'act-9', state: 'failed', reason: 'image_pull' } } })] }],
      'Runtime action ended as failed (image pull).',
    ],
  ])('%s is shown and leaves the step', async (_name, extra, text) => {
    const stand = bindingVendor({ extra });
    const after = await attach(stand.ops, { ...typed(), step: 'attach' }, slack, managed);
    expect(after).toMatchObject({ step: 'attach', error: text, busy: false, values: {} });
    expect(stand.sent('POST', '/organizations/org-1/managed-agent-secrets/setups')).toHaveLength(0);
  });

  it('sends no migration task when the connector has none', async () => {
    const stand = bindingVendor({ extra: [{ method: 'GET', path: `${kConnectorPath}/migration`, answers: [json({ message: 'none' }, 404)] }] });
    expect((await attach(stand.ops, { ...typed(), step: 'attach' }, slack, managed)).step).toBe('approval');
    expect((await stand.bodyOf(stand.sent('POST', `${kConnectorPath}/proposals/preview`)[0])).migration_task_id).toBeNull();
    expect(stand.sent('GET', `${kConnectorPath}/migration`)[0]!.headers.get('x-tavro-expected-status')).toBe('404');
  });
});

describe('refreshing a binding proposal', () => {
  const waiting: ConnectorState = {
    ...selectConnector(slack),
    step: 'approval',
    approvalRequestId: 'req-1',
    approvalStatus: 'pending',
    requestedEnvironmentNames: ['SLACK_APP_TOKEN', 'SLACK_BOT_TOKEN'],
    connectorBindingProposalId: 'prop-1',
    connectorBindingProposalState: 'awaiting_review',
  };
  const proposalRead = (body: unknown, status = 200): Route[] => [{ method: 'GET', path: `${kConnectorPath}/proposals`, answers: [json(body, status)] }];

  it.each<[string, Route[], Partial<ConnectorState>]>([
    [
      'another proposal is active',
      proposalRead({ data: { proposal_id: 'prop-7', state: 'awaiting_review' } }),
      { step: 'approval', approvalStatus: 'superseded', error: 'A different Slack Socket Mode binding proposal is active. Start a new setup to replace it.' },
    ],
    ['the proposal failed', proposalRead({ data: { proposal_id: 'prop-1', state: 'failed' } }), { connectorBindingProposalState: 'failed', error: 'This connector binding proposal could not be applied. Start a new setup.' }],
    ['the proposal was replaced', proposalRead({ data: { proposal_id: 'prop-1', state: 'superseded' } }), { connectorBindingProposalState: 'superseded', error: 'This connector binding proposal was replaced. Start a new setup.' }],
    ['the proposal is ready', proposalRead({ data: { proposal_id: 'prop-1', state: 'ingress_ready' } }), { step: 'done', connectorBindingProposalState: 'ingress_ready', error: null }],
    ['an unknown state', proposalRead({ data: { proposal_id: 'prop-1', state: 'paused' } }), { step: 'approval', error: 'Vorn returned an unknown connector proposal state.' }],
    ['a failed read', proposalRead({ message: 'down' }, 502), { step: 'approval', error: 'The connector binding proposal could not be refreshed.' }],
  ])('%s', async (_name, extra, expected) => {
    const stand = bindingVendor({ extra });
    expect(await refreshAndApply(stand.ops, waiting, managed, slack)).toMatchObject({ busy: false, ...expected });
    expect(stand.getDelegation).not.toHaveBeenCalled();
    expect(stand.sent('POST', /\/apply$/)).toHaveLength(0);
  });

  it('names a hired connector by its display name, and keeps waiting while the apply rolls', async () => {
    const other = bindingVendor({ extra: proposalRead({ data: { proposal_id: 'prop-7', state: 'rolling' } }) });
    const hired = { ...managed, hired: true, toolRefs: [] };
    expect((await refreshAndApply(other.ops, waiting, hired, slack)).error).toBe('A different Slack binding proposal is active. Start a new setup to replace it.');
    const rolling = bindingVendor({
      extra: [
        ...proposalRead({ data: { proposal_id: 'prop-1', state: 'approved' } }),
        { method: 'POST', path: /\/apply$/, answers: [json({ data: {} })] },
      ],
    });
    expect(await refreshAndApply(rolling.ops, waiting, managed, slack)).toMatchObject({ step: 'approval', approvalStatus: 'rolling', connectorBindingProposalState: 'rolling', error: null });
  });

  it('only updates the status of a pending approval, and applies nothing without a covering mapping', async () => {
    const stand = bindingVendor({ extra: proposalRead({ data: { proposal_id: 'prop-1', state: 'awaiting_review' } }) });
    stand.getDelegation.mockResolvedValueOnce({ status: 'partially_approved', expires_at: '2099-02-01T00:00:00Z' });
    expect(await refreshAndApply(stand.ops, waiting, managed, slack)).toMatchObject({ step: 'approval', approvalStatus: 'partially_approved', setupExpiresAt: '2099-02-01T00:00:00Z' });
    stand.getDelegation.mockResolvedValueOnce({ ...approved, effective_mapping: approved.effective_mapping.slice(0, 1) });
    expect((await refreshAndApply(stand.ops, waiting, managed, slack)).error).toBe('The approved credential mapping does not cover the connector request.');
    expect(stand.sent('POST', /\/apply$/)).toHaveLength(0);
  });
});
