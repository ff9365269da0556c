import { describe, expect, it, vi } from 'vitest';
import {
  createApiKeyService,
  kApiKeyTexts,
  kDesktopKeyScopes,
  kDesktopKeySetting,
  kSkillKeySetting,
  statusOfRecord,
  type ApiKeyRecord,
  type VendorReply,
} from './apiKeys';

const kNow = Date.parse('2026-06-01T00:00:00Z');

function record(keyId: string, scopes: readonly string[], extra: Partial<ApiKeyRecord> = {}): ApiKeyRecord {
  return {
    id: `rec-${keyId}`,
    key_id: keyId,
    key_prefix: `tavro_${keyId}_`,
    name: 'Tavro Desktop',
    scopes: [...scopes],
    created_at: '2026-01-01T00:00:00Z',
    expires_at: null,
    last_used_at: null,
    revoked_at: null,
    ...extra,
  };
}

// Each organization's key list as the vendor keeps it, and each profile's stored settings. The
// window starts on profile p1 of org-1; `switchTo` makes another profile active, as the switcher does.
function vendor(initial: ApiKeyRecord[] = []) {
  const keysByOrg = new Map<string, ApiKeyRecord[]>([['org-1', [...initial]]]);
  const keysOf = (org: string) => keysByOrg.get(org) ?? keysByOrg.set(org, []).get(org)!;
  const settingsByProfile = new Map<string, Map<string, string>>();
  const settingsOf = (profileId: string) => settingsByProfile.get(profileId) ?? settingsByProfile.set(profileId, new Map()).get(profileId)!;
  const settings = settingsOf('p1');
  const revoked: string[] = [];
  // Every vendor call as "METHOD org profile", the profile being whose credentials it carried.
  const calls: string[] = [];
  let serial = 0;
  let context = { profileId: 'p1', organizationId: 'org-1' };
  const switchTo = (profileId: string, organizationId: string) => (context = { profileId, organizationId });
  const state = { failRevoke: false, beforeCreate: () => {} };
  const request = vi.fn(async (method: string, path: string, body: unknown, profileId: string): Promise<VendorReply> => {
    const org = path.split('/')[2] ?? '';
    calls.push(`${method} ${org} ${profileId}`);
    const keys = keysOf(org);
    if (method === 'GET') return { status: 200, body: { data: keys } };
    if (method === 'POST') {
      state.beforeCreate();
      const fields = body as { name: string; scopes: string[] };
      const created = { ...record(`new${++serial}`, fields.scopes, { name: fields.name, organization_id: org }) };
      keys.push(created);
      return { status: 201, body: { data: { ...created, api_key: `tavro_${created.key_id}_secret` } } };
    }
    if (state.failRevoke) return { status: 500, body: { message: 'revoke broke' } };
    revoked.push(path.split('/').pop() ?? '');
    return { status: 204, body: null };
  });
  const service = createApiKeyService({
    request,
    context: () => context,
    readSetting: async (key, profileId) => settingsOf(profileId).get(key) ?? null,
    writeSetting: async (key, value, profileId) => void settingsOf(profileId).set(key, value),
    now: () => kNow,
  });
  const run = { profileId: 'p1', isCurrent: () => true, skillKeyProvisioned: vi.fn() };
  return { service, settings, settingsOf, keysOf, revoked, calls, switchTo, request, state, run };
}

describe('the key status', () => {
  it.each([
    { name: 'exact scopes are current', rec: record('k', kDesktopKeyScopes), state: 'current' },
    { name: 'an extra scope is outdated', rec: record('k', [...kDesktopKeyScopes, 'admin:*']), state: 'outdated' },
    { name: 'a missing scope is outdated', rec: record('k', kDesktopKeyScopes.slice(1)), state: 'outdated' },
    { name: 'revocation wins over expiry', rec: record('k', kDesktopKeyScopes, { revoked_at: '2026-02-01', expires_at: '2026-03-01' }), state: 'revoked' },
    { name: 'an expiry now or past is expired', rec: record('k', kDesktopKeyScopes, { expires_at: '2026-06-01T00:00:00Z' }), state: 'expired' },
    { name: 'a future expiry is current', rec: record('k', kDesktopKeyScopes, { expires_at: '2027-01-01' }), state: 'current' },
  ])('$name', ({ rec, state }) => {
    const status = statusOfRecord(rec, kDesktopKeyScopes, true, kNow);
    expect(status.state).toBe(state);
    expect(status.needsRepair).toBe(state !== 'current');
  });

  it.each([
    { name: 'no stored key is missing', stored: undefined, state: 'missing' },
    { name: 'a key not in the key form is unrecognized', stored: 'sk-live-1234', state: 'unrecognized' },
    { name: 'a key the organization does not know is unrecognized', stored: 'tavro_gone_secret', state: 'unrecognized' },
  ])('$name', async ({ stored, state }) => {
    const { service, settings } = vendor([record('k', kDesktopKeyScopes)]);
    if (stored !== undefined) settings.set(kDesktopKeySetting, stored);
    const status = await service.inspectDesktopApiKey();
    expect(status).toMatchObject({ state, currentScopes: [], missingScopes: [...kDesktopKeyScopes] });
  });
});

