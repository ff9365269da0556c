// The session controls' pure rules: what the model, mode, effort and fast controls show, the
// paired roles' labels and agent choices, the usage windows' level and reset texts, the MCP
// connections' overall state, and the Claude MCP sign-in command line.

import { vendorLabel } from '../conversations/providerSwitch';

export interface ModelOption {
  modelId: string;
  name?: string;
  description?: string;
  supportsFastMode?: boolean;
  supportsAutoMode?: boolean;
  supportsAdaptiveThinking?: boolean;
}
export interface ModeOption {
  modeId: string;
  name?: string;
  description?: string;
}
export interface ConfigOption {
  id: string;
  type: string;
  currentValue?: unknown;
  options?: { value: string; name?: string }[];
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

export const modelsOf = (value: unknown): ModelOption[] =>
  Array.isArray(value) ? value.filter((m): m is ModelOption => isRecord(m) && typeof m.modelId === 'string') : [];
export const modesOf = (value: unknown): ModeOption[] =>
  Array.isArray(value) ? value.filter((m): m is ModeOption => isRecord(m) && typeof m.modeId === 'string') : [];
export const selectOption = (options: unknown, id: string): ConfigOption | null => {
  if (!Array.isArray(options)) return null;
  const found = options.find((o) => isRecord(o) && o.id === id && o.type === 'select');
  return (found as ConfigOption | undefined) ?? null;
};

export function modelButtonText(models: readonly ModelOption[], userSelected: string | undefined, current: string | undefined): string {
  const id = userSelected || current;
  if (!id) return 'Model';
  return models.find((m) => m.modelId === id)?.name || id;
}

export function modeButtonText(modes: readonly ModeOption[], current: string | undefined): string {
  if (!current) return 'Mode';
  return modes.find((m) => m.modeId === current)?.name || current;
}

export function optionText(option: ConfigOption | null, fallback: string): string {
  if (!option || option.currentValue === undefined || option.currentValue === null || option.currentValue === '') return fallback;
  const value = String(option.currentValue);
  return option.options?.find((o) => o.value === value)?.name || value;
}

// "Fast" shows only when the session has the option and the model in use supports it.
export function fastToggleShown(models: readonly ModelOption[], options: unknown, userSelected: string | undefined, current: string | undefined): boolean {
  if (!selectOption(options, 'fast_mode')) return false;
  const id = userSelected || current;
  return models.find((m) => m.modelId === id)?.supportsFastMode === true;
}

export const kRoleLabels = {
  agent: { planner: 'Planner', executor: 'Runner' },
  model: { planner: 'Planner', executor: 'Executor' },
  mode: { planner: 'Planner mode', executor: 'Executor mode' },
  effort: { planner: 'Planner effort', executor: 'Executor effort' },
  fast: { planner: 'Planner fast', executor: 'Executor fast' },
} as const;

export const kPairedAgentChoices = [
  { type: 'claude-code', label: 'Claude Code', glyph: '🤖' },
  { type: 'codex', label: 'Codex', glyph: '⚡' },
  { type: 'gemini', label: 'Antigravity', glyph: '✨' },
  { type: 'grok', label: 'Grok', glyph: '𝕏' },
  { type: 'lmstudio', label: 'LM Studio', glyph: '🖥️' },
  { type: 'tavro', label: 'Tavro Agent', glyph: '💬' },
  { type: 'tavro-private', label: 'Tavro Private Models', glyph: '🔒' },
] as const;

export function pairedAgentChoices(options: { allowed: (type: string) => boolean; lmStudioUnavailable: boolean; signedIn: boolean }) {
  return kPairedAgentChoices.filter((choice) => {
    if (!options.allowed(choice.type)) return false;
    if (choice.type === 'lmstudio' && options.lmStudioUnavailable) return false;
    if ((choice.type === 'tavro' || choice.type === 'tavro-private') && !options.signedIn) return false;
    return true;
  });
}

export const agentLabel = (type: string | undefined) => kPairedAgentChoices.find((c) => c.type === type)?.label ?? 'Agent';

// The chat's vendor labels, looked up case-blind.
export function publisherName(modelId: string): string {
  const slash = modelId.indexOf('/');
  if (slash < 0) return '';
  return vendorLabel(modelId.slice(0, slash).toLowerCase() + modelId.slice(slash));
}

// Every word of the query must occur in "{name} {modelId} {publisher}", lower-cased.
export function filterModels(models: readonly ModelOption[], query: string): ModelOption[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return [...models];
  return models.filter((m) => {
    const text = `${m.name ?? ''} ${m.modelId} ${publisherName(m.modelId)}`.toLowerCase();
    return words.every((word) => text.includes(word));
  });
}

export interface UsageWindow {
  id: string;
  label?: string;
  usedPercent?: number;
  status?: string;
  resetsAt?: number | null;
}
export interface UsageRecord {
  source?: string;
  planType?: string | null;
  rateLimitReachedType?: string | null;
  spendControlReached?: boolean;
  windows?: UsageWindow[];
}

export const usageOf = (value: unknown): UsageRecord | null => (isRecord(value) ? (value as UsageRecord) : null);
const windowsOf = (usage: UsageRecord) => (Array.isArray(usage.windows) ? usage.windows : []);

export const kWarningPercent = 80;

export function usageIndicatorShown(usage: UsageRecord | null): boolean {
  return usage !== null && (Boolean(usage.rateLimitReachedType) || usage.spendControlReached === true || windowsOf(usage).length > 0);
}

export function usageLevel(usage: UsageRecord): 'exhausted' | 'warning' | 'normal' {
  const windows = windowsOf(usage);
  if (usage.rateLimitReachedType || usage.spendControlReached === true || windows.some((w) => w.status === 'rejected')) return 'exhausted';
  if (windows.some((w) => w.status === 'allowed_warning' || (w.usedPercent ?? 0) >= kWarningPercent)) return 'warning';
  return 'normal';
}

export const windowTone = (w: UsageWindow) =>
  w.status === 'rejected' ? 'red' : w.status === 'allowed_warning' || (w.usedPercent ?? 0) >= kWarningPercent ? 'amber' : 'normal';

export const largestPercent = (usage: UsageRecord) => Math.round(Math.max(0, ...windowsOf(usage).map((w) => w.usedPercent ?? 0)));

export function resetText(resetsAt: number | null | undefined, now: number): string {
  if (resetsAt === undefined || resetsAt === null || !Number.isFinite(resetsAt)) return 'Reset time unavailable';
  if (resetsAt <= now) return 'Resetting now';
  const minutes = Math.ceil((resetsAt - now) / 60_000);
  if (minutes < 60) return `Resets in ${minutes}m`;
  if (minutes < 24 * 60) {
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return rest > 0 ? `Resets in ${hours}h ${rest}m` : `Resets in ${hours}h`;
  }
  const days = Math.floor(minutes / (24 * 60));
  const hours = Math.floor((minutes % (24 * 60)) / 60);
  return hours > 0 ? `Resets in ${days}d ${hours}h` : `Resets in ${days}d`;
}

export function usageSourceLine(usage: UsageRecord): string {
  const source = usage.source === 'codex' ? 'Codex' : 'Claude Code';
  const plan = (usage.planType ?? '').trim();
  if (plan === '') return source;
  const words = plan.replace(/_/g, ' ').split(/\s+/).filter((w) => w !== '');
  return `${source} · ${words.map((w) => `${w[0]!.toUpperCase()}${w.slice(1)}`).join(' ')}`;
}

export interface McpServer {
  name: string;
  displayName?: string;
  status?: string;
  toolCount?: number;
  scope?: string;
  managed?: boolean;
  loginPending?: boolean;
}
export const mcpServersOf = (value: unknown): McpServer[] =>
  Array.isArray(value) ? value.filter((s): s is McpServer => isRecord(s) && typeof s.name === 'string') : [];

export function mcpOverall(servers: readonly McpServer[]): 'attention' | 'loading' | 'healthy' | 'empty' {
  if (servers.some((s) => s.status === 'needs-auth' || s.status === 'failed')) return 'attention';
  if (servers.some((s) => s.status === 'pending')) return 'loading';
  if (servers.some((s) => s.status === 'connected')) return 'healthy';
  return 'empty';
}

export const kMcpStatusText: Record<string, string> = {
  connected: 'Connected',
  'needs-auth': 'Sign-in required',
  failed: 'Connection failed',
  pending: 'Connecting',
  disabled: 'Disabled',
};

export const kMcpNameRequired = 'MCP server name is required.';
export const kMcpNameUnsupported = 'MCP server name contains unsupported characters.';

// The name as one shell argument: POSIX single quotes with each ' written as '\'', or on Windows
// single quotes with each ' doubled. Control characters are refused, not escaped.
export function claudeMcpLoginCommand(name: string, platform: 'posix' | 'windows' = 'posix'): string {
  if (name.trim() === '') throw new Error(kMcpNameRequired);
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) throw new Error(kMcpNameUnsupported);
  const quoted = platform === 'windows' ? `'${name.replace(/'/g, "''")}'` : `'${name.replace(/'/g, "'\\''")}'`;
  return `claude mcp login -- ${quoted}`;
}

export function signInStateText(identity: { loggedIn?: boolean | null; plan?: string | null } | undefined): string {
  if (!identity || identity.loggedIn === null || identity.loggedIn === undefined) return 'checking…';
  if (identity.loggedIn === false) return 'Sign-in needed';
  return identity.plan ? `${identity.plan} · signed in` : 'signed in';
}
