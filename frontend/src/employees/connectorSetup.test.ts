import { describe, expect, it, vi } from 'vitest';
import { attachRefusal, createConnectorSetupService, readBackFailure, storeStep, verifyStep, type CredentialsStep, type StoreCredential } from './connectorSetup';
import { slackPolicyFor, type SlackChannelPolicy } from './credentialRules';
import { json, scriptedVendor } from './testVendor';

const kVerify = '/publishers/tavro-cloud/connectors/slack/verify';
const start = (values: Record<string, string>): CredentialsStep => ({ step: 'credentials', values, verifiedIdentity: null, error: null });
const slack = { connectorRef: 'slack', liveVerify: true };

function setup(answers: Array<Response | Error>, store: StoreCredential = vi.fn(async () => ({ references: {} }))) {
  const vendor = scriptedVendor([{ method: 'POST', path: kVerify, answers }]);
  return { vendor, store, service: createConnectorSetupService({ client: vendor.client, storeCredential: store }) };
}

describe('verifying connector credentials', () => {
  it.each<[string, Array<Response | Error>, Partial<CredentialsStep>]>([
    ['a verified bot', [json({ data: { ok: true, identity: 'tavro-bot' } })], { step: 'attach', verifiedIdentity: 'tavro-bot', error: null }],
    ['verified without a name', [json({ data: { ok: true } })], { step: 'attach', verifiedIdentity: 'verified' }],
    ['a rejection', [json({ data: { ok: false, failure_reason: 'invalid_auth' } })], { step: 'credentials', error: 'The provider rejected these credentials: invalid_auth.' }],
    ['a rejection without a reason', [json({ data: { ok: false } })], { step: 'credentials', error: 'The provider rejected these credentials: unknown reason.' }],
    ['a failed call', [json({ message: 'down' }, 502)], { step: 'credentials', error: 'Verification request failed. Try again.' }],
    ['no connection', [new TypeError('offline')], { step: 'credentials', error: 'Verification request failed. Try again.' }],
  ])('%s', async (_name, answers, expected) => {
    const { vendor, service } = setup(answers);
    expect(await verifyStep(start({ SLACK_BOT_TOKEN: ' xoxb-1 ', SLACK_APP_TOKEN: '' }), slack, service)).toMatchObject(expected);
    expect(await vendor.sent[0]!.clone().json()).toEqual({ credentials: { SLACK_BOT_TOKEN: 'xoxb-1' } });
  });

  it('sends nothing for a connector without a live check or for existing Passwords fields', async () => {
    const { vendor, service } = setup([json({ data: { ok: true } })]);
    expect(await verifyStep(start({ TOKEN: 'x' }), { connectorRef: 'github', liveVerify: false }, service)).toMatchObject({ step: 'attach', verifiedIdentity: null });
    const reused = start({ SLACK_BOT_TOKEN: 'tavro-secrets://v/i/SLACK_BOT_TOKEN', SLACK_APP_TOKEN: '' });
    expect(await verifyStep(reused, slack, service)).toMatchObject({ step: 'attach', verifiedIdentity: 'Existing Tavro Passwords fields' });
    expect(vendor.sent).toHaveLength(0);
  });
});

describe('storing connector credentials', () => {
  const target = { deploymentId: 'dep-1', employeeName: 'Ada', connectorRef: 'slack', connectorName: 'Slack' };

  it("stores the typed values in the employee's vault and clears them from the state", async () => {
    const store = vi.fn<StoreCredential>(async () => ({ references: { SLACK_BOT_TOKEN: 'tavro-secrets://v/i/SLACK_BOT_TOKEN' } }));
    const { service } = setup([], store);
    const stepped = await storeStep({ ...start({ SLACK_BOT_TOKEN: ' xoxb-1 ', SLACK_APP_TOKEN: ' ' }), step: 'attach' }, target, service);
    expect(store.mock.calls).toEqual([[{ deploymentId: 'dep-1', title: 'Ada - Slack', serviceName: 'slack', fields: [{ name: 'SLACK_BOT_TOKEN', value: 'xoxb-1' }] }]]);
    expect(stepped.references).toEqual({ SLACK_BOT_TOKEN: 'tavro-secrets://v/i/SLACK_BOT_TOKEN' });
    expect(stepped.state.values).toEqual({});
    expect(JSON.stringify(stepped)).not.toContain('xoxb-1');
  });

  it('reuses existing Passwords references without a store, and words a refused store', async () => {
    const store = vi.fn<StoreCredential>(async () => {
      throw new Error('Unlock Tavro Passwords first');
    });
    const { service } = setup([], store);
    const reused = await storeStep(start({ SLACK_BOT_TOKEN: 'tavro-secrets://v/i/SLACK_BOT_TOKEN' }), target, service);
    expect(reused.references).toEqual({ SLACK_BOT_TOKEN: 'tavro-secrets://v/i/SLACK_BOT_TOKEN' });
    expect(store).not.toHaveBeenCalled();
    await expect(storeStep(start({ SLACK_BOT_TOKEN: 'xoxb-1' }), target, service)).rejects.toThrow('The credential could not be stored.');
  });
});

