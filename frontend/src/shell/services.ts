// The page's long-lived stores, made once at page start and handed to the views through
// context. Tests make their own set.
import { createQueryCache, type QueryCache } from './queryCache';
import { createApprovalsArea, type ApprovalsArea } from '../approvals/area';
import { createChatArea, type ChatArea } from '../chat/area';
import { agentInputs, connectedServerTools, gatewayPublisherTools, skillRefs, vendorSourceTools } from '../chat/sources';
import { createAgentsArea, type AgentsArea } from '../agents/area';
import { createRunsArea, type RunsArea } from '../runs/area';
import { createWorktreeHousekeeping, type WorktreeHousekeepingService } from '../settings/worktreeHousekeeping';
import { createInterceptorStarter, interceptorCommands, type InterceptorCommands } from '../settings/memoryPort';
import { createMemoryArea, type MemoryArea } from '../memory/area';
import { memoryCaptureExcluded } from '../memory/cloudMemory';
import { readEditorSettings } from '../editor/editorConfig';
import { createElement, lazy, type ComponentType } from 'react';
import { lazyView } from '../frame/components/Loading';

// The skills screens' dialogs load with the first skill file the editor shows.
const EditorPublishButton = lazy(async () => ({ default: (await import('../skills/EditorPublish')).EditorPublishButton }));
import { classifyMemoryStartFailure } from '../memory/startFailure';
import { message as dialogMessage } from '../bridge/dialog';
import { createAgentLauncherGroup, createCliUpdateNotice } from '../agents/AgentLauncher';
import type { AgentPolicy } from '../agents/launcherRules';
import type { NewMenuGroup } from './NewMenu';
import { createSearchArea, type SearchArea } from '../search/area';
import { createMcpArea, type McpArea } from '../mcp/area';
import { createGatewayArea, startGatewayAfterSignIn, type GatewayArea } from '../gateway/area';
import { registerProfileReset } from '../core/profileScopedStore';
import { capability } from '../bridge/runtime';
import { createThreadListView } from '../threads/ThreadList';
import type { StoreApi } from 'zustand/vanilla';
import type { TerminalThreadOptions } from '../terminals/area';
import { createTerminalArea, onBuffersChange, terminalThread, type TerminalArea } from '../terminals/area';
import { createTerminalStore } from '../terminals/terminalStore';
import { commandBuilt } from '../bridge/availability';
import { emit, invoke, isDesktop, listen } from '../bridge/invoke';
import { isPermissionGranted, sendNotification } from '../bridge/notification';
import { createAppearanceStore, kLocalAppearanceKey, type AppearanceStore } from '../appearance/appearanceStore';
import { createAuthArea, createDesktopSignInFlows, completeShellSignIn, kHostedMcpBase, type AccountServices } from '../auth/area';
import { kAuthSettingsStore, kSkillApiKeySetting } from '../auth/area';
import type { ApiKeyService } from '../auth/apiKeys';
import type { AuthStore } from '../auth/authStore';
import type { SignInFlows } from '../auth/signIn';
import { readLocal, settingsArea, writeLocal, type SettingsArea } from '../bridge/settings';
import { createSettingsStore, type AppSettings, type SettingsStore } from '../settings/settingsStore';
import { createProfilesArea, type ProfilesArea } from '../profiles/area';
import { defaultProfileService, type ProfileService } from '../profiles/profileService';
import { detectPlatform, type Platform } from '../keybindings/chord';
import { createGlobalDispatcher, type GlobalDispatcher } from '../keybindings/dispatchers';
import { createKeybindingStore, type KeybindingStore } from '../keybindings/keybindingStore';
import { createThreadStore, type ThreadStore } from '../core/threadStore';
import { createWorkspaceStore, type WorkspaceStore } from '../workspaces/workspaceStore';
import { createBootStore, type BootStore, type StartupHooks } from './boot';
import { createShellStore, localStorageBacked, type KeyValueStorage, type ShellStore } from '../frame/shellStore';
import { apiFetch } from '../api/apiFetch';
import { kVendorApiBase } from '../api/apiBase';
import { ask, message, pickFolder } from '../bridge/dialog';
import { createEditorArea, type EditorArea } from '../editor/area';
import { editorThreadRows } from '../editor/threadRows';
import { buildChatRequest } from '../chat/directClients';
import { setAutomaticReportsEnabled } from '../support/install';
import { reportError } from '../support/report';
import { createSkillsArea, type SkillsArea } from '../skills/area';
import { createUpdatesArea, type UpdatesArea } from '../updates/area';
import { desktopUpdaterFacility } from '../updates/facility';
import { ServicesContext } from '../frame/services';
import type { AccountPanelServices } from '../auth/AccountPanel';
import type { TerminalViewServices } from '../terminals/TerminalView';
import type { ChatPaneServices } from '../chat/screen/ChatPane';
import type { SessionsPanelServices } from '../chat/screen/SessionsPanel';
import type { AgentPaneServices } from '../agents/AgentPane';
import type { AgentThreadSwitcherServices } from '../agents/AgentThreadSwitcher';
import type { AgentSettingsServices } from '../agents/settings/AgentSettingsPanels';
import type { WorkspaceControlsServices } from '../workspaces/WorkspaceControls';
import type { WorkspaceViewServices } from '../workspaces/WorkspaceView';
import { panelUnavailableReason } from './panelBodies';
import { createEmployeesArea, type EmployeesArea } from '../employees/area';
import { EmployeeChatHeader } from '../employees/EmployeesSection';
import { createWalletArea, type WalletArea } from '../wallet/area';
import { createHistorySync, type HistorySync } from '../sync/historySync';
import { tavroDbClient } from '../api/tavroDb';
import { createMeetingsArea, type MeetingsArea, type MeetingsServices } from '../meetings/area';
import type { MeetingSettings } from '../meetings/meetingStore';
import { vendorRequest } from '../auth/area';
import { kCloseRequestedEvent } from '../bridge/invoke';
import { openExternal } from '../bridge/opener';

