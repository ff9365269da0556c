// The chat screen as a pane mounts it: its ports bound to the page's services, made once per page.
import { apiFetch } from '../../api/apiFetch';
import { kVendorApiBase } from '../../api/apiBase';
import { confirm as confirmDialog, message as messageDialog, open as openDialog } from '../../bridge/dialog';
import { emit as emitBackend, invoke, isDesktop, listen } from '../../bridge/invoke';
import { openExternal } from '../../bridge/opener';
import { usePageServices } from '../../frame/services';
import type { AuthStore } from '../../auth/authStore';
import type { SignInFlows } from '../../auth/signIn';
import type { AgentSwitching } from '../../conversations/providerSwitch';
import type { McpArea } from '../../mcp/area';
import type { ProfilesArea } from '../../profiles/area';
import type { ChatArea } from '../area';
import type { EditorArea } from '../../editor/area';
import type { EmployeeTurnServices } from '../chatTurns';
import { commandBuilt } from '../../bridge/availability';
import { detectPromptImages, kCanvasScaler, pickAndReadAttachments, readDroppedFile } from './attachments';
import { kOpenPanelEvent } from './chatScreen';
import { kNotesWebBase, saveToNotes } from '../../conversations/views/saveToNotes';
import { policyOf, privateModelsAttested, turnRefusal } from '../../providers/policy';
import { kEmployeeProvider } from '../employeeProvider';
import { ChatScreen, type ChatScreenDeps } from './ChatScreen';
import { providerSort } from '../../providers/catalog';
import { retryFailedReply } from './retryReply';
import { createChatSkills } from '../skills';
import { SignInForm } from '../../auth/SignInForm';
import { consoleUrl, vendorRequest, type AccountServices } from '../../auth/area';
import { kTavroPrivateProvider } from '../../providers/catalog';
import { findProvider } from '../../providers/catalog';
import { profileScopedKey, readLocal } from '../../bridge/settings';
import { providerSwitchDeps } from '../../conversations/switchWiring';
import type { ThreadSkillsPort } from '../../conversations/views/SkillLauncher';
import { useMemo, type ReactNode } from 'react';
import { MessageMemoryContext, type MessageMemoryTarget } from './MemoryPanel';
import { walletPorts } from '../../conversations/walletPort';
import { nextTurnToolsLine, startServersOnFirstUse } from '../toolCatalog';
import { memoryPageClient } from '../../settings/memoryPort';

// The privacy panel's memory row reads degraded while the profile's memory breaker is open.
const memoryDegraded = (profileId: string | null) => profileId !== null && memoryPageClient()?.serviceState(profileId) === 'degraded';

const kEnabledSkillsKey = 'tavro:enabled_skills';

