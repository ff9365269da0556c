import { isNativeShell } from './native';

export type RuntimeMode = 'desktop-native' | 'browser-local' | 'browser-hosted';
export type CapabilityName = 'agents' | 'localFiles' | 'localMcp' | 'terminal' | 'updater';
export type Capabilities = Record<CapabilityName, boolean>;

export interface RuntimeInfo {
  mode: RuntimeMode;
  capabilities: Capabilities;
  apiBaseUrl: string | null;
  wsBaseUrl: string | null;
  localProjectRoot: string | null;
}

// What a hosting page may place in window.__TAVRO_RUNTIME_CONFIG__ before the page starts.
export interface RuntimeConfig {
  mode?: RuntimeMode;
  capabilities?: Partial<Capabilities>;
  apiBaseUrl?: string;
  wsBaseUrl?: string;
  localProjectRoot?: string;
}

declare global {
  interface Window {
    __TAVRO_RUNTIME_CONFIG__?: RuntimeConfig;
  }
}

const kModes: readonly RuntimeMode[] = ['desktop-native', 'browser-local', 'browser-hosted'];
const kCapabilityNames: readonly CapabilityName[] = ['agents', 'localFiles', 'localMcp', 'terminal', 'updater'];

const kDefaultCapabilities: Record<RuntimeMode, Capabilities> = {
  'desktop-native': { agents: true, localFiles: true, localMcp: true, terminal: true, updater: true },
  'browser-local': { agents: true, localFiles: true, localMcp: false, terminal: false, updater: false },
  'browser-hosted': { agents: false, localFiles: false, localMcp: false, terminal: false, updater: false },
};

export interface RuntimeEnvironment {
  desktop: boolean;
  // The raw global: the hosting page writes it, so nothing about its shape is trusted.
  config: unknown;
  // The page address's query string, "?tavro_runtime=local" and the like.
  search: string;
}

function text(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

export function resolveRuntime({ desktop, config, search }: RuntimeEnvironment): RuntimeInfo {
  const configured = typeof config === 'object' && config !== null ? (config as Record<string, unknown>) : {};
  let mode: RuntimeMode;
  if (desktop) {
    mode = 'desktop-native';
  } else if (kModes.includes(configured.mode as RuntimeMode)) {
    mode = configured.mode as RuntimeMode;
  } else {
    const requested = new URLSearchParams(search).get('tavro_runtime');
    mode = requested === 'local' ? 'browser-local' : 'browser-hosted';
  }
  const capabilities = { ...kDefaultCapabilities[mode] };
  const overrides = configured.capabilities;
  if (typeof overrides === 'object' && overrides !== null) {
    for (const name of kCapabilityNames) {
      const value = (overrides as Record<string, unknown>)[name];
      // Key by key: a capability the configuration leaves out keeps the mode's default.
      if (typeof value === 'boolean') capabilities[name] = value;
    }
  }
  return {
    mode,
    capabilities,
    apiBaseUrl: text(configured.apiBaseUrl),
    wsBaseUrl: text(configured.wsBaseUrl),
    localProjectRoot: text(configured.localProjectRoot),
  };
}

let cached: RuntimeInfo | undefined;

// Decided once: a page does not move between runtimes while it lives.
export function runtime(): RuntimeInfo {
  cached ??= resolveRuntime({
    desktop: isNativeShell(),
    config: typeof window === 'undefined' ? undefined : window.__TAVRO_RUNTIME_CONFIG__,
    search: typeof location === 'undefined' ? '' : location.search,
  });
  return cached;
}

export function capability(name: CapabilityName): boolean {
  return runtime().capabilities[name];
}
