// The left-hand thread list of the active profile: rows of four kinds grouped by project
// folder, the one active thread whose selection moves the project root, the chat's active
// conversation, the agent's active session and the chosen provider and model, and the threads'
// create, archive and delete. Agent threads come from the agent store once it is attached;
// terminal, editor and employee rows come through ports that answer empty until their areas
// plug in.
import { createStore } from 'zustand/vanilla';
import { createProfileScopedStore } from '../core/profileScopedStore';
import type { ProjectRootStore } from '../core/projectRoot';
import type { ChatCommands } from '../conversations/commands';
import type { ChatStore } from '../conversations/chatStore';
import type { Conversation, ConversationStore } from '../conversations/conversationStore';
import type { PrivacyStore } from '../conversations/privacyStore';
import { walletPorts } from '../conversations/walletPort';
import { findProvider, kAutoModelId, kPrivateModelPlaceholder, kTavroPrivateProvider, kTavroProvider } from '../providers/catalog';
import type { ProviderStore } from '../providers/providerStore';
import type { ThreadKind, ThreadStore, ThreadSummary } from '../core/threadStore';
import { agentRow, isArchivedRow, isInside, onAgentRowsChange, sanitizeWorktreeName, type AgentThreadPort, type AgentWorktree } from './agentThreads';

export const kNoProjectGroup = 'No project';
export const kLastActiveThreadKey = 'tavro:lastActiveThread';
export const kProjectOrderKey = 'tavro:projectOrder';
export const kFolderActivityKey = 'tavro:folderLastActivity';
export const kThreadActionFailedTitle = 'Thread action failed';
export const kAgentIsolationKey = 'tavro:agentWorktreeIsolation';
export const kRecentAgentLimit = 200;
// How long the line saying a thread was archived, with its Undo, stays.
export const kArchiveUndoMs = 5000;

// The archive just made, while its Undo is offered.
export interface ArchivedNotice {
  id: string;
  kind: 'chat' | 'agent';
  title: string;
}

const kThreadKinds = new Set<ThreadKind>(['chat', 'agent', 'terminal', 'editor']);

// A coding agent's worktree stands for the repository it was made from.
const kWorktreeSuffix = /^(.*?)[\\/]\.worktrees[\\/]agent-[0-9a-fA-F]{8}(?:-\d+)?[\\/]?$/;

export function normalizeFolder(path: string | null | undefined): string | null {
  if (path === null || path === undefined || path === '') return null;
  const match = kWorktreeSuffix.exec(path);
  return match !== null && match[1] !== '' ? match[1]! : path;
}

export interface ThreadGroup {
  root: string | null;
  name: string;
  threads: ThreadSummary[];
}

export interface GroupingInput {
  projectOrder: string[];
  folderLastActivity: Record<string, number>;
  // Whether an employee's rows belong in the project groups (the employee directory decides).
  showEmployeeRow?: (employeeId: string) => boolean;
}

function groupName(root: string): string {
  const segments = root.split(/[\\/]/).filter((segment) => segment !== '');
  return segments[segments.length - 1] ?? root;
}

export function groupThreads(rows: ThreadSummary[], input: GroupingInput): ThreadGroup[] {
  const byRoot = new Map<string, ThreadSummary[]>();
  const loose: ThreadSummary[] = [];
  for (const row of rows) {
    if (row.employeeId && !(input.showEmployeeRow?.(row.employeeId) ?? false)) continue;
    if (!row.projectRoot) loose.push(row);
    else byRoot.set(row.projectRoot, [...(byRoot.get(row.projectRoot) ?? []), row]);
  }
  const activity = (root: string) =>
    Math.max(input.folderLastActivity[root] ?? 0, ...(byRoot.get(root) ?? []).map((row) => row.timestamp ?? 0));
  const running = (root: string) => (byRoot.get(root) ?? []).some((row) => row.status === 'running');
  const saved = input.projectOrder.filter((root) => byRoot.has(root));
  const rest = [...byRoot.keys()]
    .filter((root) => !saved.includes(root))
    .sort((a, b) => Number(running(b)) - Number(running(a)) || activity(b) - activity(a));
  const groups: ThreadGroup[] = [...saved, ...rest].map((root) => ({
    root,
    name: groupName(root),
    threads: byRoot.get(root)!,
  }));
  if (loose.length > 0) groups.push({ root: null, name: kNoProjectGroup, threads: loose });
  return groups;
}