// What the areas behind the shell plug in as they are built: creating threads, the folder
// dialog, the editor, profiles, updates. The shell shows a control only when its area is there.
export interface ShellAreas {
  startup: StartupHooks;
  createChatThread?: () => void;
  createTerminalThread?: (options: TerminalThreadOptions) => void;
  openFolderDialog?: () => void;
  // Finds or creates the editor thread for the current project and selects it; false when
  // there is none, and the workspace's editor pane is used as it is.
  selectEditorThread?: () => boolean;
  activateProfileAt?: (index: number) => void;
  toggleProfileSwitcher?: () => void;
  updates?: {
    supported: () => boolean;
    availableVersion: () => string | null;
    check: () => Promise<'up-to-date' | 'available' | 'failed'>;
    install: () => void;
  };
  isSignedIn: () => boolean;
  activeProfileId?: () => string | null;
  // The dialog that adds profiles from vault items; its entries are shown only once it is here.
  vaultImport?: ComponentType<{ onClose: () => void }>;
  // Drawn inside the sidebar's frame.
  threadList?: ComponentType;
  // The New menu's groups after its chat entry, what opening it refreshes, and what shows under it.
  newMenuGroups?: NewMenuGroup[];
  newMenuOpened?: () => void;
  newMenuNotice?: ComponentType;
  // Fills the history-search overlay's frame.
  historySearch?: ComponentType<{ onClose: () => void }>;
}

// The record every screen reads its part of (frame/services.ts): each part a screen names is listed
// here, so the record cannot lose what a screen reads.
export interface ShellServices
  extends AccountPanelServices,
    TerminalViewServices,
    ChatPaneServices,
    SessionsPanelServices,
    AgentPaneServices,
    AgentThreadSwitcherServices,
    AgentSettingsServices,
    WorkspaceControlsServices,
    WorkspaceViewServices,
    MeetingsServices {
  platform: Platform;
  // The application settings document, its one reader-writer.
  settings: SettingsStore;
  // The server cache, made by the first view that reads server data.
  queryCache: QueryCache;
  shell: ShellStore;
  boot: BootStore;
  threads: ThreadStore;
  workspaces: WorkspaceStore;
  keybindings: KeybindingStore;
  globalKeys: GlobalDispatcher;
  appearance: AppearanceStore;
  profiles: ProfilesArea;
  auth: AuthStore;
  signIn: SignInFlows;
  account: AccountServices;
  areas: ShellAreas;
  // Approval prompts, the capability panel and the policy editor; tests may leave it out.
  approvals?: ApprovalsArea;
  chat?: ChatArea;
  // Local MCP servers, their settings, toolsets and the publisher catalog; tests may leave it out.
  mcp?: McpArea;
  // The hosted MCP gateway client per profile; tests may leave it out.
  gateway?: GatewayArea;
  // The local agent runtime's client and the agent store; tests may leave it out.
  agents?: AgentsArea;
  // The mission run store and the runner that works the active mission; tests may leave it out.
  runs?: RunsArea;
  // The worktree housekeeping schedule and its last report; tests may leave it out.
  housekeeping?: WorktreeHousekeepingService;
  // The memory interceptor's commands, as the Search & Indexing section calls them.
  memoryInterceptor?: InterceptorCommands;
  // The cloud memory client and the per-profile memory database; tests may leave it out.
  memory?: MemoryArea;
  // Terminal buffers and their panes; tests may leave it out.
  terminals?: TerminalArea;
  // The skills service, store and panel with its refresh schedule; tests may leave it out.
  skills?: SkillsArea;
  // The editor header's publish button for a skill's own file.
  skillPublish?: ComponentType<{ filePath: string }>;
  // History search and the open project's code index, which the editor shows.
  search?: SearchArea;
  // The file tabs, their viewers and the project folder; tests may leave it out.
  editor?: EditorArea;
  // The self-update store behind the title bar's update states; tests may leave it out.
  updates?: UpdatesArea;
  // The employees roster, health and archive behind the sidebar's section; tests may leave it out.
  employees?: EmployeesArea;
  // The VezarEvezu balance, top-ups and the payment store; tests may leave it out.
  wallet?: WalletArea;
  // The history-sync schedule and its Cloud Sync section; tests may leave it out.
  historySync?: HistorySync;
  // The meeting store and what its views reach; tests may leave it out.
  meetings?: MeetingsArea;
}

export interface ServiceOptions {
  platform?: Platform;
  storage?: KeyValueStorage;
  windowWidth?: number;
  keybindingArea?: SettingsArea;
  appearanceArea?: SettingsArea;
  legacySettingsArea?: SettingsArea;
  appSettingsArea?: SettingsArea;
  keyTarget?: EventTarget;
  profileService?: ProfileService;
}

