// The settings panel's sections in their order: the frame lists them and the icon table draws one
// per id, so the ids sit apart from both.
export type SettingsSectionId =
  | 'accounts'
  | 'chat'
  | 'agent'
  | 'plugins'
  | 'providers'
  | 'logins'
  | 'api-access'
  | 'sync'
  | 'keys'
  | 'toolsets'
  | 'editor'
  | 'wallet'
  | 'messaging'
  | 'connectors'
  | 'indexing'
  | 'recordings'
  | 'appearance'
  | 'shortcuts'
  | 'general'
  | 'remote';

export interface SettingsSection {
  id: SettingsSectionId;
  label: string;
  icon: string;
}

export const kSettingsSections: readonly SettingsSection[] = [
  { id: 'accounts', label: 'Accounts', icon: '◉' },
  { id: 'chat', label: 'Window', icon: '🪟' },
  { id: 'agent', label: 'Agent', icon: '🛡️' },
  { id: 'plugins', label: 'Plugins', icon: '◈' },
  { id: 'providers', label: 'AI Providers', icon: '🤖' },
  { id: 'logins', label: 'Logins', icon: '🔐' },
  { id: 'api-access', label: 'API Access', icon: '🪪' },
  { id: 'sync', label: 'Cloud Sync', icon: '☁️' },
  { id: 'keys', label: 'Passwords', icon: '🔑' },
  { id: 'toolsets', label: 'Toolsets', icon: '📦' },
  { id: 'editor', label: 'Editor', icon: '📝' },
  { id: 'wallet', label: 'Wallet', icon: '💳' },
  { id: 'messaging', label: 'Messaging', icon: '💬' },
  { id: 'connectors', label: 'Connectors', icon: '🔗' },
  { id: 'indexing', label: 'Search & Indexing', icon: '🔍' },
  { id: 'recordings', label: 'Recordings', icon: '🎬' },
  { id: 'appearance', label: 'Appearance', icon: '🎨' },
  { id: 'shortcuts', label: 'Shortcuts', icon: '⌨️' },
  { id: 'general', label: 'General', icon: '⚙️' },
  { id: 'remote', label: 'Remote access', icon: '↗' },
];
