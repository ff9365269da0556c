// The employees area: the vendor client, the roster and health stores and the sidebar's refresh
// cadence, made once by the shell.
import type { FetchFunction } from '../api/apiFetch';
import type { Invoke } from '../bridge/native';
import { createArchivedEmployeeService } from './archivedEmployees';
import { openExternal } from '../bridge/opener';
import { createEmployeesClient, kCloudBase } from './client';
import type { LivePublisherSource } from './toolAccess';
import type { KeyValueStorage } from './employeeOrder';
import { createEmployeeHealth } from './employeeHealth';
import { createEmployeeRoster } from './employeeRoster';
import { createEmployeeService, type PendingApprovalRun } from './employeeService';
import { createStore } from 'zustand/vanilla';
import { canRetry, createEmployeeChatService, createTaskStore, holdLabel } from './chatService';
import { readServingLine } from './servingLine';
import type { RunRuntime } from './runRuntime';
import type { ChatSync, ChatSyncDeps } from './chatSync';
import { createFolderMap } from './folderMap';
import { createEmployeeThreads, type EmployeeThreadDeps } from './employeeThreads';
import type { SaveOutcome } from './employeeFiles';

// The test build lowers the run stream's idle limit, so a window test sees a silent stream closed.
const kTestBuild = import.meta.env.VITE_TAVRO_TEST_BUILD === '1';
const kTestStreamIdleMs = 3_000;

export const kRefreshEveryMs = 30_000;

export interface EmployeesAreaDeps {
  fetch: FetchFunction;
  apiBase: string;
  invoke: Invoke;
  activeProfileId: () => string | null;
  profileCount: () => number;
  storage: KeyValueStorage;
  notify: (title: string, body: string) => Promise<void>;
  forgetChats?: (employeeId: string) => void;
  isAuthenticated: () => boolean;
  onAuthChange: (listener: (authenticated: boolean) => void) => () => void;
  // What the chat's conversation store knows of a conversation.
  conversations?: {
    ownerOf: (conversationId: string) => string | null;
    employeeOf: (conversationId: string) => string | null;
    hasReply: (conversationId: string) => boolean;
  };
  // The local chat history the cloud chats are mirrored into, and its thread list.
  history?: {
    store: ChatSyncDeps['store'] & EmployeeThreadDeps['conversations'];
    commands: ChatSyncDeps['commands'];
    threads: EmployeeThreadDeps['threads'];
  };
  document?: Pick<Document, 'visibilityState' | 'addEventListener' | 'removeEventListener'>;
  setInterval?: (callback: () => void, ms: number) => () => void;
  // Opens a page in the user's browser (sign-in and Passwords review pages).
  openUrl?: (url: string) => void;
  // The live publisher list and the user's OAuth connections, for the editor's tool access.
  publisherCatalog?: LivePublisherSource;
}

// Runs awaiting approval per deployment: {deploymentId: [[runId, count], ...]}.
export type ApprovalCounts = Record<string, [string, number][]>;

function groupApprovals(rows: PendingApprovalRun[]): ApprovalCounts {
  const grouped: ApprovalCounts = {};
  for (const row of rows) (grouped[row.deploymentId] ??= []).push([row.runId, row.pendingCount]);
  return grouped;
}

