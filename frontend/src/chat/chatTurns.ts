// The chat screens' one orchestration client, bound to the chat area. The services a turn asks
// that are not in the page yet (memory, connected accounts, employees, agents, hosted tools) give
// their empty answers, so a turn runs without them.
import { assertPrivacyModeProvider, policyOf, privateModelsAttested, publicTavroModelsAllowed } from '../providers/policy';
import type { ChatArea } from './area';
import type { ChatBridge } from '../conversations/commands';
import { createOrchestrationClient, type OrchestrationClient } from './orchestrationClient';
import { captureToolResultCommand } from './toolResults';
import { notBuiltYet } from './toolWiring';

export interface ChatTurnDeps {
  area: ChatArea;
  bridge: Pick<ChatBridge, 'invoke' | 'listen'>;
  activeProfileId: () => string | null;
  // The signed-in profile's private-chat policy.
  privateChatPolicy: () => unknown;
}

export function createChatTurns(deps: ChatTurnDeps): OrchestrationClient {
  const { area } = deps;
  const { conversations, providers, chat, privacy, settings } = area;
  const policy = () => policyOf(deps.privateChatPolicy());
  return createOrchestrationClient({
    bridge: deps.bridge,
    store: conversations,
    toolRequests: area.tools.toolRequests,
    capture: captureToolResultCommand(deps.bridge),
    activeProfileId: deps.activeProfileId,
    fileTreeRoot: () => area.projectRoot.getState().rootPath,
    providers: {
      activeProvider: () => providers.activeProvider(),
      activeModel: () => providers.activeModel(),
      setActiveModel: (model) => void providers.setActiveModel(model),
      setModelList: (provider, ids) =>
        providers.setProviderModels(
          provider,
          ids.map((id) => ({ id, name: id, contextWindow: 0 })),
        ),
    },
    chat: {
      compactedSummary: (id) => chat.scoped.active().state.conversations.find((c) => c.id === id)?.compactedSummary ?? null,
      activeConversationId: () => chat.activeConversationId(),
      setModel: (model) => void chat.setModel(model),
    },
    noteThreadActivity: (id) => area.threadList.noteThreadActivity(id),
    privacy,
    privacyRefusal: (id, provider) => {
      const privileged = privacy.isPrivileged(id) || conversations.findConversation(id)?.privileged === true;
      try {
        assertPrivacyModeProvider(id, privileged, provider, {
          lmStudioBaseUrl: settings.get('lmStudioBaseUrl'),
          tavroPrivateModelsAttested: privateModelsAttested(policy()),
        });
        return null;
      } catch (error) {
        return error instanceof Error ? error.message : String(error);
      }
    },
    memory: { available: () => false, context: async () => ({}), capture: async () => null },
    // Another profile's policy needs its own fetch, which the page cannot make yet.
    loadPolicy: async (_owner, ownerIsActive) => (ownerIsActive ? policy() : null),
    publicTavroModelsAllowed,
    refreshTavroCatalog: async () => (await area.tavroModels.load()).map((model) => model.id),
    connectedAccountsBlock: async () => null,
    capabilityInputs: async ({ conversationId, provider, model, owner, projectRoot, policy: turnPolicy }) => ({
      provider,
      model,
      policy: turnPolicy,
      owningProfileId: owner,
      agents: { availableAgents: [], selectedAgentType: null, agentModeEnabled: false, activeSessionId: null },
      providerModelIds: providers.getModels(provider).map((entry) => entry.id),
      toolSources: {
        hostedTavroTools: () => [],
        mcpServers: () => [],
        gatewayPublishers: () => [],
        activeToolsetPublishers: () => null,
      },
      activeToolsetPublishers: null,
      installedSkills: [],
      reasoningEffort: conversations.getReasoningEffort(conversationId) ?? null,
      routingPreference: conversations.getRoutingPreference(conversationId),
      projectRoot,
      agentSettings: { agentSandboxMode: null, agentApprovalPolicy: null, agentAutoApproveReads: null, agentNetworkEnabled: null },
    }),
    employeeTurn: () => Promise.reject(notBuiltYet('the employee service')),
    cancelEmployee: async () => undefined,
  });
}
