import { describe, expect, it, vi } from 'vitest';
import { createConnectorSetupService, storeStep, verifyStep, type CredentialsStep, type StoreCredential } from './connectorSetup';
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
