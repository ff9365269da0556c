// What a turn tells the orchestrator about the user's setup. Model rankings are never sent: the
// backend reads their absence as no rankings.
import { providerSort } from '../providers/catalog';
import {
  claudeAgentAllowed,
  codexAgentAllowed,
  privateTavroAllowed,
  publicTavroModelsAllowed,
  type PrivateChatPolicy,
} from '../providers/policy';
import { buildModelToolCatalog, type ToolCatalogSources, type ToolDefinition } from './toolCatalog';

export interface InstalledSkill {
  slug: string;
  name: string;
  description?: string | null;
  tags?: string[] | null;
  path: string;
}

export interface CapabilityInputs {
  provider: string;
  // The turn's model after routing.
  model: string;
  policy: PrivateChatPolicy | null;
  owningProfileId: string | null;
  agents: {
    availableAgents: { type: string; available: boolean }[];
    selectedAgentType: string | null;
    agentModeEnabled: boolean;
    activeSessionId: string | null;
  };
  providerModelIds: string[];
  toolSources: ToolCatalogSources;
  // The owning profile's active toolset; null for no toolset.
  activeToolsetPublishers: string[] | null;
  installedSkills: InstalledSkill[];
  reasoningEffort: unknown;
  routingPreference: string | null;
  projectRoot: string | null;
  // The stored agent settings as the agent settings store reads them (its defaults for a value
  // that is missing or unknown).
  agentSettings: AgentSettingsInput;
}

export interface AgentSettingsInput {
  agentSandboxMode: string;
  agentApprovalPolicy: string;
  agentAutoApproveReads: boolean;
  agentNetworkEnabled: boolean;
}

export interface UserCapabilities {
  has_local_agent: boolean;
  agent_type: string | null;
  active_agent_session_id: string | null;
  selected_model: string | null;
  force_private_chat: boolean;
  private_chat_deployment_id: string | null;
  available_models: string[];
  available_tools: string[];
  tool_definitions: ToolDefinition[];
  installed_skills: { slug: string; name: string; description: string; tags: string[]; path: string }[];
  reasoning_effort: unknown;
  provider_sort: string | null;
  project_root: string | null;
  effective_agent_policy: { sandbox_mode: string; approval_policy: string; auto_approve_reads: boolean; network_enabled: boolean };
}

export function forcesPrivateChat(provider: string, policy: PrivateChatPolicy | null): boolean {
  return (privateTavroAllowed(policy) && provider === 'tavro-private') || (provider === 'tavro' && !publicTavroModelsAllowed(policy));
}

export function buildUserCapabilities(inputs: CapabilityInputs): UserCapabilities {
  const { policy } = inputs;
  const forced = forcesPrivateChat(inputs.provider, policy);
  const model = inputs.model.trim();
  let selectedModel: string | null;
  if (forced) {
    selectedModel = model !== '' && model !== 'auto' && !model.includes('/') ? model : (policy?.model_id ?? null);
  } else {
    selectedModel = inputs.model === 'auto' ? null : inputs.model;
  }
  const agentsAllowed = claudeAgentAllowed(policy) || codexAgentAllowed(policy);
  const tools = buildModelToolCatalog(inputs.toolSources, undefined, {
    owningProfileId: inputs.owningProfileId,
    ...(inputs.activeToolsetPublishers ? { toolsetPublishers: inputs.activeToolsetPublishers } : {}),
  });
  return {
    has_local_agent: !forced && agentsAllowed && inputs.agents.availableAgents.some((a) => a.available),
    agent_type: inputs.agents.selectedAgentType ?? null,
    active_agent_session_id: inputs.agents.agentModeEnabled ? inputs.agents.activeSessionId : null,
    selected_model: selectedModel,
    force_private_chat: forced,
    private_chat_deployment_id: policy?.deployment_id ?? null,
    available_models: forced ? [] : [...inputs.providerModelIds],
    available_tools: tools.map((t) => t.function.name),
    tool_definitions: tools,
    installed_skills: inputs.installedSkills.map((s) => ({
      slug: s.slug,
      name: s.name,
      description: s.description ?? '',
      tags: s.tags ?? [],
      path: s.path,
    })),
    reasoning_effort: typeof inputs.reasoningEffort === 'string' ? inputs.reasoningEffort : null,
    provider_sort: inputs.provider === 'tavro' && !forced ? (providerSort(inputs.routingPreference) ?? null) : null,
    project_root: inputs.projectRoot,
    // All four always: a key left out would let the backend's own, looser default decide.
    effective_agent_policy: {
      sandbox_mode: inputs.agentSettings.agentSandboxMode,
      approval_policy: inputs.agentSettings.agentApprovalPolicy,
      auto_approve_reads: inputs.agentSettings.agentAutoApproveReads,
      network_enabled: inputs.agentSettings.agentNetworkEnabled,
    },
  };
}
