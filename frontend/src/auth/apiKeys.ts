// The two long-lived vendor keys every signed-in profile holds: the desktop key (MCP publishers,
// managed automation) and the skill key. A key with the wrong scopes is replaced, always creating
// the new key before revoking the old, so a failed revocation never leaves the profile keyless.
import type { KeyProvisioningRun, ProvisioningFailure } from './authStore';

export const kDesktopKeyName = 'Tavro Desktop';
export const kSkillKeyName = 'Tavro Desktop Skills';
export const kDesktopKeyScopes = [
  'publisher:*',
  'managed-deployment:read',
  'managed-deployment:create',
  'managed-deployment:preview',
  'managed-deployment:start',
  'managed-deployment:update',
  'managed-deployment:stop',
  'managed-deployment:delete',
  'organization:read',
  'publisher-definition:read',
  'publisher-definition:create',
  'publisher-definition:update',
  'publisher-pricing:update',
  'oauth-provider:read',
  'oauth-provider:create',
  'oauth-provider:update',
  'oauth-connection:read',
] as const;
export const kSkillKeyScopes = ['publisher:*'] as const;
const kKeyWord = 'tavro';

export const kApiKeyTexts = {
  noProfile: 'Choose an account and workspace before managing API keys',
  revokeWarning: 'The replacement key is active, but the previous key could not be revoked.',
} as const;

export interface ApiKeyRecord {
  id: string;
  key_id: string;
  key_prefix: string;
  key_type?: string;
  name: string;
  organization_id?: string;
  scopes: string[];
  created_at: string | null;
  expires_at: string | null;
  last_used_at: string | null;
  revoked_at: string | null;
}

export type ApiKeyState = 'current' | 'outdated' | 'revoked' | 'expired' | 'unrecognized' | 'missing';

export interface ApiKeyStatus {
  state: ApiKeyState;
  key: ApiKeyRecord | null;
  maskedValue: string | null;
  currentScopes: string[];
  requiredScopes: string[];
  missingScopes: string[];
  unexpectedScopes: string[];
  needsRepair: boolean;
}

export class ApiKeyProvisioningError extends Error {
  constructor(
    message: string,
    readonly status?: number,
  ) {
    super(status === undefined ? message : `${message} (returned HTTP ${status})`);
    this.name = 'ApiKeyProvisioningError';
  }
}

export interface VendorReply {
  status: number;
  body: unknown;
}

export interface ApiKeyDeps {
  request: (method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown) => Promise<VendorReply>;
  context: () => { profileId: string; organizationId: string } | null;
  readSetting: (key: string, profileId: string) => Promise<string | null>;
  writeSetting: (key: string, value: string, profileId: string) => Promise<void>;
  resetMcpConnection?: (profileId: string) => Promise<void>;
  report?: (kind: string, message: string) => void;
  now?: () => number;
}

export const kDesktopKeySetting = 'tavro_api_key';
export const kSkillKeySetting = 'tavro_skill_api_key';

// "tavro_<key id>_<secret>": the id is what the organization's key list knows the key by.
export function keyIdOf(text: string | null): string | null {
  if (text === null) return null;
  const match = /^tavro_([^_]+)_/.exec(text);
  return match?.[1] ?? null;
}

function messageFrom(body: unknown): string | null {
  if (typeof body !== 'object' || body === null) return null;
  const message = (body as Record<string, unknown>).message;
  return typeof message === 'string' && message !== '' ? message : null;
}

function dataOf(body: unknown): unknown {
  return typeof body === 'object' && body !== null ? (body as Record<string, unknown>).data : undefined;
}

