import { describe, expect, it } from 'vitest';
import type { PrivateChatPolicy } from '../providers/policy';
import { buildUserCapabilities, type CapabilityInputs } from './capabilities';

function inputs(over: Partial<CapabilityInputs> = {}): CapabilityInputs {
  return {
    provider: 'tavro',
    model: 'openai/gpt-4o',
    policy: null,
    owningProfileId: 'p-owner',
    agents: { availableAgents: [{ type: 'claude', available: true }], selectedAgentType: 'claude', agentModeEnabled: true, activeSessionId: 's1' },
    providerModelIds: ['openai/gpt-4o', 'anthropic/claude'],
    toolSources: {
      hostedTavroTools: () => [],
      mcpServers: () => [],
      gatewayPublishers: (profileId) => [
        { slug: 'github', name: 'GitHub', tools: [{ name: profileId ?? 'none' }] },
        { slug: 'jira', name: 'Jira', tools: [{ name: 'find' }] },
      ],
      activeToolsetPublishers: () => ['jira', 'github'],
      warn: () => undefined,
    },
    activeToolsetPublishers: ['github'],
    installedSkills: [{ slug: 's', name: 'S', path: '/skills/s' }],
    reasoningEffort: undefined,
    routingPreference: 'cheapest',
    projectRoot: '/repo',
    agentSettings: { agentSandboxMode: 'workspace', agentApprovalPolicy: 'ask', agentAutoApproveReads: true, agentNetworkEnabled: false },
    ...over,
  };
}

const privateOrg: PrivateChatPolicy = { mode: 'private_org_agent', model_id: 'org-model', deployment_id: 'dep-1' };

describe('buildUserCapabilities', () => {
  it('sends the fourteen keys and never model rankings', () => {
    const caps = buildUserCapabilities(inputs());
    expect(Object.keys(caps).sort()).toEqual(
      [
        'has_local_agent', 'agent_type', 'active_agent_session_id', 'selected_model', 'force_private_chat',
        'private_chat_deployment_id', 'available_models', 'available_tools', 'tool_definitions', 'installed_skills',
        'reasoning_effort', 'provider_sort', 'project_root', 'effective_agent_policy',
      ].sort(),
    );
    expect(caps).toMatchObject({
      has_local_agent: true,
      agent_type: 'claude',
      active_agent_session_id: 's1',
      selected_model: 'openai/gpt-4o',
      force_private_chat: false,
      private_chat_deployment_id: null,
      available_models: ['openai/gpt-4o', 'anthropic/claude'],
      installed_skills: [{ slug: 's', name: 'S', description: '', tags: [], path: '/skills/s' }],
      reasoning_effort: null,
      provider_sort: 'price',
      project_root: '/repo',
      effective_agent_policy: { sandbox_mode: 'workspace', approval_policy: 'ask', auto_approve_reads: true, network_enabled: false },
    });
    // The owning profile's toolset filters the gateway tools, whatever the active toolset says.
    expect(caps.available_tools.slice(10)).toEqual(['gateway__github__p-owner']);
    expect(caps.available_tools).toEqual(caps.tool_definitions.map((t) => t.function.name));
  });

  it.each([
    ['tavro-private with an explicit model', 'tavro-private', ' mine ', null, 'mine'],
    ['tavro-private with a routed id', 'tavro-private', 'openai/gpt-4o', privateOrg, 'org-model'],
    ['tavro-private on auto without a policy model', 'tavro-private', 'auto', null, null],
    ['tavro under a private-only policy', 'tavro', 'auto', privateOrg, 'org-model'],
  ])('forces private chat for %s', (_name, provider, model, policy, selected) => {
    const caps = buildUserCapabilities(inputs({ provider, model, policy }));
    expect(caps).toMatchObject({ force_private_chat: true, selected_model: selected, available_models: [], has_local_agent: false, provider_sort: null });
  });

  it('does not force private chat when the policy refuses private Tavro, and sends auto as no model', () => {
    const caps = buildUserCapabilities(
      inputs({ provider: 'tavro-private', model: 'auto', policy: { allow_tavro_private_agent: false }, agents: { ...inputs().agents, agentModeEnabled: false } }),
    );
    expect(caps).toMatchObject({ force_private_chat: false, selected_model: null, provider_sort: null, active_agent_session_id: null });
  });

  it('has no local agent when the policy allows neither agent or none is available', () => {
    expect(buildUserCapabilities(inputs({ policy: { allow_claude_agent: false, allow_codex_agent: false } })).has_local_agent).toBe(false);
    const none = inputs({ agents: { ...inputs().agents, availableAgents: [{ type: 'codex', available: false }] } });
    expect(buildUserCapabilities(none).has_local_agent).toBe(false);
  });

  it('leaves out a reasoning effort it does not have, and always sends the four agent settings', () => {
    const caps = buildUserCapabilities(
      inputs({
        reasoningEffort: { level: 'high' },
        agentSettings: { agentSandboxMode: 'read-only', agentApprovalPolicy: 'never', agentAutoApproveReads: false, agentNetworkEnabled: false },
      }),
    );
    expect(caps.reasoning_effort).toBeNull();
    expect(buildUserCapabilities(inputs({ reasoningEffort: 'high' })).reasoning_effort).toBe('high');
    // As the page sends it over the bridge: no key may be missing, or the backend's looser default decides.
    expect(JSON.parse(JSON.stringify(caps)).effective_agent_policy).toEqual({
      sandbox_mode: 'read-only',
      approval_policy: 'never',
      auto_approve_reads: false,
      network_enabled: false,
    });
  });
});
