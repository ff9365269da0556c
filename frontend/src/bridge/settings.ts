// Settings areas: each page store that keeps settings owns one (store file, key) pair in the
// desktop and one local-storage key outside it, and stores its whole area there as JSON text.
import { invoke, isDesktop } from './invoke';

export interface SettingsArea {
  // The stored JSON text, or null when nothing is stored. Rejects when the read itself fails.
  read: () => Promise<string | null>;
  write: (text: string) => Promise<void>;
}

export type AreaName =
  | 'app'
  | 'mcp'
  | 'toolsets'
  | 'keybindings'
  | 'appearance'
  | 'privacy'
  | 'agentAccounts'
  | 'providerSettings';

interface AreaLocation {
  store: string;
  key: string;
  localKey: string;
  scope: 'application' | 'profile';
}

export const kSettingsAreas: Record<AreaName, AreaLocation> = {
  app: { store: 'settings.json', key: 'app', localKey: 'tavro_settings', scope: 'application' },
  mcp: { store: 'settings.json', key: 'mcp', localKey: 'tavro_mcp_settings', scope: 'application' },
  toolsets: { store: 'settings.json', key: 'toolsets', localKey: 'tavro_toolsets_settings', scope: 'profile' },
  keybindings: { store: 'settings.json', key: 'keybindings', localKey: 'tavro_keybindings', scope: 'application' },
  appearance: { store: 'appearance.json', key: 'appearance', localKey: 'tavro_appearance', scope: 'application' },
  privacy: { store: 'privacy.json', key: 'conversations', localKey: 'tavro_conversation_privacy', scope: 'application' },
  agentAccounts: { store: 'agent-accounts.json', key: 'registry', localKey: 'tavro_agent_accounts', scope: 'application' },
  providerSettings: {
    store: 'provider-settings.json',
    key: 'provider-settings',
    localKey: 'tavro_provider_settings',
    scope: 'profile',
  },
};

export function profileScopedKey(key: string, profileId: string): string {
  return `${key}:${profileId}`;
}

// Local storage can refuse access (private modes, a sandboxed frame): reads then find nothing.
export function readLocal(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string): boolean {
  try {
    globalThis.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

// One (store file, key) in the desktop, one local-storage key elsewhere.
export function settingAt(store: string, key: string, localKey: string): SettingsArea {
  return {
    read: async () => {
      if (isDesktop()) {
        const value = await invoke('get_setting', { store, key });
        return typeof value === 'string' ? value : null;
      }
      return readLocal(localKey);
    },
    write: async (text) => {
      if (isDesktop()) {
        await invoke('set_setting', { store, key, value: text });
        return;
      }
      if (!writeLocal(localKey, text)) throw new Error(`local storage refused to store ${localKey}`);
    },
  };
}

export function settingsArea(name: AreaName): SettingsArea {
  const area = kSettingsAreas[name];
  return settingAt(area.store, area.key, area.localKey);
}

export interface ProfileAreaOptions {
  profileId: string;
  // How many profiles the registry holds: with one at most, an older unscoped value still counts.
  profileCount: () => number;
}

// Writes always go to the scoped key; reads fall back to the unscoped key of older versions
// only while the device has a single profile, so one profile's settings never leak to another.
export function profileSettingsArea(name: AreaName, { profileId, profileCount }: ProfileAreaOptions): SettingsArea {
  const area = kSettingsAreas[name];
  const scoped = settingAt(
    area.store,
    profileScopedKey(area.key, profileId),
    profileScopedKey(area.localKey, profileId),
  );
  const unscoped = settingAt(area.store, area.key, area.localKey);
  return {
    read: async () => {
      const value = await scoped.read();
      if (value !== null || profileCount() > 1) return value;
      return unscoped.read();
    },
    write: scoped.write,
  };
}

// Profile-scoped loads race with profile switches: a load that finishes after a newer one
// started, or after the profile changed, must not overwrite the newer state.
export class LoadGeneration {
  private m_generation = 0;

  begin(): () => boolean {
    const mine = ++this.m_generation;
    return () => mine === this.m_generation;
  }

  // Called when the active profile changes, so loads still running for the old one are dropped.
  invalidate(): void {
    this.m_generation++;
  }
}

// The stored JSON, or undefined when nothing is stored or it does not parse: either way the
// caller keeps its defaults.
export function parseStored(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

// Secrets (API keys, tokens, session ids, the default organization id) are only kept by the
// desktop's credential store. Outside it nothing is stored: reads give null, writes do nothing.
export function secretSetting(store: string, key: string): SettingsArea {
  return {
    read: async () => {
      if (!isDesktop()) return null;
      const value = await invoke('get_setting', { store, key });
      return typeof value === 'string' ? value : null;
    },
    write: async (text) => {
      if (!isDesktop()) return;
      await invoke('set_setting', { store, key, value: text });
    },
  };
}