describe('desktop key provisioning at sign-in', () => {
  it('replaces a key with an extra scope and revokes it after the new one is stored', async () => {
    const { service, settings, revoked, run } = vendor([record('old', [...kDesktopKeyScopes, 'admin:*'])]);
    settings.set(kDesktopKeySetting, 'tavro_old_secret');
    expect(await service.ensureDesktopApiKey(run)).toBeNull();
    expect(settings.get(kDesktopKeySetting)).toBe('tavro_new1_secret');
    expect(revoked).toContain('rec-old');
  });

  it('replaces an unrecognized key without trying to revoke anything', async () => {
    const { service, settings, revoked } = vendor();
    settings.set(kDesktopKeySetting, 'not-a-tavro-key');
    const repaired = await service.repairDesktopApiKey(await service.inspectDesktopApiKey());
    expect(repaired).toMatchObject({ revokedPreviousKey: false, warning: null, status: { state: 'current' } });
    expect(revoked).toEqual([]);
  });

  it('answers the new key with a warning when the old one cannot be revoked', async () => {
    const { service, settings, state } = vendor([record('old', ['publisher:*'])]);
    settings.set(kDesktopKeySetting, 'tavro_old_secret');
    state.failRevoke = true;
    const repaired = await service.repairDesktopApiKey();
    expect(repaired).toMatchObject({ revokedPreviousKey: false, warning: kApiKeyTexts.revokeWarning });
    expect(repaired.status.maskedValue).toBe('tavro_new1_••••••••');
    expect(settings.get(kDesktopKeySetting)).toBe('tavro_new1_secret');
  });

  it('hands back the HTTP status of a failed creation', async () => {
    const { service, request, run } = vendor();
    request.mockResolvedValueOnce({ status: 403, body: { message: 'Forbidden here' } });
    expect(await service.ensureDesktopApiKey(run)).toEqual({
      message: 'Forbidden here (returned HTTP 403)',
      status: 403,
    });
  });
});

describe('skill key provisioning', () => {
  it('replaces a skill key with a scope beyond publisher:*', async () => {
    const { service, settings, revoked } = vendor([record('skill', ['publisher:*', 'organization:read'])]);
    settings.set(kSkillKeySetting, 'tavro_skill_secret');
    await service.ensureSkillApiKey({ isCurrent: () => true });
    expect(settings.get(kSkillKeySetting)).toBe('tavro_new1_secret');
    expect(revoked).toEqual(['rec-skill']);
  });

  it('keeps a current skill key untouched', async () => {
    const { service, settings, request } = vendor([record('skill', ['publisher:*'])]);
    settings.set(kSkillKeySetting, 'tavro_skill_secret');
    await service.ensureSkillApiKey({ isCurrent: () => true });
    expect(request.mock.calls.map(([method]) => method)).toEqual(['GET']);
  });

  it('revokes a key created for a sign-in that a profile switch superseded, in the organization it was made in', async () => {
    const { service, settingsOf, keysOf, revoked, calls, switchTo, state } = vendor();
    let current = true;
    state.beforeCreate = () => {
      switchTo('p2', 'org-2');
      current = false;
    };
    await service.ensureSkillApiKey({ isCurrent: () => current });
    expect(keysOf('org-1').map((key) => key.id)).toEqual(['rec-new1']);
    expect(revoked).toEqual(['rec-new1']);
    expect(calls).toEqual(['POST org-1 p1', 'DELETE org-1 p1']);
    expect(settingsOf('p1').has(kSkillKeySetting)).toBe(false);
    expect(settingsOf('p2').has(kSkillKeySetting)).toBe(false);
  });
});

describe('provisioning across a profile switch', () => {
  it('stores the desktop key created before a switch on the profile that asked for it', async () => {
    const { service, settingsOf, keysOf, calls, switchTo, state, run } = vendor();
    state.beforeCreate = () => switchTo('p2', 'org-2');
    expect(await service.ensureDesktopApiKey({ ...run, isCurrent: () => false })).toBeNull();
    expect(settingsOf('p1').get(kDesktopKeySetting)).toBe('tavro_new1_secret');
    expect(settingsOf('p2').size).toBe(0);
    expect(keysOf('org-2')).toEqual([]);
    // The skill key, created for the superseded sign-in, is undone in the same organization.
    expect(calls).toEqual(['POST org-1 p1', 'POST org-1 p1', 'DELETE org-1 p1']);
  });

  it('replaces and revokes an outdated desktop key in its own organization when a switch lands mid-repair', async () => {
    const { service, settingsOf, keysOf, revoked, calls, switchTo, state } = vendor([record('old', ['publisher:*'])]);
    settingsOf('p1').set(kDesktopKeySetting, 'tavro_old_secret');
    state.beforeCreate = () => switchTo('p2', 'org-2');
    const repaired = await service.repairDesktopApiKey();
    expect(repaired.revokedPreviousKey).toBe(true);
    expect(revoked).toEqual(['rec-old']);
    expect(calls).toEqual(['GET org-1 p1', 'POST org-1 p1', 'DELETE org-1 p1']);
    expect(settingsOf('p1').get(kDesktopKeySetting)).toBe('tavro_new1_secret');
    expect(settingsOf('p2').size).toBe(0);
    expect(keysOf('org-1').find((key) => key.id === 'rec-old')).toBeDefined();
  });
});