export function createServices(options: ServiceOptions = {}): ShellServices {
  const platform = options.platform ?? detectPlatform();
  const threads = createThreadStore();
  const appSettings = createSettingsStore({ area: options.appSettingsArea ?? settingsArea('app') });
  const keybindings = createKeybindingStore({ area: options.keybindingArea ?? settingsArea('keybindings'), platform });
  const profileService = options.profileService ?? defaultProfileService();
  const profiles = createProfilesArea(profileService);
  let authRef: AuthStore | null = null;
  let keysRef: ApiKeyService | null = null;
  let projectRootRef: (() => string | null) | null = null;
  let editorRef: EditorArea | null = null;
  const editorListeners = new Set<() => void>();
  const terminalStore = createTerminalStore({
    invoke,
    listen,
    desktop: isDesktop,
    activeProfileId: () => profiles.store.get().activeProfileId,
    requireActiveProfileId: () => profiles.store.requireActiveProfileId(),
    profileIdForNewRecord: () => profiles.store.profileIdForNewRecord(),
    profileInitialized: () => profiles.store.get().initialized,
    projectRoot: () => projectRootRef?.() ?? null,
  });
  const chat = createChatArea({
    appSettings,
    threadPorts: {
      // The thread list reads its rows at once, before the areas below are made.
      rows: () => [...terminalStore.buffers().map(terminalThread), ...(editorRef === null ? [] : editorThreadRows(editorRef.tabs.sessions()))],
      archive: async (thread) => {
        if (thread.kind !== 'editor') return terminals.archive(thread);
        await editorRef?.closeSession(thread.id, (text) => ask(text, { title: 'Close editor session', kind: 'warning' }));
      },
      onChange: (listener) => {
        editorListeners.add(listener);
        const stop = onBuffersChange(terminalStore, listener);
        return () => {
          editorListeners.delete(listener);
          stop();
        };
      },
    },
    profiles: profiles.store,
    threads,
    privateChatPolicy: () => authRef?.get().privateChatPolicy ?? null,
    // The summarizer's one refresh after a sign-in error is the auth area's quiet refresh.
    refreshSession: () => authRef?.refreshAccessToken({ promptOnFailure: false }) ?? Promise.resolve(false),
    isSignedIn: () => authRef?.get().isAuthenticated ?? false,
    skillKeys: {
      has: async (profileId) => {
        const key = await invoke<unknown>('get_setting', { store: kAuthSettingsStore, key: kSkillApiKeySetting, profileId });
        return typeof key === 'string' && key !== '';
      },
      ensure: async () => keysRef?.ensureSkillApiKey({ isCurrent: () => true }),
    },
  });
  const search = createSearchArea({
    chat,
    threads,
    scrollToMessage: (conversationId, messageId) => chat.threadList.requestMessageScroll(conversationId, messageId),
    semanticBuilt: () => (isDesktop() ? commandBuilt(invoke, 'search_conversations') : Promise.resolve(true)),
    ask: (text, options) => message(text, options),
    turnOffSemantic: () => appSettings.set('historySemanticSearchEnabled', false),
    listen: (event, handler) => listen(event, handler),
    onSettingsChange: (listener) => appSettings.store.subscribe(listener),
    invoke,
    activeProfileId: () => profiles.store.get().activeProfileId,
    storage: {
      getItem: (key) => globalThis.localStorage?.getItem(key) ?? null,
      setItem: (key, value) => globalThis.localStorage?.setItem(key, value),
    },
  });
  let gatewayRef: GatewayArea | null = null;
  let runsRef: RunsArea | null = null;
  let stopInterceptorRef: (() => Promise<void>) | null = null;
  const { auth, keys, hostedMcp } = createAuthArea(
    profiles.store,
    {
      resetUserSessionState: (options) => {
        chat.resetUserSessionState(options);
        if (!options.preserveAgentRuntime) runsRef?.store.resetSessionState();
      },
      // Each sign-in brings the hosted MCP gateway up in the background, then connects the local
      // MCP servers set to connect by themselves.
      connectMcpGateway: async () =>
        gatewayRef !== null && capability('localMcp') ? startGatewayAfterSignIn(gatewayRef, () => mcp.signedIn()) : false,
      disconnectMcpGateways: async () => gatewayRef?.resetAllGateways(),
      stopMemoryInterceptor: () => stopInterceptorRef?.() ?? Promise.resolve(),
    },
    (profileId) => gatewayRef?.reconnectGateway(profileId) ?? Promise.resolve(),
  );
  authRef = auth;
  keysRef = keys;
  projectRootRef = () => chat.projectRoot.getState().rootPath;
  const terminals = createTerminalArea({
    store: terminalStore,
    invoke,
    listen,
    selectThread: (id) => chat.threadList.selectThread(id, 'terminal', { initiatedByUser: true }),
    requireProfileId: () => profiles.store.requireActiveProfileId(),
    activeProfileId: () => profiles.store.get().activeProfileId,
    profileInitialized: () => profiles.store.get().initialized,
  });
  const refreshTerminals = () =>
    void terminals.refresh().catch((error: unknown) => console.warn('[terminals] Loading the terminals failed:', error));
  // Each sign-in lists that account's threads again.
  auth.store.subscribe((state, previous) => {
    if (state.isAuthenticated && !previous.isAuthenticated) chat.signedIn();
  });
  auth.store.subscribe((state, previous) => {
    if (state.isAuthenticated && !previous.isAuthenticated) refreshTerminals();
  });
  const mcp = createMcpArea({ invoke, profiles: profiles.store.store });
  const gateway = createGatewayArea({
    invoke: (command, args) => invoke(command, args),
    mcp: mcp.client,
    activeProfileId: () => profiles.store.get().activeProfileId,
    hostedMcpToken: (profileId) => hostedMcp.currentHostedMcpAccessToken(profileId),
    hostedMcpBase: kHostedMcpBase,
    report: reportError,
  });
  gatewayRef = gateway;
  // The gateway follows an ended hosted-MCP sign-in whether or not a view is watching for one.
  hostedMcp.watchEndedHostedMcpSignIns(() => undefined);
  // A removed profile's gateway connection closes with the rest of its page state.
  registerProfileReset({
    reset: (profileId) => void gateway.resetGateway(profileId),
    resetAll: () => void gateway.resetAllGateways(),
  });
  let agentsRef: AgentsArea | null = null;
  // The skills area is made later; a hosted turn reads it when it runs.
  let skillsRef: SkillsArea | null = null;
  const memory = createMemoryArea({
    fetch: (input, init) => apiFetch(input, init),
    apiBase: kVendorApiBase,
    settings: appSettings,
    desktop: isDesktop,
    signedIn: () => auth.get().isAuthenticated,
    activeProfileId: () => profiles.store.get().activeProfileId,
    excluded: memoryCaptureExcluded(chat.privacy),
    report: reportError,
    listen: (event, handler) => listen(event, handler),
    agentSessions: () =>
      Object.values(agentsRef?.agents.getState().sessions ?? {}).map((session) => ({
        id: session.info.id,
        agentType: session.info.agentType,
        cwd: session.cwd,
        evidence: session.claudeMemoryWriteEvidence,
      })),
    setEvidence: (sessionId, records) => agentsRef?.agents.setMemoryWriteEvidence(sessionId, records),
  });
  void memory.watchWrites().catch((error: unknown) => console.warn('[ClaudeMemory] Listening for intercepted notes failed:', error));
  // An answer an inactive profile's agent finished waits for that profile to be active again.
  profiles.store.store.subscribe((state, previous) => {
    if (state.activeProfileId !== previous.activeProfileId && state.activeProfileId !== null) void memory.cloud.flushQueued(state.activeProfileId);
  });
  const agents = createAgentsArea({
    memory: memory.agents,
    appSettings,
    activeProfileId: () => profiles.store.get().activeProfileId,
    // Start-up's read of the registry first (it runs again if it failed), then the active profile or none.
    profileIdForNewThread: async () => {
      if (!profiles.store.get().initialized) await profiles.store.initialize();
      return profiles.store.get().activeProfileId;
    },
    privacy: chat.privacy,
    chatSettings: chat.settings,
    privateChatPolicy: () => auth.get().privateChatPolicy ?? null,
    signedOut: () => !auth.get().isAuthenticated,
    chat: { conversations: chat.conversations, providers: chat.providers, threadList: chat.threadList },
    vendor: chat.vendor,
    contextWindows: chat.modelContextCache,
    mcpServers: () => mcp.settings.getEnabledMcpServers(),
  });
  agentsRef = agents;
  const runs = createRunsArea({
    invoke: (command, args) => invoke(command, args),
    listen: (event, handler) => listen(event, handler),
    activeProfileId: () => profiles.store.get().activeProfileId,
    onActiveProfileChange: (listener) =>
      profiles.store.store.subscribe((state, previous) => {
        if (state.activeProfileId !== previous.activeProfileId) listener();
      }),
    chat,
    agents: agents.agents,
    isSignedIn: () => auth.get().isAuthenticated,
    privateChatPolicy: () => auth.get().privateChatPolicy ?? null,
    report: reportError,
    sources: {
      gateway: {
        isReady: (profileId) => gateway.isGatewayReady(profileId),
        isLoading: (profileId) => gateway.isGatewayLoading(profileId),
        waitUntilReady: (timeoutMs, profileId) => gateway.waitForGatewayReady(timeoutMs, profileId),
        publisherSlugs: (profileId) => gateway.getGatewayPublisherSlugs(profileId),
        cachedToolPublishers: (profileId) => gateway.getGatewayTools(profileId).map((entry) => entry.publisher),
      },
      skillsContent: (projectRoot, conversationId) => skillsRef?.skills.getThreadSkillsContent(projectRoot, conversationId) ?? Promise.resolve(null),
      codeContext: (projectRoot, prompt) => search.codeContext(projectRoot, prompt),
      memory: {
        excluded: memoryCaptureExcluded(chat.privacy),
        bootstrapPrompt: async (profileId) => (await memory.cloud.bootstrap(profileId))?.prompt ?? null,
        recallPrompt: async (query, options) => (await memory.cloud.recallPrompt(query, options))?.prompt ?? null,
        learnFromError: (error, fix, profileId) => memory.cloud.learnFromError(error, fix, { profileId }),
      },
    },
  });
  runsRef = runs;
  // The runtime connection comes up with the page; the agent store with each sign-in.
  void agents.start();
  // Worktree housekeeping: the schedule runs for the page's life, in the desktop shell only.
  const housekeeping = createWorktreeHousekeeping({
    invoke,
    desktop: isDesktop(),
    rules: () => appSettings.get('worktreeHousekeeping'),
    setRules: (rules) => appSettings.set('worktreeHousekeeping', rules),
    watchRules: (listener) =>
      appSettings.store.subscribe((state, previous) => {
        if (state.app.worktreeHousekeeping !== previous.app.worktreeHousekeeping) listener();
      }),
    sessionFolders: () => Object.values(agents.agents.getState().sessions).flatMap((session) => [session.worktree?.rootPath, session.cwd]),
  });
  void appSettings.loaded().then(() => housekeeping.startSchedule());
  // The memory interceptor starts with the page and on each sign-in, once per profile.
  const memoryInterceptor = interceptorCommands(invoke, isDesktop());
  const startInterceptor = createInterceptorStarter({
    commands: memoryInterceptor,
    settings: () => appSettings.settings,
    activeProfileId: () => profiles.store.get().activeProfileId,
    signedIn: () => auth.get().isAuthenticated,
    inform: (text, title) => dialogMessage(text, { title, kind: 'info' }),
    classify: classifyMemoryStartFailure,
    report: (kind, text, options) => reportError(kind, text, options),
    queryUrl: `${kVendorApiBase}/publishers/tavro-db/query`,
  });
  stopInterceptorRef = startInterceptor.stop;
  void appSettings.loaded().then(startInterceptor);
  // The start runs again on each change of the sign-in state and each new skill key.
  auth.store.subscribe((state, previous) => {
    if (state.isAuthenticated !== previous.isAuthenticated || state.skillKeyEpoch !== previous.skillKeyEpoch)
      void appSettings.loaded().then(startInterceptor);
  });
  auth.store.subscribe((state, previous) => {
    if (state.isAuthenticated && !previous.isAuthenticated) void agents.agents.initialize();
  });
  // History sync: a worker per profile while signed in with sync on, in the desktop shell only.
  const historySync = createHistorySync({
    desktop: isDesktop(),
    invoke,
    settings: appSettings,
    activeProfileId: () => profiles.store.get().activeProfileId,
    requireActiveProfileId: () => profiles.store.requireActiveProfileId(),
    profileIds: () => profiles.store.get().profiles.map((profile) => profile.id),
    excludedConversationIds: async () => {
      await chat.privacy.ready();
      return chat.privacy.excludedHistorySyncIds();
    },
    databaseClient: (profileId) => tavroDbClient(profileId),
  });
  const reconcileHistorySync = () =>
    historySync.reconcile({ settingsLoaded: !appSettings.store.getState().isLoading, signedIn: auth.get().isAuthenticated });
  auth.store.subscribe((state, previous) => {
    if (state.isAuthenticated !== previous.isAuthenticated) reconcileHistorySync();
  });
  appSettings.store.subscribe((state, previous) => {
    if (state.isLoading !== previous.isLoading || state.app.historySyncEnabled !== previous.app.historySyncEnabled) reconcileHistorySync();
  });
  profiles.store.store.subscribe((state, previous) => {
    if (state.activeProfileId !== previous.activeProfileId) reconcileHistorySync();
  });
  profiles.connectSession({
    switchAuthenticatedProfile: () => auth.switchAuthenticatedProfile(),
    signOutAfterLastProfileRemoved: () => auth.signOutAfterLastProfileRemoved(),
    beforeProfileSwitch: () => startInterceptor.stop(),
  });
  const signIn = createDesktopSignInFlows(profiles.store, profileService);
  const approvals = createApprovalsArea({
    invoke,
    listen,
    emit,
    activeConversationId: () => threads.getState().activeThreadId,
    activeProfileId: () => profiles.store.get().activeProfileId,
    notify: async (title, body) => {
      if (await isPermissionGranted()) await sendNotification({ title, body });
    },
    runtimeSession: (threadId) => {
      const session = chat.sessions.getSession(threadId);
      if (session === null) return null;
      const pageTitle = session.context?.page_title;
      return { id: session.id, title: session.title, pageTitle: typeof pageTitle === 'string' ? pageTitle : null };
    },
  });
  // The phone's chats: loaded and started in the desktop only, without waiting for it.
  if (isDesktop()) {
    void import('../remote/remoteChat')
      .then(async ({ initializeDadodChatRemote }) => {
        const { remoteChatPorts } = await import('../remote/ports');
        await initializeDadodChatRemote(remoteChatPorts({ chat, auth, profiles, approvals }));
      })
      .catch((error: unknown) => reportError('dadod_chat_remote', `The phone chat relay did not start: ${String(error)}`));
  }
  const workspaces = createWorkspaceStore(threads);
  const editorSettings = {
    // One object while the values stay the same, so the panel re-renders only on a change.
    last: readEditorSettings({}),
    get() {
      const next = readEditorSettings(appSettings.store.getState().app);
      const { last } = editorSettings;
      if (next.fontSize !== last.fontSize || next.tabSize !== last.tabSize || next.wordWrap !== last.wordWrap) editorSettings.last = next;
      return editorSettings.last;
    },
  };
  const editor = createEditorArea({
    settings: { get: () => editorSettings.get(), subscribe: (listener) => appSettings.store.subscribe(listener) },
    invoke: (command, args) => invoke(command, args),
    pickFolder: (options) => pickFolder(options),
    localFiles: () => capability('localFiles'),
    projectRoot: chat.projectRoot,
    activeProfileId: () => profiles.store.get().activeProfileId,
    onActiveProfileChange: (listener) =>
      profiles.store.store.subscribe((state, previous) => {
        if (state.activeProfileId !== previous.activeProfileId) listener();
      }),
    storage: {
      getItem: (key) => globalThis.localStorage?.getItem(key) ?? null,
      setItem: (key, value) => globalThis.localStorage?.setItem(key, value),
      removeItem: (key) => globalThis.localStorage?.removeItem(key),
    },
    // The session's editor row is selected, and the workspace's editor pane is on screen and focused.
    showEditor: (sessionId) =>
      void chat.threadList
        .selectThread(sessionId, 'editor', { initiatedByUser: true })
        .catch((error: unknown) => console.warn('[editor] Selecting the editor row failed:', error))
        .finally(() => workspaces.getState().bindEditorToWorkspace(null)),
    streamEdit: (prompt) =>
      chat.directClients.streamActiveProviderMessage({ ...buildChatRequest(prompt, chat.providers.activeModel()), stream: true }),
  });
  editorRef = editor;
  // The thread list hears of a session opened, closed or renamed, not of every keystroke.
  let editorRowsShape = '';
  editor.tabs.scoped.view.subscribe(() => {
    const shape = JSON.stringify(editorThreadRows(editor.tabs.sessions()));
    if (shape === editorRowsShape) return;
    editorRowsShape = shape;
    for (const listener of editorListeners) listener();
  });
  // Choosing an editor row shows that session's tabs.
  threads.subscribe((state, previous) => {
    if (state.activeThreadKind === 'editor' && state.activeThreadId !== null && state.activeThreadId !== previous.activeThreadId) {
      const session = editor.tabs.sessionById(state.activeThreadId);
      if (session !== null) editor.tabs.activateSession(session.cwd);
    }
  });
  let skillsSchedule: (() => void) | null = null;
  const skills = createSkillsArea({
    fetch: (input, init) => apiFetch(input, init),
    apiBase: kVendorApiBase,
    invoke,
    desktop: isDesktop,
    activeProfileId: () => profiles.store.get().activeProfileId,
    profileCount: () => profiles.store.get().profiles.length,
    onProfileChange: (listener) =>
      profiles.store.store.subscribe((state, previous) => {
        if (state.activeProfileId !== previous.activeProfileId) listener();
      }),
    signedIn: () => auth.get().isAuthenticated,
    account: () => {
      const user = auth.get().user;
      const profile = profiles.store.activeProfile();
      return user === null ? null : { userId: user.id, name: user.name, email: user.email, defaultOrgId: profile?.orgId || null };
    },
    organizations: async () => {
      const profile = profiles.store.activeProfile();
      return profile === null || profile.orgId === '' ? [] : [{ id: profile.orgId, name: profile.orgName, slug: null }];
    },
    threads,
    projectRoot: chat.projectRoot,
    confirm: (text, options) => ask(text, options),
    alert: (text) => void message(text, { title: 'Skills', kind: 'warning' }).catch(() => undefined),
    openEditor: (path, folder) =>
      void editor.openLink(path, folder).catch((error: unknown) => console.warn('[Skills] Opening the file failed:', error)),
    report: (kind, text) => reportError(kind, text),
    // A refresh's disk and catalogue work waits while a local agent runs a prompt.
    agentPrompting: () => Object.values(agents.agents.getState().sessions).some((session) => session.info.status === 'prompting'),
  });
  skillsRef = skills;
  // An agent prompt carries the thread's skills, as a chat turn does.
  agents.agents.promptPorts.activeSkills = (cwd, conversationId) => skills.skills.getThreadSkillsContent(cwd, conversationId);
  agents.agents.promptPorts.compactSkillManifest = async (cwd, conversationId) => (await skills.skills.getThreadSkillsManifest(cwd, conversationId)) ?? '';
  auth.store.subscribe((state, previous) => {
    if (state.isAuthenticated && !previous.isAuthenticated && skillsSchedule !== null) void skills.skills.refresh().catch(() => undefined);
  });
  const employees = createEmployeesArea({
    fetch: (input, init) => apiFetch(input, init),
    apiBase: kVendorApiBase,
    invoke,
    activeProfileId: () => profiles.store.get().activeProfileId,
    profileCount: () => profiles.store.get().profiles.length,
    storage: {
      getItem: (key) => globalThis.localStorage?.getItem(key) ?? null,
      setItem: (key, value) => globalThis.localStorage?.setItem(key, value),
      removeItem: (key) => globalThis.localStorage?.removeItem(key),
    },
    notify: async (title, body) => {
      if (await isPermissionGranted()) await sendNotification({ title, body });
    },
    forgetChats: (employeeId) => chat.conversations.forgetByEmployee(employeeId),
    publisherCatalog: { list: () => mcp.catalog.list(), connections: () => mcp.catalog.connections() },
    history: { store: chat.conversations, commands: chat.commands, threads: chat.threadList },
    conversations: {
      ownerOf: (conversationId) => chat.conversations.profileIdOwning(conversationId) ?? profiles.store.get().activeProfileId,
      employeeOf: (conversationId) => chat.conversations.findConversation(conversationId)?.employeeId ?? null,
      // A reply is anything but the user's own messages and error replies.
      hasReply: (conversationId) =>
        chat.conversations.getMessagesFor(conversationId).some((message) => message.role !== 'user' && message.status !== 'error'),
    },
    isAuthenticated: () => auth.get().isAuthenticated,
    onAuthChange: (listener) =>
      auth.store.subscribe((state, previous) => {
        if (state.isAuthenticated !== previous.isAuthenticated) listener(state.isAuthenticated);
      }),
  });
  auth.store.subscribe((state, previous) => {
    // A signed-out user's roster and health go with them; a plain profile switch keeps both.
    if (!state.isAuthenticated && previous.isAuthenticated) {
      employees.roster.clear();
      employees.health.clear();
    }
  });
  const wallet = createWalletArea({
    activeProfileId: () => profiles.store.get().activeProfileId,
    isSignedIn: () => auth.store.getState().isAuthenticated,
    settings: () => {
      const app = appSettings.store.getState().app;
      return {
        preferredPaymentMethod: app.preferredPaymentMethod,
        cryptoAutoApproveLimit: app.cryptoAutoApproveLimit,
        enablePaymentFallback: app.enablePaymentFallback,
        autoTopUpEnabled: app.autoTopUpEnabled,
        autoTopUpThreshold: app.autoTopUpThreshold,
        autoTopUpAmount: app.autoTopUpAmount,
      };
    },
  });
  auth.store.subscribe((state, previous) => {
    if (state.isAuthenticated && !previous.isAuthenticated) wallet.signedIn();
    if (!state.isAuthenticated && previous.isAuthenticated) wallet.signedOut(false);
  });
  appSettings.store.subscribe(() => wallet.observe());
  // The chat area was made first; what its turns offer and carry comes from the areas made since.
  chat.bindSources({
    wallet: { x402: wallet.x402, updateBalance: wallet.updateBalance },
    memory: memory.chat,
    mcpServers: () => connectedServerTools(mcp.client.store.getState().connections),
    gateway: {
      vendorTools: (profileId) => vendorSourceTools(gateway.getGatewayNativeTools(profileId)),
      publishers: (profileId) => gatewayPublisherTools(gateway.getGatewayTools(profileId)),
      callPublisherTool: ({ publisher, tool, arguments: args, dispatchHandle, profileId, conversationId }) =>
        gateway.callPublisherTool(publisher, tool, args, dispatchHandle, profileId, conversationId),
      callVendorTool: ({ tool, arguments: args, dispatchHandle, profileId, conversationId }) =>
        gateway.callGatewayTool(tool, args, dispatchHandle, profileId, conversationId),
    },
    toolsets: {
      active: () => mcp.toolsets.getActiveToolsetPublishers(),
      forProfile: (profileId) => mcp.toolsets.getToolsetPublishersForProfile(profileId),
    },
    skills: {
      forThread: async (projectRoot, threadId) => {
        await skills.skills.ensureContextLoaded(projectRoot, threadId);
        return skillRefs(skills.skills.getThreadSkills(projectRoot, threadId));
      },
      loaded: (projectRoot, threadId) => skillRefs(skills.skills.getThreadSkills(projectRoot, threadId)),
    },
    agents: () => agentInputs(agents.agents.getState()),
    agentSettings: () => {
      const values = agents.settings.get();
      return {
        agentSandboxMode: values.agentSandboxMode,
        agentApprovalPolicy: values.agentApprovalPolicy,
        agentAutoApproveReads: values.agentAutoApproveReads,
        agentNetworkEnabled: values.agentNetworkEnabled,
      };
    },
  });
  appSettings.store.subscribe((state, previous) => {
    if (!state.isLoading && state.app.telemetryEnabled !== previous.app.telemetryEnabled)
      void setAutomaticReportsEnabled(state.app.telemetryEnabled !== false);
  });
  const updates = createUpdatesArea(desktopUpdaterFacility());
  const shell = createShellStore(
    options.storage ?? localStorageBacked(),
    options.windowWidth ?? (typeof window === 'undefined' ? 1280 : window.innerWidth),
  );
  const meetings = createMeetingsArea(meetingsDeps({ appSettings, profiles, auth, chat, search, skills, shell }));
  const logFailure = (what: string) => (error: unknown) => console.warn(`[profiles] ${what} failed:`, error);
  return {
    platform,
    settings: appSettings,
    queryCache: createQueryCache(),
    shell,
    boot: createBootStore(),
    threads,
    workspaces,
    keybindings,
    globalKeys: createGlobalDispatcher(keybindings, options.keyTarget ?? window),
    appearance: createAppearanceStore({
      area: options.appearanceArea ?? settingsArea('appearance'),
      local: { read: () => readLocal(kLocalAppearanceKey), write: (text) => void writeLocal(kLocalAppearanceKey, text) },
      legacySettings: options.legacySettingsArea ?? settingsArea('app'),
    }),
    profiles,
    auth,
    signIn,
    approvals,
    chat,
    mcp,
    gateway,
    agents,
    runs,
    housekeeping,
    memoryInterceptor,
    memory,
    terminals,
    skills,
    search,
    skillPublish: (props: { filePath: string }) => createElement(EditorPublishButton, { deps: skills.editorPublish, ...props }),
    editor,
    updates,
    employees,
    employeeTurns: {
      service: employees.chat,
      employeeName: (employeeId: string) => employees.roster.byId(employeeId)?.name ?? 'This employee',
      queue: employees.chatScreen.queue,
      servingLine: employees.chatScreen.servingLine,
      header: (employeeId: string, openProfile: () => void) => createElement(EmployeeChatHeader, { area: employees, employeeId, openProfile }),
      downloadFile: (employeeId: string, file: { fileId: string; name: string }) =>
        import('../employees/fileDownloads').then(({ downloadChatFile }) => downloadChatFile(employees, employeeId, file)),
    },
    account: {
      keys,
      hostedMcp,
      completeSignIn: () => completeShellSignIn(profileService, profiles.store, auth),
      // A repaired key reaches the hosted gateway only through a new session.
      reconnectGateway: (profileId: string) => gateway.reconnectGateway(profileId),
    },
    wallet,
    historySync,
    meetings,
    // Learnt from the slide panel's table of bodies.
    panelUnavailable: (panel: string) => panelUnavailableReason(panel),
    areas: {
      startup: {
        loadAppSettings: async () => {
          await appSettings.loaded();
          // The setting gates every support report, the page's and the backend's alike.
          void setAutomaticReportsEnabled(appSettings.get('telemetryEnabled') !== false);
        },
        initProfiles: () => profiles.store.initialize(),
        bindAuthEvents: () => auth.bindAuthEvents(),
        checkSession: () => auth.checkStoredSession(),
        loadChatState: async () => {
          await chat.start();
          // The composer's toolset chooser and every turn's catalog read the toolsets from the start.
          void mcp.start().catch((error: unknown) => console.warn('[mcp] Loading the settings failed:', error));
          // The skills schedule starts once the session is known, so its first catalogue call
          // never races the session check's refresh.
          skillsSchedule ??= skills.start();
          void search.start(auth.get().isAuthenticated).catch((error: unknown) => console.warn('[search] Start-up indexing failed:', error));
          refreshTerminals();
          editor.start();
          // Checks now and every 15 minutes; not awaited, an update found now installs.
          if (capability('updater')) void updates.updater.initUpdater();
        },
      },
      openFolderDialog: () => void editor.openFolder().catch((error: unknown) => console.warn('[editor] Open Folder failed:', error)),
      // The editor row of the project folder's session (else the one used last); without any,
      // the workspace's own editor pane.
      selectEditorThread: () => {
        const session = editor.tabs.sessionForContext(chat.projectRoot.getState().rootPath);
        if (session === null) return false;
        void chat.threadList
          .selectThread(session.id, 'editor', { initiatedByUser: true })
          .catch((error: unknown) => console.warn('[editor] Showing the editor failed:', error));
        return true;
      },
      createTerminalThread: (options) =>
        void terminals.createTerminalThread(options).catch((error: unknown) => console.warn('[threads] New terminal failed:', error)),
      createChatThread: () =>
        void chat.threadList.createChatThread().catch((error: unknown) => console.warn('[threads] New chat failed:', error)),
      threadList: createThreadListView(chat.threadList, threads, {
        store: agents.agents.store as StoreApi<unknown>,
        hasPendingApprovals: agents.agents.hasPendingApprovals,
      }),
      newMenuGroups: [
        {
          id: 'agents',
          Entries: createAgentLauncherGroup({
            agents: agents.agents,
            policy: () => (auth.get().privateChatPolicy ?? null) as AgentPolicy | null,
            projectRoot: () => chat.projectRoot.getState().rootPath,
            // The thread list's own launch: the worktree choice, the row and the selection.
            createAgentThread: async (agentType, folder) => (await chat.threadList.createAgentThread(agentType, folder)) !== null,
            createTerminalThread: ({ cliKind, title }) =>
              void terminals
                .createTerminalThread({ title: title ?? (cliKind === 'codex' ? 'Codex' : 'Claude Code'), ...(cliKind ? { cliKind } : {}) })
                .catch((error: unknown) => console.warn('[threads] New terminal failed:', error)),
          }),
        },
      ],
      newMenuOpened: () => {
        if (auth.get().isAuthenticated) void auth.refreshPrivateChatPolicy().catch(() => undefined);
      },
      newMenuNotice: createCliUpdateNotice(agents.agents),
      historySearch: search.panel,
      activateProfileAt: (index) => void profiles.store.activateByIndex(index).catch(logFailure('switching profiles')),
      toggleProfileSwitcher: () => profiles.ui.getState().toggle(),
      activeProfileId: () => profiles.store.get().activeProfileId,
      isSignedIn: () => auth.get().isAuthenticated,
      // The vault's import dialog loads the first time it opens.
      ...(isDesktop()
        ? { vaultImport: lazyView(async () => (await import('../vault/VaultAccountImport')).makeVaultAccountImport(invoke, signIn), { quiet: true }) }
        : {}),
      updates: updates.shellEntry,
    },
  };
}

