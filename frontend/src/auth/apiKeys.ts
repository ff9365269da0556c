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

// The profile a provisioning run works for and its organization, named once when the run starts:
// a switch in the middle must not move the rest of the run to another profile.
export interface KeyContext {
  profileId: string;
  organizationId: string;
}

export interface ApiKeyDeps {
  // A vendor call made with `profileId`'s credentials.
  request: (method: 'GET' | 'POST' | 'DELETE', path: string, body: unknown, profileId: string) => Promise<VendorReply>;
  context: () => KeyContext | null;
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
  const requireContext = (): KeyContext => {
    const context = deps.context();
    if (context === null) throw new ApiKeyProvisioningError(kApiKeyTexts.noProfile);
    return { ...context };
  };
  const keysPath = (organizationId: string) => `/organizations/${encodeURIComponent(organizationId)}/api-keys`;

  const call = async (context: KeyContext, text: string, method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown) => {
    let reply: VendorReply;
    try {
      reply = await deps.request(method, path, body, context.profileId);
    } catch (error) {
      throw new ApiKeyProvisioningError(error instanceof Error ? error.message : text);
    }
    if (reply.status >= 400) throw new ApiKeyProvisioningError(messageFrom(reply.body) ?? text, reply.status);
    return reply.body;
  };

  const listKeys = async (context: KeyContext, text: string): Promise<ApiKeyRecord[]> => {
    const data = dataOf(await call(context, text, 'GET', keysPath(context.organizationId)));
    return Array.isArray(data) ? (data as ApiKeyRecord[]) : [];
  };
  const revoke = (context: KeyContext, record: { id: string }) =>
    call(context, 'Failed to revoke API key', 'DELETE', `${keysPath(context.organizationId)}/${encodeURIComponent(record.id)}`);

  type CreateOptions = { name?: string; keyType?: string; agentIdentityId?: string; scopes?: string[] };
  const create = async (context: KeyContext, options: CreateOptions = {}) => {
    const body = await call(context, 'Failed to create API key', 'POST', keysPath(context.organizationId), {
      name: options.name ?? kDesktopKeyName,
      key_type: options.keyType ?? null,
      agent_identity_id: options.agentIdentityId ?? null,
      scopes: options.scopes ?? [...kDesktopKeyScopes],
    });
    return dataOf(body) as ApiKeyRecord & { api_key: string };
  };

  const inspect = async (context: KeyContext, keyText?: string): Promise<ApiKeyStatus> => {
    const text = keyText ?? (await deps.readSetting(kDesktopKeySetting, context.profileId));
    if (!text) return statusOfRecord(null, kDesktopKeyScopes, false, now());
    const keyId = keyIdOf(text);
    if (keyId === null) return statusOfRecord(null, kDesktopKeyScopes, true, now());
    const records = await listKeys(context, 'Failed to inspect API key');
    const record = records.find((candidate) => candidate.key_id === keyId) ?? null;
    return statusOfRecord(record, kDesktopKeyScopes, true, now());
  };

  // One run at a time per profile; a second caller for the same profile shares the first's result.
  function perProfile<A, T>(work: (context: KeyContext, arg: A) => Promise<T>): (context: KeyContext, arg: A) => Promise<T> {
    const running = new Map<string, Promise<T>>();
    return (context, arg) => {
      const existing = running.get(context.profileId);
      if (existing !== undefined) return existing;
      const run = work(context, arg).finally(() => running.delete(context.profileId));
      running.set(context.profileId, run);
      return run;
    };
  }

  const repair = perProfile(async (context: KeyContext, given: ApiKeyStatus | undefined) => {
    const status = given ?? (await inspect(context));
    const created = await create(context);
    try {
      await deps.writeSetting(kDesktopKeySetting, created.api_key, context.profileId);
    } catch (error) {
      await revoke(context, created).catch(() => {});
      throw error;
    }
    let revokedPreviousKey = false;
    let warning: string | null = null;
    if (status.key !== null && !status.key.revoked_at) {
      try {
        await revoke(context, status.key);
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

  const ensureSkill = perProfile(async (context: KeyContext, options: { isCurrent: () => boolean }) => {
    const stored = await deps.readSetting(kSkillKeySetting, context.profileId);
    const storedId = keyIdOf(stored);
    if (storedId !== null) {
      const records = await listKeys(context, 'Failed to inspect skill API key');
      const record = records.find((candidate) => candidate.key_id === storedId) ?? null;
      if (record !== null && statusOfRecord(record, kSkillKeyScopes, true, now()).state === 'current') return;
    }
    const created = await create(context, { name: kSkillKeyName, scopes: [...kSkillKeyScopes] });
    if (!options.isCurrent()) {
      // The sign-in that asked for it is gone; the key must not outlive it.
      await revoke(context, created).catch(() => {});
      return;
    }
    try {
      await deps.writeSetting(kSkillKeySetting, created.api_key, context.profileId);
    } catch (error) {
      await revoke(context, created).catch(() => {});
      throw error;
    }
    if (storedId === null) return;
    let records: ApiKeyRecord[];
    try {
      records = await listKeys(context, 'Failed to inspect skill API key');
    } catch {
      return;
    }
    const old = records.find((candidate) => candidate.key_id === storedId);
    if (old !== undefined && !old.revoked_at) {
      await revoke(context, old).catch((error: unknown) =>
        console.warn('[Desktop API Access] Stale skill key revoke failed; the old key stays active server-side:', error),
      );
    }
  });

  // Each operation names its profile and organization when it starts and keeps them to the end.
  const service = {
    createApiKey: (options: CreateOptions = {}) => create(requireContext(), options),

    inspectDesktopApiKey: async (keyText?: string): Promise<ApiKeyStatus> => inspect(requireContext(), keyText),

    repairDesktopApiKey: async (given?: ApiKeyStatus) => repair(requireContext(), given),

    ensureSkillApiKey: async (options: { isCurrent: () => boolean }) => ensureSkill(requireContext(), options),

    async ensureDesktopApiKey(run: KeyProvisioningRun): Promise<ProvisioningFailure | null> {
      let context: KeyContext;
      try {
        context = requireContext();
        const stored = await deps.readSetting(kDesktopKeySetting, context.profileId);
        if (stored) {
          const status = await inspect(context, stored);
          if (status.needsRepair) {
            const repaired = await repair(context, status);
            if (repaired.warning !== null) console.warn(repaired.warning);
            await deps.resetMcpConnection?.(context.profileId).catch(() => {});
          }
        } else {
          const created = await create(context);
          await deps.writeSetting(kDesktopKeySetting, created.api_key, context.profileId);
        }
      } catch (error) {
        console.warn('[Auth Store] Failed to ensure API key:', error);
        const status = error instanceof ApiKeyProvisioningError ? error.status : undefined;
        return { message: error instanceof Error ? error.message : String(error), ...(status === undefined ? {} : { status }) };
      }
      try {
        await ensureSkill(context, { isCurrent: run.isCurrent });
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
  return service;
}

export type ApiKeyService = ReturnType<typeof createApiKeyService>;
