// The approvals store: the requests the chat's tool executor is waiting on (live), the host's
// pending approvals and the last task state of each conversation, kept per owning profile. It
// answers every live request exactly once: from a prompt, or as expired once the host has
// settled its continuation, so no tool call is left waiting on an answer that cannot come.
import { createStore } from 'zustand/vanilla';
import type { Invoke, NativeEvent, UnlistenFn } from '../bridge/invoke';
import { taskStatusLine, type ContinuationView, type TaskStateSnapshot } from './approvalModel';

export const kGatewayRequestEvent = 'gateway-tool-approval-request';
export const kGatewayResponseEvent = 'gateway-tool-approval-response';
export const kShellRequestEvent = 'shell-command-approval-request';
export const kShellResponseEvent = 'shell-command-approval-response';
export const kFileRequestEvent = 'file-access-approval-request';
export const kFileResponseEvent = 'file-access-approval-response';
export const kTaskStateEvent = 'orchestrator://task-execution-state';

// The state of conversations that no profile owns.
export const kNoProfile = '';

export interface GatewayApprovalRequest {
  approvalId: string;
  publisherSlug: string;
  toolName: string;
  args: Record<string, unknown>;
  threadId?: string | null;
  description?: string;
  isDestructive?: boolean;
  operationClass?: string;
  continuationId?: string | null;
}

export interface ShellApprovalRequest {
  approvalId: string;
  command: string;
  leaseCommand?: string;
  // Set for a skill run: a task lease it grants covers only that skill's runs.
  skillSlug?: string | null;
  // Where the command runs: a folder, or null for the home folder; absent for a skill run, whose
  // folder is in its command.
  folder?: string | null;
  timeoutSecs: number;
  threadId?: string | null;
  continuationId?: string | null;
}

export interface LiveRequest {
  requestId: string;
  kind: 'gateway' | 'shell';
  publisherSlug: string;
  toolName: string;
  command: string;
  threadId: string | null;
  description: string;
  isDestructive: boolean;
  continuationId: string | null;
  receivedAt: number;
}

export interface ProfileApprovals {
  live: LiveRequest[];
  pending: ContinuationView[];
  taskStates: Record<string, TaskStateSnapshot>;
}

export interface ApprovalsState {
  profiles: Record<string, ProfileApprovals>;
  // The continuation each prompt dialog shows now, by dialog: its card is not drawn beside it.
  inDialog: Partial<Record<LiveRequest['kind'], string>>;
  // Continuations answered in a dialog that the host still lists as pending: no card either, until
  // the next refresh drops them.
  answeredInDialog: string[];
}

export interface ApprovalsDeps {
  invoke: Invoke;
  listen: <T>(event: string, callback: (event: NativeEvent<T>) => void) => Promise<UnlistenFn>;
  emit: (event: string, payload: unknown) => Promise<void>;
  // The owning profile of a conversation (agent session, chat, runtime session, active profile).
  ownerProfileOf: (conversationId: string) => string | null;
  activeProfileId: () => string | null;
  // Hidden or without focus: the only time a notification is worth raising.
  pageInBackground: () => boolean;
  // Posts a desktop notification when the user allows them.
  notify: (title: string, body: string) => Promise<void>;
  // Calls back when the page becomes visible again; returns the detach function.
  onVisible: (callback: () => void) => () => void;
  now?: () => number;
}

export interface ResponseAnswer {
  approved: boolean;
  skipped?: boolean;
  connectionId?: string | null;
}

const kEmpty: ProfileApprovals = { live: [], pending: [], taskStates: {} };

function logTag(): string {
  return '[Approvals Store]';
}

