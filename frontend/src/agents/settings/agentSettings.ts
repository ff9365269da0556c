// The agent settings of the application's settings object ("app" in settings.json): read once,
// each change written back into the whole object. Writes are chained so two quick changes never
// lose one another. The LM Studio server key never lives here: one still found under
// "lmStudioApiKey" moves to the credential store, and no write of ours ever carries it.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { parseStored, type SettingsArea } from '../../bridge/settings';
import { kDefaultLmStudioBaseUrl } from '../../core/chatSettings';
import { clampClaudeSessionLimit } from '../sessionSettings';

export type SandboxMode = 'read-only' | 'workspace-write' | 'full-access';
export type ApprovalPolicy = 'untrusted' | 'on-failure' | 'on-request' | 'never';
export type HostPlatform = 'linux' | 'macos' | 'windows';

export interface AgentSettingValues {
  agentSandboxMode: SandboxMode;
  agentApprovalPolicy: ApprovalPolicy;
  agentSearchEnabled: boolean;
  agentNetworkEnabled: boolean;
  agentAutoApproveReads: boolean;
  claudeSessionLimit: number;
  lmStudioBaseUrl: string;
}

export const kLegacyLmStudioKey = 'lmStudioApiKey';
const kSandboxModes: readonly string[] = ['read-only', 'workspace-write', 'full-access'];
const kApprovalPolicies: readonly string[] = ['untrusted', 'on-failure', 'on-request', 'never'];

export function defaultAgentSettings(platform: HostPlatform): AgentSettingValues {
  return {
    agentSandboxMode: platform === 'windows' ? 'full-access' : 'workspace-write',
    agentApprovalPolicy: 'on-request',
    agentSearchEnabled: true,
    agentNetworkEnabled: true,
    agentAutoApproveReads: true,
    claudeSessionLimit: 10,
    lmStudioBaseUrl: kDefaultLmStudioBaseUrl,
  };
}

export function readAgentSettings(stored: unknown, platform: HostPlatform): AgentSettingValues {
  const fields = typeof stored === 'object' && stored !== null ? (stored as Record<string, unknown>) : {};
  const values = defaultAgentSettings(platform);
  const mode = fields.agentSandboxMode;
  // On Windows every stored value reads as full access.
  if (platform !== 'windows' && typeof mode === 'string' && kSandboxModes.includes(mode)) values.agentSandboxMode = mode as SandboxMode;
  const policy = fields.agentApprovalPolicy;
  if (typeof policy === 'string' && kApprovalPolicies.includes(policy)) values.agentApprovalPolicy = policy as ApprovalPolicy;
  for (const key of ['agentSearchEnabled', 'agentNetworkEnabled', 'agentAutoApproveReads'] as const)
    if (typeof fields[key] === 'boolean') values[key] = fields[key];
  values.claudeSessionLimit = clampClaudeSessionLimit(fields.claudeSessionLimit);
  if (typeof fields.lmStudioBaseUrl === 'string') values.lmStudioBaseUrl = fields.lmStudioBaseUrl;
  return values;
}

export function hostPlatform(): HostPlatform {
  const text = `${globalThis.navigator?.platform ?? ''} ${globalThis.navigator?.userAgent ?? ''}`;
  if (/Mac/i.test(text)) return 'macos';
  if (/Win/i.test(text)) return 'windows';
  return 'linux';
}

export interface AgentSettingsStore {
  store: StoreApi<AgentSettingValues>;
  platform: HostPlatform;
  get: () => AgentSettingValues;
  // The values as an agent session's start reads them.
  agentSettings: () => {
    sandboxMode: string;
    approvalPolicy: string;
    searchEnabled: boolean;
    networkEnabled: boolean;
    autoApproveReads: boolean;
    claudeSessionLimit: number;
    lmStudioBaseUrl: string;
  };
  load: () => Promise<void>;
  set: <K extends keyof AgentSettingValues>(key: K, value: AgentSettingValues[K]) => Promise<void>;
  // Moves a key left in the settings object to the credential store through `keep`; the object is
  // rewritten without it only once `keep` succeeded. Answers the key moved, or null.
  moveLegacyLmStudioKey: (keep: (apiKey: string) => Promise<void>) => Promise<string | null>;
}

export function createAgentSettingsStore(options: { area: SettingsArea; platform: HostPlatform }): AgentSettingsStore {
  const { area, platform } = options;
  const store = createStore<AgentSettingValues>()(() => defaultAgentSettings(platform));
  let chain: Promise<unknown> = Promise.resolve();

  const readObject = async (): Promise<Record<string, unknown>> => {
    const parsed = parseStored(await area.read());
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? { ...(parsed as Record<string, unknown>) } : {};
  };
  const writeObject = async (object: Record<string, unknown>) => {
    const { [kLegacyLmStudioKey]: _dropped, ...rest } = object;
    void _dropped;
    await area.write(JSON.stringify(rest));
  };
  const serial = <T>(work: () => Promise<T>): Promise<T> => {
    const run = chain.then(work, work);
    chain = run.catch(() => undefined);
    return run;
  };

  return {
    store,
    platform,
    get: () => store.getState(),
    agentSettings: () => {
      const values = store.getState();
      return {
        sandboxMode: values.agentSandboxMode,
        approvalPolicy: values.agentApprovalPolicy,
        searchEnabled: values.agentSearchEnabled,
        networkEnabled: values.agentNetworkEnabled,
        autoApproveReads: values.agentAutoApproveReads,
        claudeSessionLimit: values.claudeSessionLimit,
        lmStudioBaseUrl: values.lmStudioBaseUrl,
      };
    },
    load: () =>
      serial(async () => {
        try {
          store.setState(readAgentSettings(await readObject(), platform), true);
        } catch (error) {
          console.warn('[settings] Failed to read agent settings:', error);
        }
      }),
    set: (key, value) => {
      store.setState({ [key]: value } as Partial<AgentSettingValues>);
      return serial(async () => {
        const object = await readObject();
        object[key] = value;
        await writeObject(object);
      });
    },
    moveLegacyLmStudioKey: (keep) =>
      serial(async () => {
        const object = await readObject();
        const legacy = object[kLegacyLmStudioKey];
        if (!(kLegacyLmStudioKey in object)) return null;
        if (typeof legacy === 'string' && legacy !== '') await keep(legacy);
        await writeObject(object);
        return typeof legacy === 'string' && legacy !== '' ? legacy : null;
      }),
  };
}
