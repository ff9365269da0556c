// The agent settings: a view of the application settings document, which the settings store
// keeps and writes whole, so an Agent change and any other section's change never lose one
// another. The LM Studio server key never lives there: one still found under "lmStudioApiKey"
// moves to the credential store, and no write ever carries it.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { SettingsArea } from '../../bridge/settings';
import {
  createSettingsStore,
  defaultAgentSandboxMode,
  hostPlatform,
  kDefaultLmStudioBaseUrl,
  kLegacyLmStudioKey,
  readAppSettings,
  type ApprovalPolicy,
  type HostPlatform,
  type SandboxMode,
  type AppSettings,
  type SettingsStore,
} from '../../settings/settingsStore';

export { hostPlatform, kLegacyLmStudioKey, type ApprovalPolicy, type HostPlatform, type SandboxMode };

export interface AgentSettingValues {
  agentSandboxMode: SandboxMode;
  agentApprovalPolicy: ApprovalPolicy;
  agentSearchEnabled: boolean;
  agentNetworkEnabled: boolean;
  agentAutoApproveReads: boolean;
  claudeSessionLimit: number;
  lmStudioBaseUrl: string;
}

const kApprovalPolicies: readonly string[] = ['untrusted', 'on-failure', 'on-request', 'never'];

export function defaultAgentSettings(platform: HostPlatform): AgentSettingValues {
  return {
    agentSandboxMode: defaultAgentSandboxMode(platform),
    agentApprovalPolicy: 'on-request',
    agentSearchEnabled: true,
    agentNetworkEnabled: true,
    agentAutoApproveReads: true,
    claudeSessionLimit: 10,
    lmStudioBaseUrl: kDefaultLmStudioBaseUrl,
  };
}

// The agent keys of a document as the settings store loads it, each of the wrong type at its default.
export function readAgentSettings(stored: unknown, platform: HostPlatform): AgentSettingValues {
  const document = readAppSettings(stored, platform) as unknown as Record<string, unknown>;
  const values = defaultAgentSettings(platform);
  values.agentSandboxMode = document.agentSandboxMode as SandboxMode;
  values.claudeSessionLimit = document.claudeSessionLimit as number;
  const policy = document.agentApprovalPolicy;
  if (typeof policy === 'string' && kApprovalPolicies.includes(policy)) values.agentApprovalPolicy = policy as ApprovalPolicy;
  for (const key of ['agentSearchEnabled', 'agentNetworkEnabled', 'agentAutoApproveReads'] as const)
    if (typeof document[key] === 'boolean') values[key] = document[key];
  if (typeof document.lmStudioBaseUrl === 'string') values.lmStudioBaseUrl = document.lmStudioBaseUrl;
  return values;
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

// Over the page's settings store; tests may give an area instead, which gets a store of its own.
export function createAgentSettingsStore(
  options: { app: SettingsStore; platform?: HostPlatform } | { area: SettingsArea; platform: HostPlatform },
): AgentSettingsStore {
  const app = 'app' in options ? options.app : createSettingsStore({ area: options.area, platform: options.platform });
  const platform = app.platform;
  const view = () => readAgentSettings(app.settings, platform);
  const store = createStore<AgentSettingValues>()(view);
  app.store.subscribe((state, previous) => {
    if (state.app !== previous.app) store.setState(view(), true);
  });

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
    load: () => app.load(),
    set: (key, value) => app.set(key, value as AppSettings[typeof key]),
    moveLegacyLmStudioKey: (keep) => app.moveLegacyLmStudioKey(keep),
  };
}
