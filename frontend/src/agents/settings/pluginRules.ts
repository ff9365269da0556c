// The plugin screen's pure rules: the four agents and their texts, a plugin's status, components,
// switchability, managed text, initials, and the search and filters.
export interface PluginAgent {
  id: 'codex' | 'claude-code' | 'gemini' | 'grok';
  label: string;
  // The icon beside its name.
  icon: 'circleDot' | 'asterisk' | 'sparkles' | 'bot';
  accountHeading: string;
  localName: string | null;
  localSubtitle: string | null;
  note: string;
  footer: string;
  emptyHint: string;
}

export const kPluginAgents: PluginAgent[] = [
  {
    id: 'codex',
    label: 'Codex',
    icon: 'circleDot',
    accountHeading: 'Codex account',
    localName: null,
    localSubtitle: null,
    note: 'Codex manages its own plugins. Add, connect, or remove them in Codex, then refresh here.',
    footer: "Plugins belong to the selected Codex account's ChatGPT sign-in. Running conversations keep their current tools until they restart.",
    emptyHint: 'Add plugins in Codex with /plugins, then refresh to see them here.',
  },
  {
    id: 'claude-code',
    label: 'Claude',
    icon: 'asterisk',
    accountHeading: 'Claude account',
    localName: null,
    localSubtitle: null,
    note: 'Native plugins can include skills, agents, hooks, and tools. Review what a plugin adds before enabling it.',
    footer: 'Each plugin keeps its own scope: user, project, or local. Running conversations keep their current tools until they restart.',
    emptyHint: 'Install plugins in Claude Code with /plugin, then refresh to see them here.',
  },
  {
    id: 'gemini',
    label: 'Gemini',
    icon: 'sparkles',
    accountHeading: 'Antigravity configuration',
    localName: 'Local Antigravity configuration',
    localSubtitle: 'Current Antigravity sign-in',
    note: 'Gemini runs through Antigravity. Native plugins are managed in Antigravity; return here to refresh their status.',
    footer: 'This configuration uses the current Antigravity sign-in. Separate Gemini accounts are not available yet.',
    emptyHint: 'Install plugins in Antigravity with /plugin, then refresh to see them here.',
  },
  {
    id: 'grok',
    label: 'Grok',
    icon: 'bot',
    accountHeading: 'Grok configuration',
    localName: 'Local Grok configuration',
    localSubtitle: 'Current Grok sign-in',
    note: 'Plugins inherited from Claude are marked below. Their source settings stay under Claude\'s control.',
    footer: 'Grok uses its native configuration. Inherited plugins keep their source and scope. Running conversations keep their current tools until they restart.',
    emptyHint: 'Install plugins with the Grok CLI plugin manager, then refresh to see them here.',
  },
];

export interface PluginRecord {
  id: string;
  nativeId: string;
  name: string;
  description?: string | null;
  provenance?: string | null;
  developer?: string | null;
  version?: string | null;
  website?: string | null;
  enabled: boolean | null;
  managed?: boolean;
  managedBy?: string | null;
  actions?: string[];
  scope?: string | null;
  notes?: string[];
  components?: string[];
}

export interface PluginCatalog {
  items: PluginRecord[];
  complete: boolean;
  note?: string | null;
}

const kComponentNames: Record<string, string> = {
  skills: 'Skills',
  apps: 'Apps',
  agents: 'Agents',
  commands: 'Commands',
  hooks: 'Hooks',
  mcp: 'MCP servers',
};

export function pluginStatus(plugin: PluginRecord): string {
  if ((plugin.notes ?? []).length > 0) return 'Needs attention';
  if (plugin.enabled === null) return 'Native manager';
  if (plugin.managedBy === 'Claude') return 'Managed';
  return plugin.enabled ? 'Active' : 'Inactive';
}

export function pluginComponents(plugin: PluginRecord): string {
  const names = (plugin.components ?? []).map((kind) => kComponentNames[kind] ?? kind);
  return names.length === 0 ? 'Plugin bundle' : names.join(' · ');
}

export function pluginSwitchable(plugin: PluginRecord): boolean {
  const actions = plugin.actions ?? [];
  return plugin.managed !== true && (actions.includes('enable') || actions.includes('disable'));
}

export function pluginManagedText(plugin: PluginRecord): string | null {
  if (pluginSwitchable(plugin)) return null;
  if (plugin.managedBy === 'Claude') return 'Inherited · manage in Claude';
  if (plugin.managedBy === 'Antigravity') return 'Manage in Antigravity';
  if (plugin.managedBy) return `Managed in ${plugin.managedBy}`;
  return null;
}

export function pluginInitials(name: string): string {
  const head = name.split('@')[0] ?? '';
  const parts = head.split(/[^\p{L}\p{N}]+/u).filter((part) => part !== '');
  const letters = parts.length >= 2 ? `${[...parts[0]!][0]}${[...parts[1]!][0]}` : [...head].slice(0, 2).join('');
  return letters === '' ? '?' : letters.toUpperCase();
}

export type PluginFilter = 'all' | 'enabled' | 'attention';

export function searchPlugins(items: readonly PluginRecord[], query: string): PluginRecord[] {
  const needle = query.trim().toLowerCase();
  if (needle === '') return [...items];
  return items.filter((plugin) =>
    [plugin.name, plugin.description, plugin.provenance, plugin.developer, pluginComponents(plugin)].some((field) =>
      (field ?? '').toLowerCase().includes(needle),
    ),
  );
}

export function filterPlugins(items: readonly PluginRecord[], filter: PluginFilter): PluginRecord[] {
  if (filter === 'enabled') return items.filter((plugin) => plugin.enabled === true);
  if (filter === 'attention') return items.filter((plugin) => (plugin.notes ?? []).length > 0);
  return [...items];
}

// The agent an active session points at (the paired types count as Claude Code), else Codex.
export function pluginAgentOf(agentType: string | null | undefined): PluginAgent['id'] | null {
  if (agentType === 'claude-codex' || agentType === 'planner-runner') return 'claude-code';
  return kPluginAgents.some((agent) => agent.id === agentType) ? (agentType as PluginAgent['id']) : null;
}
