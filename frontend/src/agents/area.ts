// The agents area as the shell mounts it: the page's one runtime client and the agent store,
// bound to the real bridge, the profile store and the privacy store.
import { invoke, isDesktop, listen } from '../bridge/invoke';
import { runtime } from '../bridge/runtime';
import { openExternal } from '../bridge/opener';
import { isPermissionGranted, sendNotification } from '../bridge/notification';
import { createAgentFallback } from './agentFallback';
import type { ConversationStore } from '../conversations/conversationStore';
import type { PrivacyStore } from '../conversations/privacyStore';
import type { ProviderStore } from '../providers/providerStore';
import { createAgentThreadPort } from '../threads/agentThreads';
import type { ThreadList } from '../threads/threadList';
import type { ChatSettingsReader } from '../core/chatSettings';
import { reportError } from '../support/report';
import { createAgentStore, type AgentStore } from './agentStore';
import { kDefaultAgentSettings, type AgentPorts } from './context';
import type { PromptPorts } from './prompting';
import { createRuntimeClient, type RuntimeClient } from './runtimeClient';
import { createVendorSummarizer } from './summarizer';
import type { VendorDeps } from '../providers/models';
import { settingsArea, type SettingsArea } from '../bridge/settings';
import { createAgentSettingsStore, hostPlatform, type AgentSettingsStore } from './settings/agentSettings';
import type { SettingsStore } from '../settings/settingsStore';
import type { AgentSwitching } from '../conversations/providerSwitch';
import { agentSwitching } from './switchWiring';

export interface AgentsArea {
  client: RuntimeClient;
  agents: AgentStore;
  // The user's agent settings (the settings screen writes them, every spawn reads them).
  settings: AgentSettingsStore;
  // The provider switch's way into the store, for the chat and agent screens.
  switching: AgentSwitching;
  // Starts the store and hears the runtime's restarts; it does not start the runtime.
  start: () => Promise<void>;
  stop: () => void;
}

export interface AgentsAreaDeps {
  activeProfileId: () => string | null;
  profileIdForNewThread?: () => Promise<string | null>;
  privacy: PrivacyStore;
  chatSettings: ChatSettingsReader;
  privateChatPolicy: () => unknown;
  signedOut: () => boolean;
  // Where an agent thread that ran out of allowance continues as a chat.
  chat?: { conversations: ConversationStore; providers: ProviderStore; threadList: ThreadList };
  // The vendor fetch the compaction summarizer calls through.
  vendor?: VendorDeps;
  refreshVendorSession?: () => Promise<boolean>;
  settingsArea?: SettingsArea;
  // The page's one settings store; without it the agents get a store over `settingsArea`.
  appSettings?: SettingsStore;
  // The chat's context-window cache, so the page keeps one.
  contextWindows?: AgentPorts['contextWindows'];
  // The MCP servers enabled in the settings, which every session is started with.
  mcpServers?: () => unknown[];
  // The cloud memory: the bootstrap at spawn, the recall before each prompt, the memory database.
  memory?: Pick<AgentPorts, 'memoryBootstrap' | 'memoryProvisioning' | 'extractAnswer'> & { recallMemory: PromptPorts['recallMemory'] };
}

function localAgentsAllowed(policy: unknown): boolean {
  return !(typeof policy === 'object' && policy !== null && (policy as { disable_local_agents?: unknown }).disable_local_agents === true);
}

export function createAgentsArea(deps: AgentsAreaDeps): AgentsArea {
  const client = createRuntimeClient({ runtime, invoke, listen });
  const userSettings = createAgentSettingsStore(
    deps.appSettings !== undefined ? { app: deps.appSettings } : { area: deps.settingsArea ?? settingsArea('app'), platform: hostPlatform() },
  );
  const agents = createAgentStore({
    runtime: client,
    backend: { invoke, listen, desktop: isDesktop },
    agentsCapability: () => runtime().capabilities.agents,
    activeProfileId: deps.activeProfileId,
    ...(deps.profileIdForNewThread !== undefined ? { profileIdForNewThread: deps.profileIdForNewThread } : {}),
    privacy: deps.privacy,
    settings: () => ({
      ...kDefaultAgentSettings,
      ...userSettings.agentSettings(),
      memoryEnabled: deps.chatSettings.get('memoryEnabled'),
      claudeMemoryInterceptEnabled: deps.chatSettings.get('claudeMemoryInterceptEnabled'),
      autoCompactEnabled: deps.chatSettings.get('autoCompactEnabled'),
      autoCompactThreshold: deps.chatSettings.get('autoCompactThreshold'),
      compactPreserveCount: deps.chatSettings.get('autoCompactPreserveMessages'),
      // A session gets the MCP servers the user has enabled in the settings.
      ...(deps.mcpServers !== undefined ? { mcpServers: deps.mcpServers() } : {}),
    }),
    ports: {
      notify: (title, body) =>
        void isPermissionGranted()
          .then((granted) => (granted ? sendNotification({ title, body }) : undefined))
          .catch(() => undefined),
      report: (event, detail) => reportError(event, JSON.stringify(detail)),
      openUrl: openExternal,
      signedOut: deps.signedOut,
      ...(deps.vendor ? createVendorSummarizer(deps.vendor) : {}),
      ...(deps.refreshVendorSession ? { refreshVendorSession: deps.refreshVendorSession } : {}),
      ...(deps.contextWindows ? { contextWindows: deps.contextWindows } : {}),
      ...(deps.memory
        ? { memoryBootstrap: deps.memory.memoryBootstrap, memoryProvisioning: deps.memory.memoryProvisioning, extractAnswer: deps.memory.extractAnswer }
        : {}),
    },
  });
  if (deps.memory) agents.promptPorts.recallMemory = deps.memory.recallMemory;
  agents.hooks.disconnectRuntime = () => client.disconnectRuntime();
  const { chat } = deps;
  if (chat) {
    const fallback = createAgentFallback({
      createConversation: (title, model) => chat.conversations.createConversationWithModel(title, model),
      addMessage: (message, id) => chat.conversations.addMessage(message, id),
      persistMessage: (message, id) => chat.conversations.persistMessage(message, id),
      setActiveConversation: (id) => chat.conversations.setActiveConversation(id),
      setActiveProvider: (provider) => chat.providers.setActiveProvider(provider),
      setActiveModel: (model) => chat.providers.setActiveModel(model),
      selectChatThread: (id) => void chat.threadList.selectThread(id, 'chat', { initiatedByUser: true }),
      setAgentMode: (on) => agents.setAgentModeEnabled(on),
    });
    agents.promptPorts.fallbackToChat = (agentType, messages, model, title, reason) => fallback(agentType, messages, model, title, reason);
    // The thread list shows the store's conversations as rows of kind "agent".
    chat.threadList.attachAgents(createAgentThreadPort(agents, (method, params) => client.callAgentRuntime(method, params), invoke));
  }
  const inUse = () => {
    const { mode, capabilities } = runtime();
    return capabilities.agents && localAgentsAllowed(deps.privateChatPolicy()) && (mode === 'desktop-native' || mode === 'browser-local');
  };
  return {
    client,
    agents,
    settings: userSettings,
    switching: agentSwitching(agents, deps.activeProfileId),
    start: async () => {
      await userSettings.load();
      if (!inUse()) return;
      // Only the restart events are heard here: the runtime starts on its first use (a thread
      // opened, a local agent's settings, a spawn), and what start-up owes it runs then.
      await client.watchRuntimeRestarts();
      await agents.initialize();
    },
    stop: () => {
      if (inUse()) client.disconnectRuntime();
    },
  };
}
