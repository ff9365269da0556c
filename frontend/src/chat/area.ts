// The chat state as the shell mounts it: every store bound to the real bridge, the profile
// store and the settings areas, made once per page.
import { apiFetch, backendAttachesAuth } from '../api/apiFetch';
import { kVendorApiBase } from '../api/apiBase';
import { confirm as confirmDialog, message as messageDialog, open as openDialog } from '../bridge/dialog';
import { commandBuilt } from '../bridge/availability';
import { kCanvasScaler, pickAndReadAttachments, type Attachment } from './screen/attachments';
import { emit, invoke, isDesktop, listen } from '../bridge/invoke';
import { profileSettingsArea, settingsArea } from '../bridge/settings';
import { createChatSettings, type ChatSettingsReader } from '../core/chatSettings';
import { createSettingsStore, type SettingsStore } from '../settings/settingsStore';
import { createProjectRootStore, type ProjectRootStore } from '../core/projectRoot';
import type { ProfileStore } from '../profiles/profileStore';
import { createPrivateModelsService, createTavroModelCatalog, type PrivateModelsService, type VendorDeps } from '../providers/models';
import { createProviderStore, type ProviderStore } from '../providers/providerStore';
import type { VoicePorts } from '../dictation/voiceInput';
import { createThreadList, type ThreadList, type ThreadPorts } from '../threads/threadList';
import type { ThreadStore } from '../core/threadStore';
import { createChatStore, type ChatStore } from '../conversations/chatStore';
import { createChatCommands, type ChatBridge, type ChatCommands } from '../conversations/commands';
import { createConversationStore, type ConversationStore } from '../conversations/conversationStore';
import { createPrivacyStore, type PrivacyStore } from '../conversations/privacyStore';
import { createSessionStore, type SessionStore } from './sessionStore';
import type { ShellRouteDeps } from './shellRoutes';
import type { ChatTools } from './toolWiring';
import { kGatewayStoreStandIn, kX402StandIn } from './toolStandIns';
import type { ToolExecutor } from './toolExecutor';
import { createToolRequestRunner, type ToolRequestRunner } from './toolRequests';
import type { TavroCompletionDeps } from '../providers/tavroCompletions';
import type { ChatSources } from './sources';
import { buildModelToolCatalog, createToolRouteTable, type ToolCatalogSources, type ToolRouteTable } from './toolCatalog';
import { reportError } from '../support/report';
import { fetch as shellFetch } from '../bridge/http';
import { findProvider, providerSort } from '../providers/catalog';
import { createChatCompaction, type ChatCompaction } from '../conversations/chatCompaction';
import { buildChatRequest, createDirectClients, type DirectClients } from './directClients';
import { createModelContextCache, type ModelContextCache } from '../conversations/modelContextCache';

export interface ChatArea {
  settings: ChatSettingsReader;
  // What the composers' microphone buttons read and write.
  voice: VoicePorts;
  commands: ChatCommands;
  conversations: ConversationStore;
  privacy: PrivacyStore;
  chat: ChatStore;
  sessions: SessionStore;
  providers: ProviderStore;
  tavroModels: ReturnType<typeof createTavroModelCatalog>;
  privateModels: PrivateModelsService;
  projectRoot: ProjectRootStore;
  threadList: ThreadList;
  // The tool executor every turn's tool calls go through, the runner of the orchestrator's tool
  // requests, and the table the catalogs record their names in. The gate and the routes load with
  // the first tool call (`load`).
  tools: ChatToolsPort;
  // The outside tools a turn's catalog offers, read from the bound sources when it is built.
  toolSources: ToolCatalogSources;
  // The areas made after this one; null until the shell binds them.
  sources: () => ChatSources | null;
  bindSources: (sources: ChatSources) => void;
  // The vendor fetch with its token rule, for the areas that call the vendor themselves; a 402's
  // balance goes on to the wallet once the shell bound it.
  vendor: TavroCompletionDeps;
  directClients: DirectClients;
  modelContextCache: ModelContextCache;
  compaction: ChatCompaction;
  // The file picker the composers attach with, read through the backend.
  attachments: { pick: () => Promise<Attachment[]>; pickBuilt: () => Promise<boolean> };
  // Start-up, in the order the chat relies on.
  start: () => Promise<void>;
  // Lists the account's threads again once start-up has run.
  signedIn: () => void;
  resetUserSessionState: (options: { preserveAgentRuntime: boolean }) => void;
}