export interface KeyValue {
  getItem: (key: string) => string | null;
  setItem: (key: string, value: string) => void;
  removeItem: (key: string) => void;
}

// Per-profile keys; an older value under the bare key moves to the profile's key when first read.
export function profileStorage(storage: KeyValue, profileId: () => string | null) {
  const keyOf = (key: string) => {
    const id = profileId();
    return id === null ? key : `${key}:${id}`;
  };
  const safely = <T>(work: () => T, fallback: T): T => {
    try {
      return work();
    } catch {
      return fallback;
    }
  };
  return {
    read(key: string): unknown {
      const scoped = keyOf(key);
      let text = safely(() => storage.getItem(scoped), null);
      if (text === null && scoped !== key) {
        text = safely(() => storage.getItem(key), null);
        if (text !== null) {
          const moved = text;
          safely(() => {
            storage.setItem(scoped, moved);
            storage.removeItem(key);
          }, undefined);
        }
      }
      if (text === null) return undefined;
      try {
        return JSON.parse(text) as unknown;
      } catch {
        return undefined;
      }
    },
    write: (key: string, value: unknown) => safely(() => storage.setItem(keyOf(key), JSON.stringify(value)), undefined),
    remove: (key: string) => safely(() => storage.removeItem(keyOf(key)), undefined),
  };
}

interface ThreadListState {
  activeThreadId: string | null;
  activeThreadKind: ThreadKind | null;
  pendingMessageScroll: { conversationId: string; messageId: string } | null;
  preferChat: boolean;
  projectOrder: string[] | null;
  folderLastActivity: Record<string, number> | null;
}

const initialThreadListState = (): ThreadListState => ({
  activeThreadId: null,
  activeThreadKind: null,
  pendingMessageScroll: null,
  preferChat: false,
  projectOrder: null,
  folderLastActivity: null,
});

export interface Dialogs {
  confirm: (text: string, options: { title: string; kind: 'warning' | 'info' | 'error' }) => Promise<boolean>;
  message: (text: string, options: { title: string; kind: 'warning' | 'info' | 'error' }) => Promise<unknown>;
}

// The other areas' rows and operations; each answers empty until its area is built.
export interface ThreadPorts {
  rows?: () => ThreadSummary[];
  showEmployeeRow?: (employeeId: string) => boolean;
  archive?: (thread: ThreadSummary) => Promise<void>;
  // Called whenever `rows` would answer differently.
  onChange?: (listener: () => void) => () => void;
}

export interface ThreadListDeps {
  view: ThreadStore;
  conversations: ConversationStore;
  chat: ChatStore;
  providers: ProviderStore;
  privacy: PrivacyStore;
  commands: ChatCommands;
  projectRoot: ProjectRootStore;
  activeProfileId: () => string | null;
  profileInitialized: () => boolean;
  onActiveProfileChange?: (listener: () => void) => () => void;
  storage: KeyValue;
  dialogs: Dialogs;
  desktop: () => boolean;
  // Whether a folder exists; a check that fails counts as existing.
  inspectRoot?: (root: string) => Promise<boolean>;
  ports?: ThreadPorts;
  // The agent store, when it is made before the list; else `attachAgents` later.
  agents?: AgentThreadPort;
  now?: () => number;
  uuid?: () => string;
}

const kRenameNotSaved = 'the new title could not be saved. Try again.';

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

export function chatRow(conversation: Conversation, conversations: ConversationStore): ThreadSummary {
  const running =
    conversations.getLoadingFor(conversation.id) || conversations.getStreamingContentFor(conversation.id) !== '';
  return {
    id: conversation.id,
    kind: 'chat',
    title: conversation.title,
    status: running ? 'running' : 'idle',
    projectRoot: conversation.projectRoot,
    provider: conversation.selectedProvider,
    employeeId: conversation.employeeId,
    timestamp: conversation.createdAt,
    isLive: running,
  };
}