export function statusOfRecord(
  record: ApiKeyRecord | null,
  required: readonly string[],
  stored: boolean,
  now: number,
): ApiKeyStatus {
  const requiredScopes = [...required];
  if (record === null) {
    return {
      state: stored ? 'unrecognized' : 'missing',
      key: null,
      maskedValue: null,
      currentScopes: [],
      requiredScopes,
      missingScopes: requiredScopes,
      unexpectedScopes: [],
      needsRepair: true,
    };
  }
  const currentScopes = [...(record.scopes ?? [])];
  const missingScopes = requiredScopes.filter((scope) => !currentScopes.includes(scope));
  const unexpectedScopes = currentScopes.filter((scope) => !requiredScopes.includes(scope));
  let state: ApiKeyState = 'current';
  if (record.revoked_at) state = 'revoked';
  else if (record.expires_at && !(Date.parse(record.expires_at) > now)) state = 'expired';
  else if (missingScopes.length > 0 || unexpectedScopes.length > 0) state = 'outdated';
  return {
    state,
    key: record,
    maskedValue: `${record.key_prefix}••••••••`,
    currentScopes,
    requiredScopes,
    missingScopes,
    unexpectedScopes,
    needsRepair: state !== 'current',
  };
}

export function createApiKeyService(deps: ApiKeyDeps) {
  const now = deps.now ?? Date.now;
  const requireContext = () => {
    const context = deps.context();
    if (context === null) throw new ApiKeyProvisioningError(kApiKeyTexts.noProfile);
    return context;
  };
  const keysPath = (organizationId: string) => `/organizations/${encodeURIComponent(organizationId)}/api-keys`;

  const call = async (text: string, method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown) => {
    let reply: VendorReply;
    try {
      reply = await deps.request(method, path, body);
    } catch (error) {
      throw new ApiKeyProvisioningError(error instanceof Error ? error.message : text);
    }
    if (reply.status >= 400) throw new ApiKeyProvisioningError(messageFrom(reply.body) ?? text, reply.status);
    return reply.body;
  };

  const listKeys = async (organizationId: string, text: string): Promise<ApiKeyRecord[]> => {
    const data = dataOf(await call(text, 'GET', keysPath(organizationId)));
    return Array.isArray(data) ? (data as ApiKeyRecord[]) : [];
  };
  const revoke = (organizationId: string, record: { id: string }) =>
    call('Failed to revoke API key', 'DELETE', `${keysPath(organizationId)}/${encodeURIComponent(record.id)}`);

  const service = {
    async createApiKey(options: { name?: string; keyType?: string; agentIdentityId?: string; scopes?: string[] } = {}) {
      const { organizationId } = requireContext();
      const body = await call('Failed to create API key', 'POST', keysPath(organizationId), {
        name: options.name ?? kDesktopKeyName,
        key_type: options.keyType ?? null,
        agent_identity_id: options.agentIdentityId ?? null,
        scopes: options.scopes ?? [...kDesktopKeyScopes],
      });
      return dataOf(body) as ApiKeyRecord & { api_key: string };
    },

    async inspectDesktopApiKey(keyText?: string): Promise<ApiKeyStatus> {
      const { profileId, organizationId } = requireContext();
      const text = keyText ?? (await deps.readSetting(kDesktopKeySetting, profileId));
      if (!text) return statusOfRecord(null, kDesktopKeyScopes, false, now());
      const keyId = keyIdOf(text);
      if (keyId === null) return statusOfRecord(null, kDesktopKeyScopes, true, now());
      const records = await listKeys(organizationId, 'Failed to inspect API key');
      const record = records.find((candidate) => candidate.key_id === keyId) ?? null;
      return statusOfRecord(record, kDesktopKeyScopes, true, now());
    },

    repairDesktopApiKey: (given?: ApiKeyStatus) => repairOnce(given),

    ensureSkillApiKey: perProfile(async (options: { isCurrent: () => boolean }) => {
      const { profileId, organizationId } = requireContext();
      const stored = await deps.readSetting(kSkillKeySetting, profileId);
      const storedId = keyIdOf(stored);
      if (storedId !== null) {
        const records = await listKeys(organizationId, 'Failed to inspect skill API key');
        const record = records.find((candidate) => candidate.key_id === storedId) ?? null;
        if (record !== null && statusOfRecord(record, kSkillKeyScopes, true, now()).state === 'current') return;
      }
      const created = await service.createApiKey({ name: kSkillKeyName, scopes: [...kSkillKeyScopes] });
      if (!options.isCurrent()) {
        // The sign-in that asked for it is gone; the key must not outlive it.
        await revoke(organizationId, created).catch(() => {});
        return;
      }
      try {
        await deps.writeSetting(kSkillKeySetting, created.api_key, profileId);
      } catch (error) {
        await revoke(organizationId, created).catch(() => {});
        throw error;
      }
      if (storedId === null) return;
      let records: ApiKeyRecord[];
      try {
        records = await listKeys(organizationId, 'Failed to inspect skill API key');
      } catch {
        return;
      }
      const old = records.find((candidate) => candidate.key_id === storedId);
      if (old !== undefined && !old.revoked_at) {
        await revoke(organizationId, old).catch((error: unknown) =>
          console.warn('[Desktop API Access] Stale skill key revoke failed; the old key stays active server-side:', error),
        );
      }
    }),

    async ensureDesktopApiKey(run: KeyProvisioningRun): Promise<ProvisioningFailure | null> {
      try {
        const { profileId } = requireContext();
        const stored = await deps.readSetting(kDesktopKeySetting, profileId);
        if (stored) {
          const status = await service.inspectDesktopApiKey(stored);
          if (status.needsRepair) {
            const repaired = await service.repairDesktopApiKey(status);
            if (repaired.warning !== null) console.warn(repaired.warning);
            await deps.resetMcpConnection?.(profileId).catch(() => {});
          }
        } else {
          const created = await service.createApiKey();
          await deps.writeSetting(kDesktopKeySetting, created.api_key, profileId);
        }
      } catch (error) {
        console.warn('[Auth Store] Failed to ensure API key:', error);
        const status = error instanceof ApiKeyProvisioningError ? error.status : undefined;
        return { message: error instanceof Error ? error.message : String(error), ...(status === undefined ? {} : { status }) };
      }
      try {
        await service.ensureSkillApiKey({ isCurrent: run.isCurrent });
        if (run.isCurrent()) run.skillKeyProvisioned();
      } catch (error) {
        console.warn('[Auth Store] Skill API key provisioning failed; skills and Claude memory will retry on next refresh:', error);
        const status = error instanceof ApiKeyProvisioningError ? error.status : undefined;
        if (status === undefined || status < 400) {
          deps.report?.('auth.skill_key_provisioning_failure', error instanceof Error ? error.message : String(error));
        }
      }
      return null;
    },
  };

  const repairOnce = perProfile(async (given: ApiKeyStatus | undefined) => {
    const { profileId, organizationId } = requireContext();
    const status = given ?? (await service.inspectDesktopApiKey());
    const created = await service.createApiKey();
    try {
      await deps.writeSetting(kDesktopKeySetting, created.api_key, profileId);
    } catch (error) {
      await revoke(organizationId, created).catch(() => {});
      throw error;
    }
    let revokedPreviousKey = false;
    let warning: string | null = null;
    if (status.key !== null && !status.key.revoked_at) {
      try {
        await revoke(organizationId, status.key);
        revokedPreviousKey = true;
      } catch {
        warning = kApiKeyTexts.revokeWarning;
      }
    }
    const fresh: ApiKeyRecord = {
      ...created,
      key_prefix: `${kKeyWord}_${created.key_id}_`,
      last_used_at: null,
      revoked_at: null,
    };
    return { status: statusOfRecord(fresh, kDesktopKeyScopes, true, now()), revokedPreviousKey, warning };
  });
  // One run at a time per profile; a second caller for the same profile shares the first's result.
  function perProfile<A, T>(work: (arg: A) => Promise<T>): (arg: A) => Promise<T> {
    const running = new Map<string, Promise<T>>();
    return (arg) => {
      const key = deps.context()?.profileId ?? '';
      const existing = running.get(key);
      if (existing !== undefined) return existing;
      const run = work(arg).finally(() => running.delete(key));
      running.set(key, run);
      return run;
    };
  }
  return service;
}

export type ApiKeyService = ReturnType<typeof createApiKeyService>;