function enabledSkills(profileId: string | null): Record<string, unknown> {
  const text = (profileId === null ? null : readLocal(profileScopedKey(kEnabledSkillsKey, profileId))) ?? readLocal(kEnabledSkillsKey);
  try {
    const parsed: unknown = text === null ? {} : JSON.parse(text);
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

// What the chat pane reads of the page's services.
export interface ChatPaneServices {
  chat?: ChatArea;
  agents?: { switching: AgentSwitching };
  mcp?: McpArea;
  auth: AuthStore;
  profiles: ProfilesArea;
  signIn: SignInFlows;
  account: AccountServices;
  editor?: EditorArea;
  skills?: { threads: ThreadSkillsPort };
  // Why a slide panel does not open (the shell draws no body for it); null when it opens.
  panelUnavailable?: (panel: string) => string | null;
  // The employee runtime client behind an employee conversation's turns.
  employeeTurns?: EmployeeTurnServices;
}

type ChatTurns = ReturnType<typeof import('../chatTurns').createChatTurns>;

const made = new WeakMap<ChatPaneServices, ChatScreenDeps>();

function screenDeps(services: ChatPaneServices): ChatScreenDeps | null {
  const area = services.chat;
  if (area === undefined) return null;
  const existing = made.get(services);
  if (existing !== undefined) return existing;
  const { auth, profiles } = services;
  // The turn machinery (the orchestration client and an employee chat's turns) loads with the
  // chat's first turn; a call made before it is in waits for it.
  let turnCode: Promise<ChatTurns> | null = null;
  const turns = (): Promise<ChatTurns> => {
    turnCode ??= import('../chatTurns').then(
      ({ createChatTurns, ownerPolicyFetcher }) =>
        createChatTurns({
          area,
          bridge: { invoke, listen },
          activeProfileId: () => profiles.store.get().activeProfileId,
          privateChatPolicy: () => auth.get().privateChatPolicy,
          // Fetched as the owner: the backend attaches that profile's credentials.
          ownerPolicy: ownerPolicyFetcher(vendorRequest, (owner) => profiles.store.get().profiles.find((profile) => profile.id === owner)?.orgId ?? null),
          ...(services.employeeTurns === undefined ? {} : { employees: services.employeeTurns }),
        }),
      (error: unknown) => {
        turnCode = null;
        throw error;
      },
    );
    return turnCode;
  };
  const employeeQueue = async () => {
    const queue = (await turns()).employeeQueue;
    if (queue === null) throw new Error('the employee service is not connected');
    return queue;
  };
  const emit = (event: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(event, { detail }));
  const files = {
    readFileBase64: (path: string) => invoke<string>('read_file_base64', { path }),
    scaler: kCanvasScaler,
  };
  const filesBuilt = () => (isDesktop() ? commandBuilt(invoke, 'read_file_base64') : Promise.resolve(true));
  const policy = () => policyOf(auth.get().privateChatPolicy);
  const alert = (text: string) => void messageDialog(text);
  const agentSwitching = services.agents?.switching;
  const switching = providerSwitchDeps(area, agentSwitching?.port(area));
  const privileged = (id: string) => area.privacy.isPrivileged(id) || area.conversations.findConversation(id)?.privileged === true;
  const privacyOptions = () => ({ lmStudioBaseUrl: area.settings.get('lmStudioBaseUrl'), privateModelsAttested: privateModelsAttested(policy()) });
  const showText = (text: string) => area.conversations.setError(text);
  // Why a turn of the conversation may not run, on the provider the orchestration client picks.
  const refusalFor = (id: string) => {
    const conversation = area.conversations.findConversation(id);
    const provider =
      conversation?.employeeId != null ? kEmployeeProvider : conversation?.selectedProvider || area.providers.activeProvider();
    const owner = area.conversations.profileIdOwning(id);
    const ownerIsActive = owner === null || owner === profiles.store.get().activeProfileId;
    // Another profile's chat is checked in its turn, against its owner's policy fetched fresh.
    if (!ownerIsActive) return null;
    return turnRefusal(id, {
      provider,
      privileged: privileged(id),
      policy: policy(),
      lmStudioBaseUrl: area.settings.get('lmStudioBaseUrl'),
    });
  };
  const deps: ChatScreenDeps = {
    messageScroll: {
      subscribe: (listener) => area.threadList.scoped.view.subscribe(listener),
      pending: () => area.threadList.pendingMessageScroll(),
      clear: () => area.threadList.clearMessageScroll(),
    },
    header: {
      copyText: (text) => navigator.clipboard.writeText(text),
      alert,
      confirm: (text, options) => confirmDialog(text, options),
      saveToNotes: (transcript) =>
        saveToNotes(
          { fetch: (url, init) => apiFetch(url, init), apiBase: kVendorApiBase, notesWebBase: kNotesWebBase, openUrl: openExternal, alert },
          transcript,
        ),
      clearHistory: (id) => area.conversations.clearHistory(id),
      historyClearBuilt: area.commands.historyClearBuilt,
      privacy: area.privacy,
      destinations: (id) => {
        const conversation = area.conversations.findConversation(id);
        const provider = conversation?.selectedProvider ?? area.providers.activeProvider();
        return {
          provider,
          providerName: provider === null ? null : (findProvider(provider)?.name ?? provider),
          model: conversation?.selectedModel ?? null,
          memoryEnabled: area.settings.get('memoryEnabled'),
          sourceRetentionEnabled: area.settings.get('sourceRetentionEnabled'),
          semanticIndexingEnabled: area.settings.get('semanticIndexingEnabled'),
          telemetryEnabled: area.settings.get('telemetryEnabled'),
          memoryDegraded: memoryDegraded(profiles.store.get().activeProfileId),
        };
      },
    },
    modelPicker: {
      choose: {
        switching,
        privileged,
        get privacy() {
          return privacyOptions();
        },
        setChatModel: (model) => void area.chat.setModel(model),
      },
      providers: area.providers,
      policy,
      loadTavroModels: () => area.tavroModels.load(),
      loadPrivateModels: () => area.privateModels.listAvailable(),
      privateDegraded: () => area.privateModels.isDegraded(),
      threadModel: (id) => {
        const conversation = area.conversations.findConversation(id);
        return conversation === null ? null : { provider: conversation.selectedProvider, model: conversation.selectedModel };
      },
      ...(agentSwitching !== undefined ? { availableAgents: agentSwitching.availableAgentTypes } : {}),
      showText,
    },
    providerSwitcher: {
      context: {
        switching,
        policy,
        providerModels: (provider) => area.providers.getModels(provider),
        setProviderModels: (provider, models) => area.providers.setProviderModels(provider, models),
        loadTavroModels: () => area.tavroModels.load(),
        loadPrivateModels: () => area.privateModels.listAvailable(),
      },
      providers: area.providers,
      threadProvider: (id) => area.conversations.findConversation(id)?.selectedProvider ?? null,
      privileged,
      privacy: privacyOptions,
      ...(agentSwitching !== undefined ? { availableAgents: agentSwitching.availableAgentTypes, loadAgents: agentSwitching.loadAgentTypes } : {}),
      showText,
    },
    compaction: {
      compaction: area.compaction,
      settings: () => ({
        enabled: area.settings.get('autoCompactEnabled'),
        threshold: area.settings.get('autoCompactThreshold'),
        preserve: area.settings.get('autoCompactPreserveMessages'),
      }),
    },
    conversations: area.conversations,
    chat: area.chat,
    commands: area.commands,
    ...(services.mcp !== undefined ? { suggestPublishers: services.mcp.catalog.suggest, toolsets: services.mcp.toolsets } : {}),
    turnRefusal: refusalFor,
    ...(services.skills !== undefined ? { skillThreads: services.skills.threads } : {}),
    launcherDialogs: { message: (text, options) => messageDialog(text, options).catch(() => undefined) },
    skills: createChatSkills({
      invoke: (command, args) => invoke(command, args),
      desktop: isDesktop,
      projectRoot: () => area.projectRoot.getState().rootPath,
      enabledMap: () => enabledSkills(profiles.store.get().activeProfileId),
    }),
    ...(services.employeeTurns?.queue !== undefined
      ? {
          employeeQueue: {
            ...services.employeeTurns.queue,
            change: async (conversationId: string, taskId: string, content: string) => (await employeeQueue()).change(conversationId, taskId, content),
            remove: async (conversationId: string, taskId: string) => (await employeeQueue()).remove(conversationId, taskId),
            retry: async (conversationId: string, taskId: string) => (await employeeQueue()).retry(conversationId, taskId),
          },
        }
      : {}),
    ...(services.employeeTurns?.servingLine !== undefined ? { servingLine: services.employeeTurns.servingLine } : {}),
    ...(services.employeeTurns?.downloadFile !== undefined ? { downloadEmployeeFile: services.employeeTurns.downloadFile } : {}),
    ...(services.employeeTurns?.header !== undefined ? { employeeHeader: services.employeeTurns.header } : {}),
    ...(services.employeeTurns?.employeeName !== undefined ? { employeeName: services.employeeTurns.employeeName } : {}),
    turns: {
      send: async (id, prompt, images, userMessageId) => (await turns()).sendOrchestratedTurn(id, prompt, images, userMessageId),
      stop: async (id) => (await turns()).stopConversationTurn(id),
      // Only an employee chat has waiting tasks to follow; any other needs no turn code.
      followWaitingTasks: async (id) => {
        if (services.employeeTurns === undefined || area.conversations.findConversation(id)?.employeeId == null) return;
        await (await turns()).followWaitingTasks(id);
      },
      retryLastTurn: async (id) => {
        const refused = refusalFor(id);
        if (refused !== null) area.conversations.setError(refused);
        else await (await turns()).retryLastTurn(id);
      },
      retryReply: (id, messageId, options) =>
        retryFailedReply(
          {
            conversations: area.conversations,
            chat: area.chat,
            refusal: refusalFor,
            activeProvider: () => area.providers.activeProvider(),
            providerSort: (preference) => providerSort(preference),
            sendChatWithRetry: (...args) => area.directClients.sendChatWithRetry(...args),
          },
          id,
          messageId,
          options,
        ),
    },
    enterToSend: () => area.settings.get('chatEnterToSend'),
    voice: area.voice,
    attachments: {
      pick: () => pickAndReadAttachments({ ...files, open: isDesktop() ? openDialog : null }),
      pickBuilt: filesBuilt,
      readDropped: (file) => readDroppedFile(file, kCanvasScaler),
      detect: (prompt, current) =>
        detectPromptImages(prompt, current, { ...files, pathExists: (path) => invoke<boolean>('path_exists', { path }) }),
    },
    signedIn: () => auth.get().isAuthenticated,
    signInForm: ({ onSuccess }) => (
      <SignInForm
        mode="sign-in"
        flows={services.signIn}
        openExternal={(path) => void openExternal(consoleUrl(path))}
        onSuccess={async () => {
          await services.account.completeSignIn();
          onSuccess();
        }}
      />
    ),
    modelControlsHidden: (id) => {
      const provider = (id === null ? null : area.conversations.findConversation(id)?.selectedProvider) || area.providers.activeProvider();
      return provider === kTavroPrivateProvider && policy()?.hide_model_picker === true;
    },
    requestSignIn: () => auth.requestSignIn(),
    newConversation: async () => {
      await area.threadList.createChatThread();
    },
    openLink: (target) => {
      if (target.kind === 'external') void openExternal(target.url);
      else if (services.editor === undefined) console.info('[ChatContent] No editor to open a file link in:', target.path);
      else
        void services.editor
          .openLink(target.path, area.projectRoot.getState().rootPath)
          .catch((error: unknown) => console.warn('[ChatContent] Failed to open file:', error));
    },
    projectRoot: () => area.projectRoot.getState().rootPath,
    ...(services.editor !== undefined ? { editorSelection: services.editor.chatSelection } : {}),
    sendFeedback: async (messageId, satisfaction) => {
      const token = await invoke<unknown>('get_token', { profileId: profiles.store.get().activeProfileId }).catch(() => null);
      await invoke('submit_eval_signal', { messageId, satisfaction, authToken: typeof token === 'string' ? token : '' });
    },
    slash: {
      models: () => area.providers.getModels(area.providers.activeProvider()),
      selectModel: (id) => {
        void area.providers.setActiveModel(id);
        void area.chat.setModel(id);
      },
      copyText: (text) => navigator.clipboard.writeText(text),
      emit,
      emitBackend: (event) => void emitBackend(event, null),
      openPanel: (panel) => emit(kOpenPanelEvent, panel),
      balance: () => walletPorts()?.balance() ?? null,
      panelUnavailable: (panel) => services.panelUnavailable?.(panel) ?? null,
      wallet: walletPorts,
      toolsLine: () => {
        const id = area.conversations.activeConversationId();
        const conversation = id === null ? null : area.conversations.findConversation(id);
        const owner = id === null ? null : area.conversations.profileIdOwning(id);
        // Asking what the next turn offers is a use of the tool list: a waiting server starts
        // connecting, and is named once it has.
        startServersOnFirstUse(area.toolSources);
        return nextTurnToolsLine(area.toolSources, conversation?.selectedModel || area.providers.activeModel(), owner ?? profiles.store.get().activeProfileId);
      },
    },
  };
  made.set(services, deps);
  return deps;
}

// The memory panel of the pane's replies reaches the memory service through the chat's bound port.
function memoryTarget(area: ChatArea | undefined, threadId: string | null): MessageMemoryTarget | null {
  if (area === undefined) return null;
  return {
    port: () => area.sources()?.memory?.panel ?? null,
    save: async (message) => {
      const id = threadId ?? area.conversations.activeConversationId();
      if (id === null) return;
      if (message.memory !== undefined) area.conversations.updateMessage(message.id, { memory: message.memory }, id);
      await area.conversations.persistMessage(message, id);
    },
  };
}

export function ChatPane({ threadId, active, aboveComposer }: { threadId: string | null; active: boolean; aboveComposer?: ReactNode }) {
  const services = usePageServices<ChatPaneServices>();
  const deps = screenDeps(services);
  const memory = useMemo(() => memoryTarget(services.chat, threadId), [services.chat, threadId]);
  if (deps === null) return null;
  return (
    <MessageMemoryContext.Provider value={memory}>
      <ChatScreen deps={deps} threadId={threadId} active={active} aboveComposer={aboveComposer} />
    </MessageMemoryContext.Provider>
  );
}
