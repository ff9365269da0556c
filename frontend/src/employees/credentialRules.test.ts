import { describe, expect, it } from 'vitest';
import { idList, publisherCredentialName, slackPolicyFor, slackPolicyValid, withChannels, withIngress, type SlackChannelPolicy } from './credentialRules';

describe('publisher credential names', () => {
  it.each([
    ['acme-data', [], 'ACME_DATA_CREDENTIAL'],
    ['acme-data', ['ACME_DATA_CREDENTIAL'], 'ACME_DATA_CREDENTIAL_2'],
    ['acme-data', ['ACME_DATA_CREDENTIAL', 'ACME_DATA_CREDENTIAL_2'], 'ACME_DATA_CREDENTIAL_3'],
    ['3d-print', [], 'PUBLISHER_3D_PRINT_CREDENTIAL'],
    ['--', [], 'PUBLISHER_CREDENTIAL'],
    ['a'.repeat(100), [], `${'A'.repeat(80)}_CREDENTIAL`],
  ])('%j taken %j gives %j', (slug, taken, name) => {
    expect(publisherCredentialName(slug, taken)).toBe(name);
  });

  it('gives up after 999', () => {
    const taken = ['X_CREDENTIAL', ...Array.from({ length: 998 }, (_, i) => `X_CREDENTIAL_${i + 2}`)];
    expect(() => publisherCredentialName('x', taken)).toThrow('Could not choose a unique publisher credential name.');
  });
});

describe('the Slack channel policy', () => {
  const policy = (patch: Partial<SlackChannelPolicy>): SlackChannelPolicy => ({ ...slackPolicyFor('allowlist'), ...patch });

  it.each([
    ['unrestricted without ids', { mode: 'unrestricted' as const }, true],
    ['unrestricted with ids', { mode: 'unrestricted' as const, allowed_conversation_ids: ['C1'] }, false],
    ['an empty allowlist', {}, false],
    ['an allowlist', { allowed_conversation_ids: ['C1'] }, true],
    ['a default in the list', { allowed_conversation_ids: ['C1', 'C2'], default_conversation_id: 'C2' }, true],
    ['a default outside the list', { allowed_conversation_ids: ['C1'], default_conversation_id: 'C9' }, false],
    ['socket mode without workspace', { allowed_conversation_ids: ['C1'], ingress_mode: 'socket_mode' as const }, false],
    ['socket mode with a workspace', { allowed_conversation_ids: ['C1'], ingress_mode: 'socket_mode' as const, allowed_team_ids: ['T1'] }, true],
  ])('%s', (_name, patch, valid) => {
    expect(slackPolicyValid(policy(patch))).toBe(valid);
  });

  it('edits lists, drops a default no longer listed and clears workspaces when outbound', () => {
    expect(idList(' C1, C2\nC1,,\n C3 ')).toEqual(['C1', 'C2', 'C3']);
    const edited = withChannels(policy({ allowed_conversation_ids: ['C1', 'C2'], default_conversation_id: 'C2' }), 'C1');
    expect(edited.default_conversation_id).toBeUndefined();
    expect(withIngress(policy({ ingress_mode: 'socket_mode', allowed_team_ids: ['T1'] }), 'outbound_only').allowed_team_ids).toEqual([]);
  });
});