describe('attaching a connector to a managed employee', () => {
  const open: SlackChannelPolicy = slackPolicyFor('unrestricted');
  const socket: SlackChannelPolicy = { ...open, ingress_mode: 'socket_mode', allowed_team_ids: ['T1'] };
  const tokens = { SLACK_BOT_TOKEN: 'xoxb-1', SLACK_APP_TOKEN: 'xapp-1' };
  const base = { activeRevisionId: 'rev-1' as string | null, connectorRef: 'slack', slackAttached: true, policy: null as SlackChannelPolicy | null, values: tokens as Record<string, string> };

  it.each<[string, Partial<typeof base>, string | null]>([
    ['no active revision', { activeRevisionId: null }, 'The employee has no active revision for Passwords approval.'],
    ['Socket Mode before Slack is attached', { slackAttached: false, policy: socket }, 'Attach Slack with outbound access before proposing a reviewed Socket Mode binding.'],
    ['a new Slack without a policy', { slackAttached: false }, 'Choose a bounded Slack channel list or explicitly allow unrestricted Slack access before attaching the connector.'],
    ['an invalid policy', { policy: { ...open, mode: 'allowlist' } }, 'The selected Slack channel policy is invalid.'],
    ['Socket Mode without a workspace', { policy: { ...socket, allowed_team_ids: [] } }, 'The selected Slack channel policy is invalid.'],
    ['Socket Mode without a bot token', { policy: socket, values: { SLACK_APP_TOKEN: 'xapp-1' } }, 'Slack Socket Mode requires a bot token.'],
    ['Socket Mode without an app token', { policy: socket, values: { SLACK_BOT_TOKEN: 'xoxb-1', SLACK_APP_TOKEN: ' ' } }, 'Slack Socket Mode requires an app token.'],
    ['Socket Mode with everything', { policy: socket }, null],
    ['a new Slack, unrestricted', { slackAttached: false, policy: open }, null],
    ['another connector', { connectorRef: 'telegram', slackAttached: false }, null],
  ])('%s', (_name, change, refusal) => {
    expect(attachRefusal({ ...base, ...change })).toBe(refusal);
  });
});

describe('the read-back after an attach', () => {
  const ref = { kind: 'connector', connector_ref: 'slack', capability: 'messaging' };
  const credential = { name: 'SLACK_BOT_TOKEN', ref_uri: 'tavro-secrets://v/i/SLACK_BOT_TOKEN', binding: 'reference_env', binding_target: 'SLACK_BOT_TOKEN', kind: 'api_key' };
  const expected = { agentIdentityId: 'id-1', resultId: 'res-1', revisionId: 'rev-2', toolRefs: [{ kind: 'web' }, ref], credentials: [credential] };
  const read = { agentIdentityId: 'id-1', secretResolutionResultId: 'res-1', activeRevisionId: 'rev-2', toolRefs: [ref, { kind: 'web' }], credentials: [credential] };

  it('accepts the same records in another order and key order, with undefined members', () => {
    const reordered = { ...read, credentials: [{ kind: 'api_key', binding_target: 'SLACK_BOT_TOKEN', binding: 'reference_env', ref_uri: credential.ref_uri, name: credential.name, note: undefined }] };
    expect(readBackFailure(reordered, expected)).toBeNull();
  });

  it('names everything the read-back lacks', () => {
    expect(readBackFailure({ ...read, toolRefs: [ref, ref], activeRevisionId: 'rev-1', secretResolutionResultId: null }, expected)).toBe(
      'The connector update returned success, but the read-back does not show the approved Passwords result, the connector tools, a new active revision. Treat the Employee as not attached and retry.',
    );
  });
});