export interface ChatToolsPort {
  executor: Pick<ToolExecutor, 'executeTool' | 'executeTools'>;
  toolRequests: ToolRequestRunner;
  routes: ToolRouteTable;
  load: () => Promise<ChatTools>;
}

export interface ChatAreaDeps {
  profiles: ProfileStore;
  threads: ThreadStore;
  // The organization's private-chat policy of the signed-in profile (the auth store is made later).
  privateChatPolicy: () => unknown;
  storage?: Storage;
  // The profile's skill key (the auth area is made after this one).
  skillKeys?: ShellRouteDeps['skillKeys'];
  // The session refresh a summarizer's sign-in error gets once, and whether the user is signed in
  // (the auth area is made later: both read it when called).
  refreshSession: () => Promise<boolean>;
  isSignedIn: () => boolean;
  // The rows of the other thread kinds (terminals).
  threadPorts?: ThreadPorts;
  // The page's one settings store; tests may leave it out and get one over the "app" area.
  appSettings?: SettingsStore;
}

export function createChatArea(deps: ChatAreaDeps): ChatArea {
  const { profiles } = deps;
  const activeProfileId = () => profiles.get().activeProfileId;
  const onActiveProfileChange = (listener: () => void) =>
    profiles.store.subscribe((state, previous) => {
      if (state.activeProfileId !== previous.activeProfileId) listener();
    });
  const bridge: ChatBridge = {
    invoke,
    listen,
    desktop: isDesktop,
    requireProfileId: () => profiles.requireActiveProfileId(),
    profileIdForNewRecord: () => profiles.profileIdForNewRecord(),
    profileState: () => profiles.get(),
  };
  const scope = { activeProfileId, onActiveProfileChange };
  const appSettings = deps.appSettings ?? createSettingsStore({ area: settingsArea('app') });
  const settings = createChatSettings(appSettings.source);
  const commands = createChatCommands(bridge);
  const privacy = createPrivacyStore({ area: settingsArea('privacy'), commands });
  const routingPreference = () => settings.get('chatRoutingPreference');
  const conversations = createConversationStore({
    commands,
    ...scope,
    profileInitialized: () => profiles.get().initialized,
    routingPreference,
    hydratePrivilege: (id, privileged) => privacy.hydrateConversationPrivilege(id, privileged),
    listen,
    onStoredSummary: (id, summary) => chat.setCompactedSummary(id, summary, conversations.profileIdOwning(id)),
  });
  const chat = createChatStore({ commands, ...scope, routingPreference });
  const sessions = createSessionStore({ commands, ...scope });
  const providers = createProviderStore({
    bridge,
    activeProfileId,
    requireProfileId: bridge.requireProfileId,
    settingsArea: (profileId) =>
      profileSettingsArea('providerSettings', { profileId, profileCount: () => profiles.get().profiles.length }),
  });
  const vendor: TavroCompletionDeps = {
    apiBase: kVendorApiBase,
    updateBalance: (atomic) => sources?.wallet?.updateBalance(atomic),
    fetch: (url, init) => apiFetch(url, init),
    isProxied: (url) => backendAttachesAuth(url),
    getToken: async (profileId) => {
      if (!isDesktop()) return null;
      const token = await invoke<unknown>('get_token', { profileId: profileId ?? activeProfileId() });
      return typeof token === 'string' && token !== '' ? token : null;
    },
  };
  const privateModels = createPrivateModelsService({
    ...vendor,
    activeProfileId,
    requireProfileId: bridge.requireProfileId,
    policy: deps.privateChatPolicy,
  });
  const projectRoot = createProjectRootStore();
  const threadList = createThreadList({
    view: deps.threads,
    conversations,
    chat,
    providers,
    privacy,
    commands,
    projectRoot,
    ...scope,
    profileInitialized: () => profiles.get().initialized,
    storage: deps.storage ?? globalThis.localStorage,
    dialogs: {
      confirm: (text, options) => confirmDialog(text, options),
      message: (text, options) => messageDialog(text, options),
    },
    desktop: isDesktop,
    inspectRoot: async (root) => {
      if (!isDesktop()) return true;
      const answer = await invoke<unknown>('inspect_agent_worktree', { rootPath: root });
      return !(typeof answer === 'object' && answer !== null && (answer as { exists?: unknown }).exists === false);
    },
    ...(deps.threadPorts !== undefined ? { ports: deps.threadPorts } : {}),
  });

  let sources: ChatSources | null = null;
  const gateway = () => sources?.gateway ?? kGatewayStoreStandIn;
  const x402 = () => sources?.wallet?.x402 ?? kX402StandIn;
  const routes = createToolRouteTable();
  let toolsCode: Promise<ChatTools> | null = null;
  const loadTools = (): Promise<ChatTools> => {
    toolsCode ??= import('./toolWiring').then(
      ({ createChatTools }) =>
        createChatTools({
          bridge,
          x402: {
            parsePaymentRequired: (json) => x402().parsePaymentRequired(json),
            chargeOf: (requirements) => x402().chargeOf(requirements),
            handlePaymentRequired: (serverName, toolName, error, options) => x402().handlePaymentRequired(serverName, toolName, error, options),
          },
          gateway: {
            callPublisherTool: (request) => gateway().callPublisherTool(request),
            callVendorTool: (request) => gateway().callVendorTool(request),
          },
          activeToolsetPublishers: () => sources?.toolsets.active() ?? null,
          emit: (event, payload) => emit(event, payload),
          conversations,
          activeProfileId,
          profileCount: () => profiles.get().profiles.length,
          storage: deps.storage ?? globalThis.localStorage,
          reportSupportError: (kind, message) => reportError(kind, message),
          skillKeys: deps.skillKeys ?? { has: async () => false, ensure: async () => undefined },
          projectRoot: () => projectRoot.getState().rootPath,
          commandFolder: (conversationId) =>
            (conversationId === undefined ? null : conversations.findConversation(conversationId)?.projectRoot) ?? projectRoot.getState().rootPath,
          routes,
        }),
      (error: unknown) => {
        toolsCode = null;
        throw error;
      },
    );
    return toolsCode;
  };
  const executor: ChatToolsPort['executor'] = {
    executeTool: async (...args) => (await loadTools()).executor.executeTool(...args),
    executeTools: async (...args) => (await loadTools()).executor.executeTools(...args),
  };
  const tools: ChatToolsPort = {
    executor,
    toolRequests: createToolRequestRunner({ bridge, executeTool: executor.executeTool }),
    routes,
    load: loadTools,
  };

  const toolSources: ToolCatalogSources = {
    hostedTavroTools: (profileId) => sources?.gateway.vendorTools(profileId) ?? [],
    mcpServers: () => sources?.mcpServers() ?? [],
    gatewayPublishers: (profileId) => sources?.gateway.publishers(profileId) ?? [],
    activeToolsetPublishers: () => sources?.toolsets.active() ?? null,
    routes: tools.routes,
  };

  const tavroModels = createTavroModelCatalog(vendor);
  const directClients = createDirectClients({
    tavro: vendor,
    httpFetch: (url, init) => shellFetch(url, init),
    invoke: (command, args) => invoke(command, args),
    requireProfileId: bridge.requireProfileId,
    activeProvider: () => providers.activeProvider(),
    hasTavroToken: async () => (await vendor.getToken(activeProfileId()).catch(() => null)) !== null,
    tavroCatalog: () => tavroModels.load(),
    privateModels,
  });
  const compaction = createChatCompaction({
    conversations,
    chat,
    providerFor: (selected) => (selected !== null && findProvider(selected) !== undefined ? selected : providers.activeProvider()),
    providerSort: (preference) => providerSort(preference),
    sendSummaryRequest: ({ prompt, model, provider, providerSort: sort }) =>
      directClients.sendProviderMessage(provider, buildChatRequest(prompt, model, undefined, [], sort)),
    refreshAuth: () => deps.refreshSession(),
    // What a turn would send beside the messages: its tool catalog and the thread's skills.
    estimateInputs: (id) => {
      const projectRoot = conversations.findConversation(id)?.projectRoot ?? null;
      const owner = conversations.profileIdOwning(id) ?? activeProfileId();
      return {
        toolSchemas: buildModelToolCatalog({ ...toolSources, warn: () => undefined }, undefined, { owningProfileId: owner }),
        skills: sources?.skills.loaded(projectRoot, id) ?? [],
        memoryEnabled: settings.get('memoryEnabled'),
        signedIn: deps.isSignedIn(),
        projectRoot,
      };
    },
  });

  const loadProviderState = async () => {
    await providers.loadSettings();
    chat.scoped.active().setState({ selectedModel: providers.activeModel() });
  };
  // Each profile has its own provider choice and thread list. Until start-up has loaded the
  // privacy records, a reload would list privileged conversations that the load then forgets.
  let started = false;
  const reload = (why: string) => {
    if (!started) return;
    void (async () => {
      await loadProviderState();
      await threadList.refresh();
    })().catch((error: unknown) => console.warn(`[chat] Reloading after ${why} failed:`, error));
  };
  onActiveProfileChange(() => reload('a profile switch'));

  const voice: VoicePorts = {
    invoke: (command, args) => invoke(command, args),
    autoSubmit: () => settings.get('voiceAutoSubmit'),
    setAutoSubmit: (on) => void appSettings.set('voiceAutoSubmit', on),
    cleanupEnabled: () => settings.get('voiceCleanupEnabled'),
    vocabulary: () => settings.get('voiceCustomVocabulary'),
    model: () => providers.resolvedModel(),
    subscribe: (listener) => appSettings.store.subscribe(listener),
  };
  return {
    settings,
    voice,
    commands,
    conversations,
    privacy,
    chat,
    sessions,
    providers,
    tavroModels,
    privateModels,
    projectRoot,
    threadList,
    tools,
    toolSources,
    sources: () => sources,
    bindSources: (bound) => {
      sources = bound;
    },
    vendor,
    directClients,
    modelContextCache: createModelContextCache({ invoke: (command, args) => invoke(command, args), report: (kind, message) => reportError(kind, message) }),
    compaction,
    attachments: {
      pick: () =>
        pickAndReadAttachments({
          readFileBase64: (path: string) => invoke<string>('read_file_base64', { path }),
          scaler: kCanvasScaler,
          open: isDesktop() ? openDialog : null,
        }),
      pickBuilt: () => (isDesktop() ? commandBuilt(invoke, 'read_file_base64') : Promise.resolve(true)),
    },
    async start() {
      await settings.load();
      await privacy.load();
      await loadProviderState();
      // Outside the desktop there is no event bridge: the chat works without live shell output.
      conversations.subscribeShellProgress().catch((error: unknown) => {
        console.warn('[Chat] shell progress is not available:', error);
      });
      started = true;
      await threadList.refresh();
    },
    signedIn: () => reload('a sign-in'),
    resetUserSessionState({ preserveAgentRuntime }) {
      // Activating another profile keeps every profile's chat state; only a sign-out drops it.
      if (preserveAgentRuntime) return;
      chat.resetSessionState();
      conversations.resetSessionState();
      threadList.clear();
      sessions.clear();
    },
  };
}
