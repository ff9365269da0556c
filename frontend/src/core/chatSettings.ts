// The chat's view of the application settings: each key typed, with its default when the stored
// value is missing or of the wrong type. The settings store owns the document and every write.

export const kDefaultChatModel = 'arcee-ai/trinity-large-thinking';
export const kDefaultLmStudioBaseUrl = 'http://localhost:1234';

export const kChatSettingDefaults = {
  chatRoutingPreference: 'fastest' as RoutingPreference,
  chatDefaultModel: kDefaultChatModel,
  chatMaxHistoryMessages: 50,
  chatEnterToSend: true,
  chatThinkingExpanded: false,
  chatMaxToolIterations: 0,
  autoCompactEnabled: true,
  autoCompactThreshold: 85,
  autoCompactPreserveMessages: 10,
  semanticIndexingEnabled: false,
  historySemanticSearchEnabled: true,
  memoryEnabled: true,
  claudeMemoryInterceptEnabled: true,
  sourceRetentionEnabled: false,
  historySyncEnabled: true,
  telemetryEnabled: true,
  lmStudioBaseUrl: kDefaultLmStudioBaseUrl,
  voiceAutoSubmit: true,
  voiceCleanupEnabled: true,
  voiceCustomVocabulary: [] as string[],
};

export type RoutingPreference = 'fastest' | 'cheapest';
export type ChatSettings = typeof kChatSettingDefaults;

export function routingPreferenceOf(value: unknown): RoutingPreference | null {
  return value === 'fastest' || value === 'cheapest' ? value : null;
}

// The clean-up's vocabulary: the texts of a stored list, anything else dropped.
export function vocabularyOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string' && entry.trim() !== '') : [];
}

export function readChatSettings(stored: unknown): ChatSettings {
  const fields = typeof stored === 'object' && stored !== null ? (stored as Record<string, unknown>) : {};
  const settings: Record<string, unknown> = { ...kChatSettingDefaults };
  for (const [key, fallback] of Object.entries(kChatSettingDefaults)) {
    const value = fields[key];
    if (typeof value === typeof fallback && !(typeof value === 'number' && !Number.isFinite(value))) settings[key] = value;
  }
  settings.chatRoutingPreference = routingPreferenceOf(fields.chatRoutingPreference) ?? 'fastest';
  settings.voiceCustomVocabulary = vocabularyOf(fields.voiceCustomVocabulary);
  return settings as ChatSettings;
}

export interface ChatSettingsReader {
  get: <K extends keyof ChatSettings>(key: K) => ChatSettings[K];
  load: () => Promise<void>;
}

// What the view reads through: the settings store's current document and its first load.
export interface AppSettingsSource {
  document: () => unknown;
  loaded: () => Promise<void>;
}

export function createChatSettings(source: AppSettingsSource): ChatSettingsReader {
  return {
    get: (key) => {
      const fields = source.document();
      return readChatSettings(typeof fields === 'object' && fields !== null ? { [key]: (fields as Record<string, unknown>)[key] } : {})[key];
    },
    load: () => source.loaded(),
  };
}