export function createApprovalsStore(deps: ApprovalsDeps) {
  const now = deps.now ?? Date.now;
  const store = createStore<ApprovalsState>()(() => ({ profiles: {}, inDialog: {}, answeredInDialog: [] }));
  const notified = new Set<string>();
  const timers = new Set<ReturnType<typeof setTimeout>>();
  let unlisteners: UnlistenFn[] = [];
  let interval: ReturnType<typeof setInterval> | null = null;
  let detachVisible: (() => void) | null = null;

  const profileKeyOf = (conversationId: string | null | undefined): string => {
    const owner = conversationId == null ? deps.activeProfileId() : deps.ownerProfileOf(conversationId);
    return owner ?? kNoProfile;
  };

  const update = (key: string, change: (current: ProfileApprovals) => ProfileApprovals) => {
    store.setState((state) => ({
      profiles: { ...state.profiles, [key]: change(state.profiles[key] ?? kEmpty) },
    }));
  };

  const removeLive = (requestId: string) => {
    store.setState((state) => {
      const profiles: Record<string, ProfileApprovals> = {};
      for (const [key, value] of Object.entries(state.profiles)) {
        profiles[key] = { ...value, live: value.live.filter((entry) => entry.requestId !== requestId) };
      }
      return { profiles };
    });
  };

  const later = (ms: number, body: () => void) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      body();
    }, ms);
    timers.add(timer);
  };

  const responseEventOf = (kind: LiveRequest['kind']) => (kind === 'gateway' ? kGatewayResponseEvent : kShellResponseEvent);

  const refresh = async (): Promise<void> => {
    const startedAt = now();
    let views: ContinuationView[];
    try {
      views = await deps.invoke<ContinuationView[]>('list_pending_approvals');
    } catch (error) {
      console.error(`${logTag()} Failed to refresh pending approvals:`, error);
      return;
    }
    const groups = new Map<string, ContinuationView[]>();
    for (const view of views) {
      const key = profileKeyOf(view.taskId);
      groups.set(key, [...(groups.get(key) ?? []), view]);
    }
    const pendingIds = new Set(views.map((view) => view.approvalId));
    const released: LiveRequest[] = [];
    store.setState((state) => {
      const profiles: Record<string, ProfileApprovals> = {};
      for (const key of new Set([...Object.keys(state.profiles), ...groups.keys()])) {
        const current = state.profiles[key] ?? kEmpty;
        const live = current.live.filter((entry) => {
          const settled =
            entry.continuationId !== null && entry.receivedAt < startedAt && !pendingIds.has(entry.continuationId);
          if (settled) released.push(entry);
          return !settled;
        });
        profiles[key] = { ...current, live, pending: groups.get(key) ?? [] };
      }
      return { profiles, answeredInDialog: state.answeredInDialog.filter((id) => pendingIds.has(id)) };
    });
    for (const entry of released) {
      console.info(
        `${logTag()} Host settled continuation ${entry.continuationId}; releasing live request ${entry.requestId}`,
      );
      deps.emit(responseEventOf(entry.kind), { id: entry.requestId, approved: false, expired: true }).catch((error) => {
        console.error(`${logTag()} Failed to emit approval response:`, error);
      });
    }
    if (!deps.pageInBackground()) return;
    const fresh = views.filter((view) => !notified.has(view.approvalId));
    for (const view of fresh) {
      notified.add(view.approvalId);
      deps.notify('Approval needed', 'Tavro is waiting for your approval to continue a task.').catch((error) => {
        console.warn(`${logTag()} Failed to notify:`, error);
      });
    }
  };

  const addLive = (entry: LiveRequest) => {
    update(profileKeyOf(entry.threadId), (current) => ({
      ...current,
      live: [...current.live.filter((other) => other.requestId !== entry.requestId), entry],
    }));
    void refresh();
  };

  const anyOpen = () =>
    Object.values(store.getState().profiles).some((state) => state.pending.length > 0 || state.live.length > 0);

  const api = {
    store,
    refresh,
    async start(): Promise<void> {
      unlisteners = await Promise.all([
        deps.listen<GatewayApprovalRequest>(kGatewayRequestEvent, ({ payload }) =>
          addLive({
            requestId: payload.approvalId,
            kind: 'gateway',
            publisherSlug: payload.publisherSlug,
            toolName: payload.toolName,
            command: '',
            threadId: payload.threadId ?? null,
            description: payload.description ?? 'Execute operation',
            isDestructive: payload.isDestructive ?? false,
            continuationId: payload.continuationId ?? null,
            receivedAt: now(),
          }),
        ),
        deps.listen<ShellApprovalRequest>(kShellRequestEvent, ({ payload }) =>
          addLive({
            requestId: payload.approvalId,
            kind: 'shell',
            publisherSlug: '',
            toolName: '',
            command: payload.command,
            threadId: payload.threadId ?? null,
            description: 'Run shell command',
            isDestructive: true,
            continuationId: payload.continuationId ?? null,
            receivedAt: now(),
          }),
        ),
        ...[kGatewayResponseEvent, kShellResponseEvent].map((name) =>
          deps.listen<{ id: string }>(name, ({ payload }) => {
            removeLive(payload.id);
            later(300, () => void refresh());
          }),
        ),
        deps.listen<TaskStateSnapshot>(kTaskStateEvent, ({ payload }) => {
          update(profileKeyOf(payload.conversationId), (current) => ({
            ...current,
            taskStates: { ...current.taskStates, [payload.conversationId]: payload },
          }));
          void refresh();
        }),
      ]);
      detachVisible = deps.onVisible(() => void refresh());
      interval = setInterval(() => {
        if (anyOpen()) void refresh();
      }, 60_000);
      await refresh();
    },
    stop(): void {
      for (const unlisten of unlisteners) unlisten();
      unlisteners = [];
      detachVisible?.();
      detachVisible = null;
      if (interval !== null) clearInterval(interval);
      interval = null;
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    },
    // Answers a live request; a failed send leaves it in place for another try.
    async respond(requestId: string, answer: ResponseAnswer): Promise<boolean> {
      const entry = Object.values(store.getState().profiles)
        .flatMap((state) => state.live)
        .find((candidate) => candidate.requestId === requestId);
      if (entry === undefined) return false;
      try {
        await deps.emit(responseEventOf(entry.kind), {
          id: requestId,
          approved: answer.approved,
          skipped: answer.skipped ?? false,
          connectionId: answer.connectionId ?? null,
        });
      } catch (error) {
        console.error(`${logTag()} Failed to emit approval response:`, error);
        return false;
      }
      removeLive(requestId);
      later(300, () => void refresh());
      later(1500, () => void refresh());
      return true;
    },
    profileState(): ProfileApprovals {
      return store.getState().profiles[deps.activeProfileId() ?? kNoProfile] ?? kEmpty;
    },
    pendingForTask(conversationId: string): ContinuationView[] {
      return api.profileState().pending.filter((view) => view.taskId === conversationId);
    },
    // The pending approvals drawn as cards: a request a dialog shows is answered there, and a
    // card beside it would be a second prompt for the same call.
    cardsForTask(conversationId: string): ContinuationView[] {
      const { inDialog, answeredInDialog } = store.getState();
      const hidden = new Set([...Object.values(inDialog), ...answeredInDialog]);
      return api.pendingForTask(conversationId).filter((view) => !hidden.has(view.approvalId));
    },
    // What a dialog shows now (null: nothing). `answered` says the one it showed was answered, so
    // its card stays away until the host stops listing it.
    showingInDialog(kind: LiveRequest['kind'], continuationId: string | null, answered = false): void {
      store.setState((state) => {
        const { [kind]: previous, ...others } = state.inDialog;
        return {
          inDialog: continuationId === null ? others : { ...others, [kind]: continuationId },
          answeredInDialog:
            answered && previous !== undefined && previous !== continuationId
              ? [...state.answeredInDialog, previous]
              : state.answeredInDialog,
        };
      });
    },
    liveFor(approvalId: string): LiveRequest | undefined {
      return Object.values(store.getState().profiles)
        .flatMap((state) => state.live)
        .find((entry) => entry.continuationId === approvalId);
    },
    statusLine(conversationId: string): string | null {
      const key = profileKeyOf(conversationId);
      const state = store.getState().profiles[key] ?? kEmpty;
      return taskStatusLine(api.pendingForTask(conversationId), state.taskStates[conversationId]?.state);
    },
  };
  return api;
}

export type ApprovalsStore = ReturnType<typeof createApprovalsStore>;
