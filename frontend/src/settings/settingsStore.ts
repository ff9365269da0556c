// The application settings document ("app" in settings.json): one object that every area reads
// and only this store writes. Each change replaces the in-memory document at once and sends the
// whole of it; two quick changes send two saves and the later one carries both.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { parseStored, type SettingsArea } from '../bridge/settings';
import { kDefaultChatModel, kDefaultLmStudioBaseUrl, type AppSettingsSource, type RoutingPreference } from '../core/chatSettings';

export { kDefaultChatModel, kDefaultLmStudioBaseUrl, type RoutingPreference };

export type HostPlatform = 'linux' | 'macos' | 'windows';
export type SandboxMode = 'read-only' | 'workspace-write' | 'full-access';
export type ApprovalPolicy = 'untrusted' | 'on-failure' | 'on-request' | 'never';

export interface WorktreeHousekeeping {
  enabled: boolean;
  buildFolderIdleHours: number;
  buildFolderBusyHours: number;
  archivedWorktreeDays: number;
  orphanWorktreeDays: number;
  intervalHours: number;
  excludedRepositories: string[];
}

export const DEFAULT_CLAUDE_SESSION_LIMIT = 10;
export const MIN_CLAUDE_SESSION_LIMIT = 1;
export const MAX_CLAUDE_SESSION_LIMIT = 20;
export const DEFAULT_WORKTREE_HOUSEKEEPING: Readonly<WorktreeHousekeeping> = Object.freeze({
  enabled: false,
  buildFolderIdleHours: 48,
  buildFolderBusyHours: 6,
  archivedWorktreeDays: 7,
  orphanWorktreeDays: 7,
  intervalHours: 3,
  excludedRepositories: [],
});

// An LM Studio server key found in an older document; it belongs in the credential store.
export const kLegacyLmStudioKey = 'lmStudioApiKey';

function defaultsFor(platform: HostPlatform) {
  return {
    chatDefaultModel: kDefaultChatModel,
    chatMaxHistoryMessages: 50,
    chatEnterToSend: true,
    chatThinkingExpanded: false,
    chatMaxToolIterations: 0,
    chatRoutingPreference: 'fastest' as RoutingPreference,
    autoCompactEnabled: true,
    autoCompactThreshold: 85,
    autoCompactPreserveMessages: 10,
    compactSyntheticTranscript: true,
    editorFontSize: 14,
    editorTabSize: 2,
    editorWordWrap: true,
    completionEnabled: true,
    completionDelay: 300,
    completionMaxSuggestionLines: 6,
    completionModelId: kDefaultChatModel,
    completionDisabledLanguages: ['markdown', 'plaintext'] as string[],
    showBalance: true,
    lowBalanceThreshold: 1,
    autoTopUpEnabled: false,
    autoTopUpThreshold: 5,
    autoTopUpAmount: 25,
    cryptoAutoApproveLimit: 0.1,
    preferredPaymentMethod: 'vezarevezu' as 'vezarevezu' | 'crypto',
    enablePaymentFallback: true,
    semanticIndexingEnabled: false,
    historySemanticSearchEnabled: true,
    memoryEnabled: true,
    sourceRetentionEnabled: false,
    claudeMemoryInterceptEnabled: true,
    claudeMemoryMigrateOnStartup: true,
    claudeMemoryProjectId: null as string | null,
    claudeMemoryBranchId: null as string | null,
    claudeMemoryDatabaseName: null as string | null,
    claudeMemoryProvisioningByProfile: {} as Record<string, { projectId: string; branchId: string; databaseName: string }>,
    historySyncEnabled: true,
    historySyncProjectId: null as string | null,
    historySyncBranchId: null as string | null,
    historySyncDatabaseName: null as string | null,
    historySyncDestinations: {} as Record<string, unknown>,
    historySyncLastSyncedAt: null as number | null,
    agentSandboxMode: defaultAgentSandboxMode(platform),
    agentApprovalPolicy: 'on-request' as ApprovalPolicy,
    agentSearchEnabled: true,
    agentNetworkEnabled: true,
    agentAutoApproveReads: true,
    lmStudioBaseUrl: kDefaultLmStudioBaseUrl,
    claudeReasoningEffort: 'medium',
    claudeSessionLimit: DEFAULT_CLAUDE_SESSION_LIMIT,
    worktreeHousekeeping: DEFAULT_WORKTREE_HOUSEKEEPING as WorktreeHousekeeping,
    voiceAutoSubmit: true,
    voiceCleanupEnabled: true,
    voiceCustomVocabulary: [] as string[],
    meetingAutoDetectEnabled: true,
    meetingTemplateId: 'discovery',
    meetingCustomTemplates: [] as unknown[],
    meetingSkippedCalendarEvents: [] as unknown[],
    meetingStableSpeakers: false,
    meetingAudioPrimed: false,
    telemetryEnabled: true,
  };
}