export { ServicesContext };

// The meeting store's reach into the rest of the page: the bridge, the settings writer, the close
// hook of the main window, the vendor fetch and embeddings, the skills and the chat a meeting is
// handed to.
function meetingsDeps(parts: {
  appSettings: SettingsStore;
  profiles: ProfilesArea;
  auth: AuthStore;
  chat: ChatArea;
  search: ReturnType<typeof createSearchArea>;
  skills: SkillsArea;
  shell: ShellStore;
}) {
  const { appSettings, profiles, auth, chat, search, skills, shell } = parts;
  // The chat's turn machinery loads with the first message sent this way.
  let turns: Promise<ReturnType<typeof import('../chat/chatTurns').createChatTurns>> | null = null;
  const chatTurns = () => {
    turns ??= import('../chat/chatTurns').then(
      ({ createChatTurns, ownerPolicyFetcher }) =>
        createChatTurns({
          area: chat,
          bridge: { invoke, listen },
          activeProfileId: () => profiles.store.get().activeProfileId,
          privateChatPolicy: () => auth.get().privateChatPolicy,
          ownerPolicy: ownerPolicyFetcher(vendorRequest, (owner) => profiles.store.get().profiles.find((profile) => profile.id === owner)?.orgId ?? null),
        }),
      (error: unknown) => {
        turns = null;
        throw error;
      },
    );
    return turns;
  };
  const resolvedModel = () => {
    const model = chat.providers.activeModel();
    if (!chat.providers.isAutoModel()) return model;
    return chat.providers.getModels(chat.providers.activeProvider())[0]?.id ?? model;
  };
  return {
    invoke: <T>(command: string, args?: Record<string, unknown>) => invoke<T>(command, args),
    listen: (event: string, handler: (payload: unknown) => void) => listen(event, (e) => handler(e.payload)),
    desktop: isDesktop,
    requireProfileId: () => profiles.store.requireActiveProfileId(),
    settings: {
      get: <K extends keyof MeetingSettings>(key: K) => appSettings.get(key),
      set: <K extends keyof MeetingSettings>(key: K, value: MeetingSettings[K]) => appSettings.set(key, value as AppSettings[K]),
      subscribe: (listener: () => void) => appSettings.store.subscribe(listener),
    },
    onCloseRequested: (handler: () => void) => listen(kCloseRequestedEvent, () => handler()),
    destroyWindow: async () => {
      await invoke('plugin:window|destroy');
    },
    confirm: (text: string, options: { title: string; kind: 'warning' }) => ask(text, options),
    report: reportError,
    vendor: chat.vendor,
    embeddings: search.embeddings,
    resolvedModel,
    enabledSkills: () => skills.skills.store.getState().installed.filter((skill) => skill.enabled !== false),
    chat: {
      createConversation: async (title: string, model: string) => (await chat.conversations.createConversationWithModel(title, model)).id,
      sendUserMessage: async (conversationId: string, text: string) => {
        await chat.threadList.selectThread(conversationId, 'chat', { initiatedByUser: true });
        const message = { id: crypto.randomUUID(), type: 'user' as const, role: 'user' as const, content: text, timestamp: Date.now(), status: 'complete' as const };
        chat.conversations.addMessage(message, conversationId);
        await chat.conversations.persistMessage(message, conversationId);
        await (await chatTurns()).sendOrchestratedTurn(conversationId, text, [], message.id);
      },
    },
    captureBuilt: () => (isDesktop() ? commandBuilt(invoke, 'start_meeting_capture') : Promise.resolve(false)),
    signedIn: () => auth.get().isAuthenticated,
    isSignedIn: () => auth.get().isAuthenticated,
    watchSignIn: (listener: () => void) => auth.store.subscribe(listener),
    openSignIn: () => shell.getState().openAccount(auth.get().isAuthenticated),
    openLink: (url: string) => void openExternal(url),
    togglePanel: () => shell.getState().togglePanel('meetings'),
  };
}