// One level deep: an agent row's worktree is made afresh each time.
function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((key) => Object.is((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]));
}

function sameRows(a: readonly ThreadSummary[], b: readonly ThreadSummary[]): boolean {
  return a.length === b.length && a.every((row, index) => sameFields(row, b[index]!));
}

function sameFields(a: ThreadSummary, b: ThreadSummary): boolean {
  const keys = Object.keys(a) as (keyof ThreadSummary)[];
  return keys.length === Object.keys(b).length && keys.every((key) => sameValue(a[key], b[key]));
}

export function createThreadList(deps: ThreadListDeps) {
  const scoped = createProfileScopedStore(initialThreadListState, deps.activeProfileId, deps.onActiveProfileChange);
  const stored = profileStorage(deps.storage, deps.activeProfileId);
  const now = deps.now ?? Date.now;
  const ports = deps.ports ?? {};
  const uuid = deps.uuid ?? (() => crypto.randomUUID());
  let agents: AgentThreadPort | null = null;
  const state = () => scoped.active().state;
  const archived = createStore<{ notice: ArchivedNotice | null }>()(() => ({ notice: null }));
  let archivedTimer: ReturnType<typeof setTimeout> | null = null;
  const offerUndo = (notice: ArchivedNotice | null) => {
    if (archivedTimer !== null) clearTimeout(archivedTimer);
    archivedTimer = notice === null ? null : setTimeout(() => offerUndo(null), kArchiveUndoMs);
    archived.setState({ notice });
  };

  const projectOrder = (): string[] => {
    const known = state().projectOrder;
    if (known !== null) return known;
    const value = stored.read(kProjectOrderKey);
    const order = Array.isArray(value) ? (value as unknown[]).filter((item): item is string => typeof item === 'string') : [];
    scoped.active().setState({ projectOrder: order });
    return order;
  };
  const folderLastActivity = (): Record<string, number> => {
    const known = state().folderLastActivity;
    if (known !== null) return known;
    const value = stored.read(kFolderActivityKey);
    const activity: Record<string, number> = {};
    if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
      for (const [root, at] of Object.entries(value as Record<string, unknown>))
        if (typeof at === 'number' && Number.isFinite(at)) activity[root] = at;
    }
    scoped.active().setState({ folderLastActivity: activity });
    return activity;
  };

  const threads = (): ThreadSummary[] => {
    const chats = deps.conversations
      .conversations()
      .filter((conversation) => !conversation.isArchived)
      .map((conversation) => chatRow(conversation, deps.conversations));
    return [...chats, ...agentRows(), ...(ports.rows?.() ?? [])].sort((a, b) => (b.timestamp ?? 0) - (a.timestamp ?? 0));
  };
  const agentRows = (): ThreadSummary[] => {
    if (agents === null) return [];
    const store = agents.store;
    return store
      .getState()
      .recentAgentConversations.filter((row) => !isArchivedRow(row))
      .map((row) => agentRow(row, store, normalizeFolder));
  };

  // The shell's and the workspaces' view follows the list and the selection.
  // A streamed reply changes the conversations on every piece of text, and a chat's row only when
  // it starts or stops running: the view is told only of a change it shows.
  const publish = () => {
    const { activeThreadId, activeThreadKind } = state();
    const next = threads();
    const shown = deps.view.getState();
    if (shown.activeThreadId === activeThreadId && shown.activeThreadKind === activeThreadKind && sameRows(shown.threads, next)) return;
    deps.view.setState({ threads: next, activeThreadId, activeThreadKind, restoredSelection });
  };
  deps.conversations.view.subscribe(publish);
  scoped.view.subscribe(publish);
  ports.onChange?.(publish);

  const isActive = (id: string) => state().activeThreadId === id;
  const find = (id: string) => threads().find((row) => row.id === id);

  // Whether the latest selection was the start-up restore's (published with it).
  let restoredSelection = false;
  const setActive = (id: string | null, kind: ThreadKind | null, restored = false) => {
    restoredSelection = restored;
    scoped.active().setState({ activeThreadId: id, activeThreadKind: kind });
    if (id !== null && kind !== null) stored.write(kLastActiveThreadKey, { id, kind });
  };

  // Whether new agent threads of a project start in a worktree of their own.
  const isolationFor = (root: string): boolean | undefined => {
    const value = stored.read(kAgentIsolationKey);
    const known = typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[root] : undefined;
    return typeof known === 'boolean' ? known : undefined;
  };
  const rememberIsolation = (root: string, isolate: boolean) => {
    const value = stored.read(kAgentIsolationKey);
    const map = typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
    stored.write(kAgentIsolationKey, { ...map, [root]: isolate });
  };

  // Opens an agent thread: its live session when the runtime still has it, else a resume.
  const selectAgentThread = async (id: string, row: ThreadSummary | undefined, initiatedByUser: boolean) => {
    if (agents === null) return;
    const { store, listRuntimeSessions } = agents;
    const agentType = row?.provider;
    if (agentType && store.getState().selectedAgentType !== agentType) store.setSelectedAgentType(agentType);
    const resume = () => {
      if (!isActive(id)) return;
      const root = row?.projectRoot ?? deps.projectRoot.getState().rootPath;
      if (!root) return;
      void store
        .resumeAgentConversation(id, root, { initiatedByUser })
        .catch((error: unknown) => console.warn('[Thread] Resuming the agent thread failed:', error));
    };
    const live = store.getSessionForConversation(id);
    if (live === undefined) {
      store.setActiveSession(null);
      resume();
      return;
    }
    store.setActiveSession(live.info.id);
    let listed: { id: string }[];
    try {
      listed = await listRuntimeSessions();
    } catch (error) {
      console.warn('[Thread] Listing the runtime sessions failed:', error);
      return;
    }
    if (!isActive(id) || listed.some((session) => session.id === live.info.id) || store.isResumeInFlight(id)) return;
    console.info(`[Thread] Session ${live.info.id} exists in store but not in backend - resuming`);
    store.setActiveSession(null);
    await store.terminateSession(live.info.id);
    resume();
  };

  const terminateAgentSessions = async (agentPort: AgentThreadPort, id: string) => {
    const { store } = agentPort;
    await Promise.all(store.getSessionsForConversation(id).map((session) => store.terminateSession(session.info.id)));
  };

  // The fence goes up first so the phone bridge cannot bring the thread back meanwhile; a failure
  // lowers it again.
  const archiveAgentThread = async (agentPort: AgentThreadPort, row: ThreadSummary) => {
    const { store } = agentPort;
    store.archiveRegistry.archive(row.id);
    try {
      const worktree = deps.desktop() ? (row.worktree ?? null) : null;
      let removable = worktree !== null;
      if (worktree !== null) {
        try {
          const inspected = await agentPort.inspectWorktree(worktree.root);
          if (inspected.dirty) console.info('Keeping dirty worktree from archived agent thread:', worktree.root);
          removable = inspected.exists && !inspected.dirty;
        } catch (error) {
          console.warn('Unable to inspect agent worktree before archive', error);
          removable = false;
        }
      }
      await terminateAgentSessions(agentPort, row.id);
      await agentPort.archiveAgentConversation(row.id);
      if (worktree !== null && removable) {
        try {
          const removed = await agentPort.removeWorktree(worktree.root);
          if (removed.dirty) console.info('Agent worktree became dirty during archive; keeping it:', worktree.root);
          else {
            const current = deps.projectRoot.getState().rootPath;
            if (current && worktree.baseRoot && isInside(current, worktree.root)) deps.projectRoot.getState().setRootPath(worktree.baseRoot);
          }
        } catch (error) {
          console.warn('Failed to remove clean agent worktree after archive', error);
        }
      }
      await store.refreshRecentAgentConversations(kRecentAgentLimit);
    } catch (error) {
      store.releaseConversation(row.id);
      throw error;
    }
  };

  const api = {
    scoped,
    threads,
    // The agent store joins once it is made (it needs the chat's stores first).
    attachAgents(port: AgentThreadPort) {
      if (agents !== null) return;
      agents = port;
      onAgentRowsChange(port.store, publish);
      publish();
    },
    activeThreadId: () => state().activeThreadId,
    activeThreadKind: () => state().activeThreadKind,
    activeThread: () => {
      const id = state().activeThreadId;
      return id === null ? null : (find(id) ?? null);
    },
    groupedThreads: () =>
      groupThreads(threads(), {
        projectOrder: projectOrder(),
        folderLastActivity: folderLastActivity(),
        ...(ports.showEmployeeRow !== undefined ? { showEmployeeRow: ports.showEmployeeRow } : {}),
      }),
    runningCount: () => threads().filter((row) => row.status === 'running').length,
    threadsByEmployee: (): Record<string, ThreadSummary[]> => {
      const byEmployee: Record<string, ThreadSummary[]> = {};
      for (const row of threads()) if (row.employeeId) (byEmployee[row.employeeId] ??= []).push(row);
      return byEmployee;
    },
    // The employee's newest open conversation that is loaded and still empty, reused for "new chat".
    employeeNewChatId: (employeeId: string): string | null =>
      deps.conversations
        .conversations()
        .filter((c) => c.employeeId === employeeId && !c.isArchived && deps.conversations.isKnownEmpty(c.id))
        .sort((a, b) => b.createdAt - a.createdAt)[0]?.id ?? null,
    allConversations: () =>
      deps.conversations.conversations().map((c) => ({
        id: c.id,
        title: c.title,
        createdAt: c.createdAt,
        kind: 'chat' as const,
        projectRoot: c.projectRoot,
        isArchived: c.isArchived,
        provider: c.selectedProvider,
        model: c.selectedModel,
        employeeId: c.employeeId,
      })),
    findConversation: (id: string) => deps.conversations.findConversation(id),
    pendingMessageScroll: () => state().pendingMessageScroll,
    requestMessageScroll: (conversationId: string, messageId: string) =>
      scoped.active().setState({ pendingMessageScroll: { conversationId, messageId } }),
    clearMessageScroll: () => scoped.active().setState({ pendingMessageScroll: null }),
    preferChat: () => state().preferChat,
    setPreferChat: (preferChat: boolean) => scoped.active().setState({ preferChat }),
    reorderProjectGroup(root: string, targetRoot: string, position: 'before' | 'after') {
      const roots = api
        .groupedThreads()
        .flatMap((group) => (group.root === null ? [] : [group.root]))
        .filter((candidate) => candidate !== root);
      const at = roots.indexOf(targetRoot);
      if (at < 0 || targetRoot === root) return;
      roots.splice(position === 'before' ? at : at + 1, 0, root);
      scoped.active().setState({ projectOrder: roots });
      stored.write(kProjectOrderKey, roots);
    },
    noteFolderActivity(root: string, at: number = now()) {
      const activity = { ...folderLastActivity(), [root]: at };
      scoped.active().setState({ folderLastActivity: activity });
      stored.write(kFolderActivityKey, activity);
    },
    getFolderLastActivity: (root: string) => folderLastActivity()[root] ?? null,
    noteThreadActivity(id: string) {
      const root = find(id)?.projectRoot;
      if (root) api.noteFolderActivity(root);
    },
    // The root becomes the project root once checked, unless another thread was selected meanwhile.
    async enterThreadRoot(id: string, root: string, fallbackRoot: string | null) {
      let exists = true;
      try {
        exists = (await deps.inspectRoot?.(root)) ?? true;
      } catch {
        exists = true;
      }
      if (!isActive(id)) return;
      const target = exists ? root : (fallbackRoot ?? root);
      deps.projectRoot.getState().setRootPath(target);
    },
    async selectThread(id: string, kind: ThreadKind, _options: { initiatedByUser?: boolean; restored?: boolean } = { initiatedByUser: true }) {
      setActive(id, kind, _options.restored === true);
      const row = find(id);
      const folder = kind === 'terminal' ? (row?.cwd ?? row?.projectRoot) : (row?.worktree?.root ?? row?.projectRoot);
      const current = deps.projectRoot.getState().rootPath;
      if (folder && folder !== current) {
        if (kind === 'agent' && row?.worktree && deps.desktop()) {
          await api.enterThreadRoot(id, row.worktree.root, row.projectRoot ?? row.worktree.baseRoot);
        } else if (kind === 'terminal' && row?.cwd && row.cwd !== row.projectRoot && deps.desktop()) {
          await api.enterThreadRoot(id, row.cwd, row.projectRoot ?? null);
        } else deps.projectRoot.getState().setRootPath(folder);
      }
      if (!isActive(id)) return;
      if (kind === 'chat') {
        deps.conversations.setActiveConversation(id);
        const conversation = deps.conversations.findConversation(id);
        const provider =
          conversation?.selectedProvider && findProvider(conversation.selectedProvider) !== undefined
            ? conversation.selectedProvider
            : kTavroProvider;
        const model = conversation?.selectedModel || kAutoModelId;
        deps.providers.store.setState({ activeProvider: provider, activeModel: model });
        deps.chat.scoped.active().setState({ selectedModel: model });
      } else if (kind === 'agent') {
        await selectAgentThread(id, row, _options.initiatedByUser ?? false);
      } else if (kind === 'terminal') {
        deps.conversations.setActiveConversation(null);
        agents?.store.setActiveSession(null);
      }
    },
    setActiveThread(id: string | null) {
      const row = id === null ? undefined : find(id);
      if (row === undefined) {
        setActive(null, null);
        deps.conversations.setActiveConversation(null);
        agents?.store.setActiveSession(null);
        return Promise.resolve();
      }
      return api.selectThread(row.id, row.kind, { initiatedByUser: false });
    },
    createChatThread: (title = 'New Chat') => api.createChatThreadWithOptions(title),
    async createChatThreadWithOptions(
      title = 'New Chat',
      options: { projectRoot?: string | null; employeeId?: string; provider?: string; model?: string } = {},
    ): Promise<string> {
      const employee = options.employeeId !== undefined;
      const root = employee
        ? null
        : 'projectRoot' in options
          ? (options.projectRoot ?? null)
          : deps.projectRoot.getState().rootPath;
      const active = deps.providers.activeProvider();
      const provider = options.provider ?? (active === kTavroPrivateProvider ? kTavroProvider : active);
      const model =
        options.model ??
        (options.provider === kTavroPrivateProvider || (options.provider === undefined && active === kTavroPrivateProvider)
          ? kPrivateModelPlaceholder
          : deps.providers.activeModel() || kAutoModelId);
      const conversation = await deps.conversations.createConversationWithModel(
        title,
        model,
        root,
        provider,
        options.employeeId ?? null,
      );
      await api.selectThread(conversation.id, 'chat', { initiatedByUser: true });
      walletPorts()?.threadEngaged?.(conversation.id);
      return conversation.id;
    },
    // A new agent thread, in a worktree of its own when asked (or as the project last chose).
    async createAgentThread(
      agentType: string,
      root: string,
      options: { isolate?: boolean; worktreeName?: string } = {},
    ): Promise<string | null> {
      if (agents === null) return null;
      const { store } = agents;
      const agentPort = agents;
      const id = uuid();
      const log = (stage: string, details: Record<string, unknown> = {}) =>
        console.info('[AgentLaunch]', { session: id.slice(0, 8), stage, details });
      log('start', { agentType, root });
      const isolate = options.isolate ?? isolationFor(root) ?? false;
      if (options.isolate !== undefined) rememberIsolation(root, options.isolate);
      let worktree: AgentWorktree | null = null;
      let launchNotice: string | undefined;
      if (isolate && deps.desktop()) {
        try {
          const lease = await agentPort.provisionWorktree(root, id, sanitizeWorktreeName(options.worktreeName ?? `agent-${id.slice(0, 8)}`));
          if (lease === null) {
            rememberIsolation(root, false);
            launchNotice = 'This folder is not a Git repository, so the agent started without a worktree.';
          } else {
            worktree = { name: lease.name, rootPath: lease.rootPath, baseRoot: lease.baseRoot };
            log('provisioned', { rootPath: lease.rootPath });
          }
        } catch (error) {
          launchNotice = `The agent started without a worktree — provisioning failed: ${messageOf(error)}`;
          log('provision-failed', { error: messageOf(error) });
        }
      }
      const release = async () => {
        if (worktree === null || !deps.desktop()) return;
        try {
          const removed = await agentPort.removeWorktree(worktree.rootPath);
          if (removed.dirty) console.info('Keeping worktree from failed agent launch because it became dirty:', worktree.rootPath);
          else log('worktree-released');
        } catch (error) {
          store.setLaunchError(`${store.getState().error ?? ''} The launch also left a worktree behind at ${worktree.rootPath}.`);
          console.warn('Failed to clean up unused agent worktree', error);
          log('worktree-release-failed', { error: messageOf(error) });
        }
      };
      let sessionId: string | null;
      try {
        sessionId = await store.spawnSession(worktree?.rootPath ?? root, agentType, {
          initiatedByUser: true,
          localSessionId: id,
          projectRoot: root,
          ...(worktree !== null ? { worktree } : {}),
          ...(launchNotice !== undefined ? { launchNotice } : {}),
        });
      } catch (error) {
        log('threw', { error: messageOf(error) });
        if (store.getState().sessions[id] !== undefined)
          await store.terminateSession(id).catch((e: unknown) => console.warn('Failed to terminate unsuccessful agent launch', e));
        await release();
        throw error;
      }
      if (sessionId === null) {
        await release();
        return null;
      }
      log('spawned');
      await store.refreshRecentAgentConversations(kRecentAgentLimit);
      const session = store.getState().sessions[sessionId];
      if (session === undefined || session.conversationId === null) {
        await store.terminateSession(sessionId).catch((e: unknown) => console.warn('Failed to terminate incomplete agent launch', e));
        await release();
        return null;
      }
      await api.selectThread(session.conversationId, 'agent', { initiatedByUser: true });
      walletPorts()?.threadEngaged?.(session.conversationId);
      return session.conversationId;
    },
    async deleteThread(id: string, kind: ThreadKind) {
      if (kind !== 'chat' && kind !== 'agent') return;
      const row = find(id);
      const title = row?.title || 'this conversation';
      const confirmed = await deps.dialogs.confirm(
        `Permanently delete "${title}"? Its messages, transcripts, and synced copies are erased everywhere. This cannot be undone.`,
        { title: 'Delete conversation', kind: 'warning' },
      );
      if (!confirmed) return;
      const wasActive = isActive(id);
      const agentPort = kind === 'agent' ? agents : null;
      try {
        if (agentPort !== null) {
          agentPort.store.archiveRegistry.archive(id);
          await terminateAgentSessions(agentPort, id);
        }
        deps.privacy.markConversationErased(id);
        await deps.commands.deleteConversation(id);
      } catch (error) {
        agentPort?.store.releaseConversation(id);
        await showFailure('Permanent delete', error);
        return;
      }
      if (agentPort !== null) await agentPort.store.refreshRecentAgentConversations(kRecentAgentLimit);
      else deps.conversations.dropFromCache(id);
      if (wasActive) await selectNeighbor(id, row?.projectRoot ?? null, true);
    },
    async archiveThread(id: string, kind: ThreadKind) {
      const row = find(id);
      const wasActive = isActive(id);
      const root = row?.projectRoot;
      if (root) {
        const newest = Math.max(...threads().filter((r) => r.projectRoot === root).map((r) => r.timestamp ?? 0));
        if (newest > (folderLastActivity()[root] ?? 0)) api.noteFolderActivity(root, newest);
      }
      try {
        if (kind === 'chat') await deps.conversations.archiveConversation(id);
        else if (kind === 'agent') {
          if (row !== undefined && agents !== null) await archiveAgentThread(agents, row);
        } else if (row !== undefined) await ports.archive?.(row);
      } catch (error) {
        await showFailure('Close thread', error);
        return;
      }
      if (kind === 'chat' || kind === 'agent') offerUndo({ id, kind, title: row?.title || 'Untitled' });
      if (wasActive) await selectNeighbor(id, root ?? null, true);
    },
    // The last archive's notice; it clears itself after a while.
    archivedNotice: archived,
    async undoArchive() {
      const notice = archived.getState().notice;
      if (notice === null) return;
      offerUndo(null);
      try {
        await deps.commands.unarchiveConversation(notice.id);
      } catch (error) {
        await showFailure('Undo archive', error);
        return;
      }
      if (notice.kind === 'agent') {
        agents?.store.releaseConversation(notice.id);
        await agents?.store.refreshRecentAgentConversations(kRecentAgentLimit);
      } else await deps.conversations.loadHistory();
    },
    // A blank title keeps the old one; answers whether the title changed.
    async renameThread(id: string, kind: ThreadKind, title: string): Promise<boolean> {
      const next = title.trim();
      const row = find(id);
      if (next === '' || row === undefined || next === row.title) return false;
      if (kind === 'chat') {
        if (await deps.conversations.updateConversationTitle(id, next)) return true;
        await showFailure('Rename', new Error(kRenameNotSaved));
        return false;
      }
      if (kind !== 'agent' || agents === null) return false;
      try {
        await deps.commands.updateConversation(id, { title: next });
      } catch (error) {
        await showFailure('Rename', error);
        return false;
      }
      await agents.store.refreshRecentAgentConversations(kRecentAgentLimit);
      return true;
    },
    selectNeighborIfActive: (id: string, root: string | null) => selectNeighbor(id, root, isActive(id)),
    async refresh() {
      if (deps.profileInitialized() && deps.activeProfileId() === null) {
        deps.conversations.scoped.reset(null);
        await agents?.store.refreshRecentAgentConversations(kRecentAgentLimit);
        return;
      }
      const profileId = deps.activeProfileId();
      const made = await deps.conversations.loadHistory();
      await agents?.store.refreshRecentAgentConversations(kRecentAgentLimit);
      if (deps.activeProfileId() !== profileId || state().activeThreadId !== null) return;
      const last = stored.read(kLastActiveThreadKey);
      const { id, kind } = typeof last === 'object' && last !== null ? (last as { id?: unknown; kind?: unknown }) : {};
      // Opened as what its row is now: another window may have moved the thread between a chat and an
      // agent since, and an agent selection resumes the session a chat must not get.
      const row = typeof id === 'string' && kThreadKinds.has(kind as ThreadKind) ? find(id) : undefined;
      if (row !== undefined) {
        await api.selectThread(row.id, row.kind, { initiatedByUser: false, restored: true });
        return;
      }
      // The chat made for an empty history is the one to show, not a list with nothing selected.
      if (made !== null && find(made) !== undefined) await api.selectThread(made, 'chat', { initiatedByUser: false, restored: true });
    },
    clear() {
      stored.remove(kLastActiveThreadKey);
      stored.remove(kFolderActivityKey);
      scoped.resetAll();
    },
  };

  // The workspaces select through the shell's view; those selections take the same path.
  // Threads the list does not hold (areas not built yet) keep the view's own selection.
  const { setActiveThread: viewSetActive, selectThread: viewSelect } = deps.view.getState();
  deps.view.setState({
    setActiveThread: (id) => {
      if (id !== null && find(id) === undefined) viewSetActive(id);
      else void api.setActiveThread(id);
    },
    selectThread: (id, kind) => {
      if (find(id) === undefined) viewSelect(id, kind);
      else void api.selectThread(id, kind);
    },
  });
  publish();

  async function selectNeighbor(id: string, root: string | null, wasActive: boolean) {
    if (!wasActive) return;
    const others = threads().filter((row) => row.id !== id);
    const next = others.find((row) => (row.projectRoot ?? null) === root) ?? others[0];
    if (next === undefined) {
      setActive(null, null);
      deps.conversations.setActiveConversation(null);
      return;
    }
    await api.selectThread(next.id, next.kind, { initiatedByUser: false });
  }

  async function showFailure(action: string, error: unknown) {
    console.error(`[Thread] ${action} failed:`, error);
    await deps.dialogs.message(`${action} failed: ${messageOf(error)}`, { title: kThreadActionFailedTitle, kind: 'error' });
  }

  return api;
}

export type ThreadList = ReturnType<typeof createThreadList>;