export function createEmployeesArea(deps: EmployeesAreaDeps) {
  const client = createEmployeesClient({ fetch: deps.fetch, apiBase: deps.apiBase });
  const service = createEmployeeService({ client });
  const requireActiveProfileId = () => {
    const id = deps.activeProfileId();
    if (id === null) throw new Error('No active profile');
    return id;
  };
  const archive = createArchivedEmployeeService({ invoke: deps.invoke, requireActiveProfileId });
  const folders = createFolderMap();
  // The mirror of the cloud chats loads with the first roster it syncs.
  const { history } = deps;
  let chatSyncCode: Promise<ChatSync> | null = null;
  const chatSync =
    history === undefined
      ? null
      : {
          sync: async (employees: Parameters<ChatSync['sync']>[0], isCurrent: () => boolean) => {
            chatSyncCode ??= import('./chatSync').then(
              ({ createChatSync }) => createChatSync({ client, store: history.store, commands: history.commands, folders }),
              (error: unknown) => {
                chatSyncCode = null;
                throw error;
              },
            );
            await (await chatSyncCode).sync(employees, isCurrent);
          },
        };
  const threads = deps.history === undefined ? null : createEmployeeThreads({ threads: deps.history.threads, conversations: deps.history.store, folders });
  const roster = createEmployeeRoster({
    ...(chatSync === null ? {} : { syncChats: (employees, isCurrent) => chatSync.sync(employees, isCurrent) }),
    service,
    archive,
    activeProfileId: deps.activeProfileId,
    profileCount: deps.profileCount,
    storage: deps.storage,
    ...(deps.forgetChats === undefined ? {} : { forgetChats: deps.forgetChats }),
  });
  const health = createEmployeeHealth({
    service,
    activeProfileId: deps.activeProfileId,
    rosterLoaded: (profileId) => roster.rosterLoaded(profileId),
    isOnRoster: (id, profileId) => roster.isOnRoster(id, profileId),
    isPlatformManaged: (id, profileId) => roster.isPlatformManaged(id, profileId),
    storage: deps.storage,
    notify: deps.notify,
  });
  const approvals = createStore<{ counts: ApprovalCounts }>()(() => ({ counts: {} }));

  // One run runtime per profile, made on first use with an adapter bound to that profile; its code
  // loads with the first run.
  const runtimes = new Map<string, RunRuntime>();
  let runtimeCode: Promise<[typeof import('./runRuntime'), typeof import('./cloudAdapter')]> | null = null;
  const runtimeFor = async (profileId: string | null): Promise<RunRuntime> => {
    runtimeCode ??= Promise.all([import('./runRuntime'), import('./cloudAdapter')]).catch((error: unknown) => {
      runtimeCode = null;
      throw error;
    });
    const [{ createRunRuntime }, { createCloudAdapter }] = await runtimeCode;
    const key = profileId ?? '';
    let runtime = runtimes.get(key);
    if (runtime === undefined) {
      runtime = createRunRuntime(createCloudAdapter({ client, fetch: deps.fetch, apiBase: deps.apiBase, profileId }), {
        ...(kTestBuild ? { streamIdleTimeoutMs: kTestStreamIdleMs } : {}),
        onStreamOpenError: (error) => console.warn('[employees-runtime] Stream open failed, falling back to poll:', error),
      });
      runtimes.set(key, runtime);
    }
    return runtime;
  };
  const tasks = createTaskStore();
  const conversations = deps.conversations ?? { ownerOf: () => null, employeeOf: () => null, hasReply: () => false };
  const chat = createEmployeeChatService({
    client,
    runtimeFor,
    runtimes: () => [...runtimes.values()],
    ownerOf: conversations.ownerOf,
    employeeOf: conversations.employeeOf,
    hasReply: conversations.hasReply,
    tasks,
  });
  let approvalLoad = 0;

  async function loadApprovals(): Promise<void> {
    const mine = ++approvalLoad;
    try {
      const counts = groupApprovals(await service.listPendingApprovals());
      if (mine !== approvalLoad) return;
      if (JSON.stringify(counts) !== JSON.stringify(approvals.getState().counts)) approvals.setState({ counts });
    } catch {
      // The badges keep their last counts.
    }
  }

  // One sidebar refresh: the roster, then the health of the profile it started under, and the badges.
  async function refresh(): Promise<void> {
    const profileId = deps.activeProfileId();
    const background = roster.rosterLoaded();
    await roster.refresh({ background });
    await Promise.all([health.refreshFleet(profileId), loadApprovals()]);
  }

  // The cadence while the section is shown: at once when signed in, every 30 s while the document is
  // visible, and when it becomes visible. Answers the stop.
  function startRefreshing(): () => void {
    const doc = deps.document ?? (typeof document === 'undefined' ? undefined : document);
    const visible = () => doc === undefined || doc.visibilityState === 'visible';
    const tick = () => {
      if (deps.isAuthenticated() && visible()) void refresh();
    };
    tick();
    const every =
      deps.setInterval ??
      ((callback: () => void, ms: number) => {
        const handle = setInterval(callback, ms);
        return () => clearInterval(handle);
      });
    const stopInterval = every(tick, kRefreshEveryMs);
    const onVisibility = () => {
      if (visible()) tick();
    };
    doc?.addEventListener('visibilitychange', onVisibility);
    const stopAuth = deps.onAuthChange((authenticated) => {
      if (authenticated) void refresh();
      else approvals.setState({ counts: {} });
    });
    return () => {
      stopInterval();
      doc?.removeEventListener('visibilitychange', onVisibility);
      stopAuth();
    };
  }

  // What the chat screen shows of an employee conversation: its waiting tasks and the serving line.
  const chatScreen = {
    queue: {
      rows: (conversationId: string) => tasks.waiting(conversationId).map((task) => ({ taskId: task.task_id, holdLabel: holdLabel(task), canRetry: canRetry(task) })),
      subscribe: (listener: () => void) => tasks.subscribe(listener),
    },
    servingLine: (employeeId: string, signal: AbortSignal) => readServingLine(client, employeeId, deps.activeProfileId(), signal),
  };
  const openUrl = deps.openUrl ?? ((url: string) => void openExternal(url));
  // The vault command answers the approval reads of the credential flows (`credentialFlows.ts`).
  const delegation = (command: string) => (requestId: string) => deps.invoke<Record<string, unknown>>(command, { request: { requestId } });
  // The editor's tool-access catalog: active publishers and their operations, read once per editor.
  const loadToolCatalog = async () => {
    if (deps.publisherCatalog === undefined) throw new Error('Publisher catalog unavailable');
    // The tool-access rules load with the editor that asks for them.
    return (await import('./toolAccess')).liveCatalog(deps.publisherCatalog);
  };
  // Where a downloaded employee file is written (the backend's file command).
  // The backend asks for the link and streams the file to the path the save dialog returned.
  const saveEmployeeFile = (deploymentId: string, fileId: string, destination: string) =>
    deps.invoke<SaveOutcome>('employee_file_download', { profileId: requireActiveProfileId(), deploymentId, fileId, destination });
  return { vendorFetch: deps.fetch, apiBase: deps.apiBase, invoke: deps.invoke, storage: deps.storage, client, service, archive, saveEmployeeFile, loadToolCatalog, openUrl, getDelegation: delegation('get_passwords_agent_delegation'), roster, health, approvals, chat, chatScreen, tasks, runtimeFor, folders, chatSync, threads, history: deps.history ?? null, refresh, startRefreshing, isAuthenticated: deps.isAuthenticated, onAuthChange: deps.onAuthChange, cloudBase: kCloudBase };
}

export type EmployeesArea = ReturnType<typeof createEmployeesArea>;