export type AppSettings = ReturnType<typeof defaultsFor>;
export type AppSettingKey = keyof AppSettings;

export function defaultAgentSandboxMode(platform: HostPlatform): SandboxMode {
  return platform === 'windows' ? 'full-access' : 'workspace-write';
}

const kSandboxModes: readonly string[] = ['read-only', 'workspace-write', 'full-access'];

// On Windows the agents run unconfined whatever was stored.
export function resolveAgentSandboxMode(value: unknown, platform: HostPlatform): SandboxMode {
  if (platform === 'windows') return 'full-access';
  return typeof value === 'string' && kSandboxModes.includes(value) ? (value as SandboxMode) : defaultAgentSandboxMode(platform);
}

export function resolveClaudeSessionLimit(value: unknown): number {
  if (value === null || value === undefined) return DEFAULT_CLAUDE_SESSION_LIMIT;
  if (typeof value === 'string' && value.trim() === '') return DEFAULT_CLAUDE_SESSION_LIMIT;
  const number = typeof value === 'number' ? value : typeof value === 'string' ? Number(value) : NaN;
  if (!Number.isFinite(number)) return DEFAULT_CLAUDE_SESSION_LIMIT;
  return Math.min(MAX_CLAUDE_SESSION_LIMIT, Math.max(MIN_CLAUDE_SESSION_LIMIT, Math.floor(number)));
}

const kHousekeepingHours = ['buildFolderIdleHours', 'buildFolderBusyHours', 'archivedWorktreeDays', 'orphanWorktreeDays', 'intervalHours'] as const;

function housekeepingNumber(value: unknown, fallback: number): number {
  const number = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(number)) return fallback;
  return Math.min(8760, Math.max(1, Math.round(number)));
}

export function resolveWorktreeHousekeeping(value: unknown): WorktreeHousekeeping {
  const fields = typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const resolved: WorktreeHousekeeping = { ...DEFAULT_WORKTREE_HOUSEKEEPING, excludedRepositories: [] };
  for (const key of kHousekeepingHours) resolved[key] = housekeepingNumber(fields[key], DEFAULT_WORKTREE_HOUSEKEEPING[key]);
  resolved.enabled = fields.enabled === true;
  const repositories = Array.isArray(fields.excludedRepositories) ? (fields.excludedRepositories as unknown[]) : [];
  for (const entry of repositories) {
    if (typeof entry !== 'string') continue;
    const trimmed = entry.trim();
    if (trimmed !== '' && !resolved.excludedRepositories.includes(trimmed)) resolved.excludedRepositories.push(trimmed);
  }
  return resolved;
}

export function hostPlatform(): HostPlatform {
  const text = `${globalThis.navigator?.platform ?? ''} ${globalThis.navigator?.userAgent ?? ''}`;
  if (/Mac/i.test(text)) return 'macos';
  if (/Win/i.test(text)) return 'windows';
  return 'linux';
}

