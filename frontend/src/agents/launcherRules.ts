// The New menu's coding-agent section: which agents the organization allows, what the roster row
// says while the runtime starts or after it failed, and the CLI update notice's reason text.

export interface LaunchEntry {
  type: string;
  label: string;
  description: string;
  glyph: string;
  testId: string;
  chip: string;
  chipStyle: 'subscription' | 'local';
}

export const kLaunchTable: readonly LaunchEntry[] = [
  { type: 'claude-code', label: 'Claude Code', description: 'Anthropic · chat-style coding agent', glyph: '🤖', testId: 'new-claude-agent', chip: 'Subscription', chipStyle: 'subscription' },
  { type: 'codex', label: 'Codex', description: 'OpenAI · chat-style coding agent', glyph: '⚡', testId: 'new-codex-agent', chip: 'Subscription', chipStyle: 'subscription' },
  { type: 'claude-codex', label: 'Claude + Codex', description: 'Anthropic + OpenAI · paired coding agents', glyph: '🤝', testId: 'new-claude-codex-agent', chip: 'Subscription', chipStyle: 'subscription' },
  { type: 'planner-runner', label: 'Planner + Runner', description: 'Pick any planner + any runner', glyph: '🧭', testId: 'new-planner-runner-agent', chip: 'Subscription', chipStyle: 'subscription' },
  { type: 'gemini', label: 'Antigravity', description: 'Google · Antigravity coding agent', glyph: '✨', testId: 'new-gemini-agent', chip: 'Subscription', chipStyle: 'subscription' },
  { type: 'grok', label: 'Grok', description: 'xAI · chat-style coding agent', glyph: '𝕏', testId: 'new-grok-agent', chip: 'Subscription / API key', chipStyle: 'subscription' },
  { type: 'lmstudio', label: 'LM Studio Agent', description: 'Local models · OpenAI-compatible HTTP', glyph: '🖥️', testId: 'new-lmstudio-agent', chip: 'Local', chipStyle: 'local' },
];

export interface AgentPolicy {
  allow_claude_agent?: boolean;
  allow_codex_agent?: boolean;
  allow_gemini_agent?: boolean;
  allow_grok_agent?: boolean;
  allow_lmstudio_agent?: boolean;
  disable_local_agents?: boolean;
}

// A missing flag allows.
export function agentAllowed(type: string, policy: AgentPolicy | null | undefined): boolean {
  if (!policy) return true;
  const flag = (value: boolean | undefined) => value !== false;
  const localOn = policy.disable_local_agents !== true;
  switch (type) {
    case 'claude-code':
      return flag(policy.allow_claude_agent);
    case 'codex':
      return flag(policy.allow_codex_agent);
    case 'claude-codex':
    case 'planner-runner':
      return flag(policy.allow_claude_agent) && flag(policy.allow_codex_agent);
    case 'gemini':
      return flag(policy.allow_gemini_agent);
    case 'grok':
      if (policy.allow_grok_agent !== undefined) return policy.allow_grok_agent;
      return localOn && [policy.allow_claude_agent, policy.allow_codex_agent, policy.allow_gemini_agent, policy.allow_lmstudio_agent].some(flag);
    case 'lmstudio':
      return localOn && flag(policy.allow_lmstudio_agent);
    default:
      return false;
  }
}

export type RosterState = 'ready' | 'pending' | 'failed';

export function rosterState(input: {
  supportsAgents: boolean;
  policy: AgentPolicy | null | undefined;
  runtimeFailed: boolean;
  retrying: boolean;
  agentCount: number;
  // A start that failed (its error shown) counts as failed until the next use starts it again.
  startFailed?: boolean;
}): RosterState {
  if (!input.supportsAgents || input.policy?.disable_local_agents === true) return 'ready';
  if (input.runtimeFailed || (input.startFailed === true && input.agentCount === 0)) return input.retrying ? 'pending' : 'failed';
  if (input.agentCount === 0) return 'pending';
  return 'ready';
}

// The runtime's order; only available agents of known types that the policy allows.
export function launchEntries(agents: readonly Record<string, unknown>[], policy: AgentPolicy | null | undefined): LaunchEntry[] {
  return agents.flatMap((agent) => {
    const entry = kLaunchTable.find((e) => e.type === agent.type);
    return entry && agent.available === true && agentAllowed(entry.type, policy) ? [entry] : [];
  });
}

const kCliReasons: Record<string, string> = {
  installation_required: 'Installation required',
  integrity_failed: 'Download verification failed',
  self_update_failed: 'Update failed',
  verification_required: 'Updated CLI could not be verified',
  unresolved: 'CLI not found in a verifiable location',
};

export const cliReasonText = (reason: string) => kCliReasons[reason] ?? 'Update needs attention';