// The stored text laid over the defaults key by key; keys the defaults do not know are kept.
export function readAppSettings(stored: unknown, platform: HostPlatform): AppSettings {
  const document: Record<string, unknown> = { ...defaultsFor(platform) };
  if (typeof stored === 'object' && stored !== null && !Array.isArray(stored)) Object.assign(document, stored);
  delete document[kLegacyLmStudioKey];
  document.agentSandboxMode = resolveAgentSandboxMode(document.agentSandboxMode, platform);
  document.claudeSessionLimit = resolveClaudeSessionLimit(document.claudeSessionLimit);
  document.worktreeHousekeeping = resolveWorktreeHousekeeping(document.worktreeHousekeeping);
  return document as AppSettings;
}

export interface SettingsState {
  app: AppSettings;
  isLoading: boolean;
}

export interface SettingsStore {
  store: StoreApi<SettingsState>;
  platform: HostPlatform;
  readonly settings: AppSettings;
  get: <K extends AppSettingKey>(key: K) => AppSettings[K];
  set: <K extends AppSettingKey>(key: K, value: AppSettings[K]) => Promise<void>;
  update: (partial: Partial<AppSettings>) => Promise<void>;
  reset: () => Promise<void>;
  resetKey: (key: AppSettingKey) => Promise<void>;
  isModified: (key: AppSettingKey) => boolean;
  getDefault: <K extends AppSettingKey>(key: K) => AppSettings[K];
  // Reads the stored document; a failure leaves the defaults without a message.
  load: () => Promise<void>;
  // The first load, shared by every caller that needs the stored values.
  loaded: () => Promise<void>;
  // Hands a key left in the stored document to `keep`, then saves the document without it; while
  // `keep` refuses, the stored text keeps the key. Answers the key moved, or null.
  moveLegacyLmStudioKey: (keep: (apiKey: string) => Promise<void>) => Promise<string | null>;
  // The source the chat's typed view reads through.
  source: AppSettingsSource;
}

export function createSettingsStore(options: { area: SettingsArea; platform?: HostPlatform }): SettingsStore {
  const { area } = options;
  const platform = options.platform ?? hostPlatform();
  const defaults = defaultsFor(platform);
  const store = createStore<SettingsState>()(() => ({ app: { ...defaults }, isLoading: true }));
  let legacyLmStudioKey: string | null = null;
  let first: Promise<void> | null = null;
  // Bumped by every change: a read that started before one must not put the older text back.
  let revision = 0;

  const save = async () => {
    try {
      await area.write(JSON.stringify(store.getState().app));
    } catch (error) {
      console.error('Failed to save app settings:', error);
    }
  };
  const replace = (app: AppSettings) => {
    revision += 1;
    store.setState({ app });
    return save();
  };
  const load = async () => {
    store.setState({ isLoading: true });
    const startedAt = revision;
    try {
      const stored = parseStored(await area.read());
      if (revision !== startedAt) return;
      if (typeof stored === 'object' && stored !== null) {
        const legacy = (stored as Record<string, unknown>)[kLegacyLmStudioKey];
        legacyLmStudioKey = typeof legacy === 'string' && legacy !== '' ? legacy : null;
      }
      store.setState({ app: readAppSettings(stored, platform) });
    } catch {
      // Unreadable or unparsable: the defaults stay.
    } finally {
      store.setState({ isLoading: false });
    }
  };
  const loaded = () => (first ??= load());

  return {
    store,
    platform,
    get settings() {
      return store.getState().app;
    },
    get: (key) => store.getState().app[key],
    set: (key, value) => replace({ ...store.getState().app, [key]: value }),
    update: (partial) => replace({ ...store.getState().app, ...partial }),
    reset: () => replace(structuredClone(defaultsFor(platform))),
    resetKey: (key) => replace({ ...store.getState().app, [key]: defaults[key] }),
    isModified: (key) => !Object.is(store.getState().app[key], defaults[key]),
    getDefault: (key) => defaults[key],
    load: () => {
      first = load();
      return first;
    },
    loaded,
    source: { document: () => store.getState().app, loaded },
    moveLegacyLmStudioKey: async (keep) => {
      await loaded();
      const legacy = legacyLmStudioKey;
      if (legacy === null) return null;
      await keep(legacy);
      legacyLmStudioKey = null;
      await save();
      return legacy;
    },
  };
}
