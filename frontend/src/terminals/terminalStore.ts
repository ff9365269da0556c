// The page's copy of the active profile's terminal buffers and the wrappers of every buffer
// command. The thread list shows each buffer as a thread of kind "terminal" (its id is the
// buffer id); the terminal view reads its buffer here and sends its input through here.
import { createStore } from 'zustand/vanilla';
import type { EventCallback, Invoke, UnlistenFn } from '../bridge/invoke';
import {
  kTerminalExitEvent,
  type TerminalAgentDescriptor,
  type TerminalBufferInfo,
  type TerminalCliKind,
  type TerminalLaunchMode,
  type TerminalSignal,
} from './types';

export const kCliLaunchModeKey = 'tavro:terminal-cli-launch-mode';
export const kNewBufferCols = 100;
export const kNewBufferRows = 28;
export const kCaptureRetryMs = 3_000;
export const kCaptureTries = 10;

export interface TerminalStoreState {
  buffers: Record<string, TerminalBufferInfo>;
  focusRequests: Record<string, number>;
  defaultCliLaunchMode: TerminalLaunchMode;
  initialized: boolean;
}

export interface CreateBufferOptions {
  id?: string;
  title?: string;
  command?: string;
  cliKind?: TerminalCliKind | null;
  launchMode?: TerminalLaunchMode;
  resume?: boolean;
  sessionId?: string | null;
  sessionResumable?: boolean;
  inferCliKind?: boolean;
  cwd?: string | null;
}

export interface RestartBufferOptions {
  title?: string;
  command?: string;
  cliKind?: TerminalCliKind | null;
  launchMode?: TerminalLaunchMode;
  inferCliKind?: boolean;
  cwd?: string | null;
}

export interface TerminalStoreDeps {
  invoke: Invoke;
  listen: <T>(event: string, callback: EventCallback<T>) => Promise<UnlistenFn>;
  desktop: () => boolean;
  activeProfileId: () => string | null;
  requireActiveProfileId: () => string;
  // The profile a new terminal is filed under, once start-up has read the registry (its error if
  // that read failed); without it the active profile as it is.
  profileIdForNewRecord?: () => Promise<string>;
  profileInitialized: () => boolean;
  // The open project folder, the default folder of a new terminal.
  projectRoot: () => string | null;
  storage?: Pick<Storage, 'getItem' | 'setItem'>;
  now?: () => number;
}

export function terminalTitleForCliLaunch(kind: TerminalCliKind, _mode: TerminalLaunchMode): string {
  return kind === 'claude' ? 'Claude Code CLI' : 'Codex CLI';
}

function readLaunchMode(storage: TerminalStoreDeps['storage']): TerminalLaunchMode {
  try {
    return storage?.getItem(kCliLaunchModeKey) === 'yolo' ? 'yolo' : 'normal';
  } catch {
    return 'normal';
  }
}

export function createTerminalStore(deps: TerminalStoreDeps) {
  const storage = deps.storage ?? (typeof localStorage === 'undefined' ? undefined : localStorage);
  const now = deps.now ?? Date.now;
  const store = createStore<TerminalStoreState>()(() => ({
    buffers: {},
    focusRequests: {},
    defaultCliLaunchMode: readLaunchMode(storage),
    initialized: false,
  }));
  let unlistenExit: UnlistenFn | null = null;
  let claudeVersion: Promise<string | null> | null = null;

  const put = (info: TerminalBufferInfo) => store.setState((state) => ({ buffers: { ...state.buffers, [info.id]: info } }));
  const edit = (id: string, change: Partial<TerminalBufferInfo>) =>
    store.setState((state) => {
      const current = state.buffers[id];
      return current === undefined ? state : { buffers: { ...state.buffers, [id]: { ...current, ...change } } };
    });
  const stored = (id: string): TerminalBufferInfo => {
    const info = store.getState().buffers[id];
    if (info === undefined) throw new Error(`Terminal buffer not found: ${id}`);
    return info;
  };
  const currentProfileId = (): string | null => {
    try {
      return deps.requireActiveProfileId();
    } catch {
      return null;
    }
  };
  const needsCapture = (info: TerminalBufferInfo) => info.cliKind === 'codex' && !info.sessionId;

  const api = {
    store,
    buffers: (): TerminalBufferInfo[] => Object.values(store.getState().buffers).sort((a, b) => b.createdAt - a.createdAt),
    getBuffer: (id: string): TerminalBufferInfo | undefined => store.getState().buffers[id],
    getFocusRequest: (id: string): number => store.getState().focusRequests[id] ?? 0,
    requestFocus: (id: string) =>
      store.setState((state) => ({ focusRequests: { ...state.focusRequests, [id]: (state.focusRequests[id] ?? 0) + 1 } })),
    defaultCliLaunchMode: () => store.getState().defaultCliLaunchMode,
    setDefaultCliLaunchMode(mode: string) {
      const value: TerminalLaunchMode = mode === 'yolo' ? 'yolo' : 'normal';
      store.setState({ defaultCliLaunchMode: value });
      try {
        storage?.setItem(kCliLaunchModeKey, value);
      } catch {
        // The mode then lasts for this page only.
      }
    },

    async init() {
      if (!deps.desktop()) return;
      if (deps.profileInitialized() && deps.activeProfileId() === null) {
        api.resetProfileState();
        return;
      }
      const profileId = deps.requireActiveProfileId();
      if (!store.getState().initialized) {
        store.setState({ initialized: true });
        unlistenExit = await deps.listen<{ bufferId?: unknown }>(kTerminalExitEvent, (event) => {
          const id = event.payload?.bufferId;
          if (typeof id === 'string') edit(id, { status: 'exited', updatedAt: now() });
        });
      }
      const listed = await deps.invoke<TerminalBufferInfo[]>('terminal_list_buffers', { profileId });
      if (currentProfileId() !== profileId) return;
      store.setState({ buffers: Object.fromEntries(listed.map((info) => [info.id, info])), focusRequests: {} });
    },

    async createBuffer(options: CreateBufferOptions = {}): Promise<TerminalBufferInfo> {
      const profileId = deps.profileIdForNewRecord !== undefined ? await deps.profileIdForNewRecord() : deps.requireActiveProfileId();
      await api.init();
      const cliKind = options.cliKind ?? null;
      const launchMode = options.launchMode ?? (cliKind !== null ? api.defaultCliLaunchMode() : 'normal');
      const title = options.title ?? (cliKind !== null ? terminalTitleForCliLaunch(cliKind, launchMode) : undefined);
      const cwd = options.cwd ?? deps.projectRoot() ?? undefined;
      const request: Record<string, unknown> = {
        ...(options.id !== undefined ? { id: options.id } : {}),
        ...(title !== undefined ? { title } : {}),
        ...(cliKind === null && options.command !== undefined ? { command: options.command } : {}),
        cliKind,
        launchMode,
        resume: options.resume ?? false,
        ...(options.sessionId !== undefined ? { sessionId: options.sessionId } : {}),
        ...(options.sessionResumable !== undefined ? { sessionResumable: options.sessionResumable } : {}),
        inferCliKind: options.inferCliKind ?? true,
        ...(cwd !== undefined ? { cwd } : {}),
        cols: kNewBufferCols,
        rows: kNewBufferRows,
      };
      const info = await deps.invoke<TerminalBufferInfo>('terminal_create_buffer', { profileId, request });
      put(info);
      if (needsCapture(info)) api.scheduleCodexSessionCapture(info.id);
      return info;
    },

    async restartBuffer(id: string, options: RestartBufferOptions = {}): Promise<TerminalBufferInfo> {
      const current = api.getBuffer(id);
      const kind = options.cliKind ?? current?.cliKind ?? null;
      const mode = options.launchMode ?? current?.launchMode ?? 'normal';
      const title = options.title ?? (kind !== null ? terminalTitleForCliLaunch(kind, mode) : undefined);
      const cwd = options.cwd ?? current?.cwd ?? undefined;
      const request: Record<string, unknown> = {
        ...(title !== undefined ? { title } : {}),
        ...(kind === null && options.command !== undefined ? { command: options.command } : {}),
        cliKind: kind,
        inferCliKind: options.inferCliKind ?? current?.inferCliKind ?? true,
        launchMode: mode,
        ...(current?.sessionId ? { sessionId: current.sessionId } : {}),
        ...(current !== undefined ? { expectedInstanceId: current.instanceId } : {}),
        ...(cwd !== undefined && cwd !== null ? { cwd } : {}),
      };
      const info = await deps.invoke<TerminalBufferInfo>('terminal_restart_buffer', {
        profileId: deps.requireActiveProfileId(),
        bufferId: id,
        request,
      });
      put(info);
      if (needsCapture(info)) api.scheduleCodexSessionCapture(info.id);
      api.requestFocus(id);
      return info;
    },

    async captureSessionId(id: string): Promise<string | null> {
      if (!deps.desktop()) return null;
      const info = stored(id);
      const answer = await deps.invoke<string | null>('terminal_capture_session_id', {
        profileId: info.profileId,
        bufferId: id,
      });
      if (typeof answer !== 'string' || answer === '') return null;
      edit(id, { sessionId: answer, sessionResumable: true });
      return answer;
    },

    scheduleCodexSessionCapture(id: string) {
      if (!deps.desktop()) return;
      let tries = 0;
      const attempt = async () => {
        const info = api.getBuffer(id);
        if (info === undefined || info.status !== 'running' || info.sessionId) return;
        tries += 1;
        const captured = await api.captureSessionId(id).catch(() => null);
        if (captured === null && tries < kCaptureTries) setTimeout(() => void attempt(), kCaptureRetryMs);
      };
      setTimeout(() => void attempt(), kCaptureRetryMs);
    },

    async listAgentDescriptors(): Promise<TerminalAgentDescriptor[]> {
      if (!deps.desktop()) return [];
      return deps.invoke<TerminalAgentDescriptor[]>('terminal_list_agent_descriptors', {
        profileId: deps.requireActiveProfileId(),
      });
    },

    async forgetAgent(id: string): Promise<void> {
      if (!deps.desktop()) return;
      await deps.invoke('terminal_forget_agent', { profileId: deps.requireActiveProfileId(), bufferId: id });
    },

    async restoreAgents() {
      if (!deps.desktop()) return;
      const descriptors = await api.listAgentDescriptors().catch(() => []);
      for (const descriptor of descriptors) {
        if (descriptor.autoRestore === false) continue;
        try {
          if (!descriptor.sessionResumable) await api.forgetAgent(descriptor.id).catch(() => undefined);
          else if (api.getBuffer(descriptor.id) === undefined) {
            await api.createBuffer({
              id: descriptor.id,
              title: descriptor.title,
              cliKind: descriptor.cliKind,
              launchMode: descriptor.launchMode,
              cwd: descriptor.cwd,
              resume: true,
              sessionId: descriptor.sessionId,
              sessionResumable: true,
            });
          }
        } catch (error) {
          console.error(`Failed to restore terminal agent ${descriptor.id}`, error);
        }
      }
    },

    async write(id: string, data: string) {
      const info = stored(id);
      await deps.invoke('terminal_write', { profileId: info.profileId, bufferId: id, data });
    },
    sendLine: (id: string, text: string) => api.write(id, `${text}\r`),

    async resize(id: string, cols: number, rows: number) {
      const info = stored(id);
      const answer = await deps.invoke<TerminalBufferInfo>('terminal_resize', { profileId: info.profileId, bufferId: id, cols, rows });
      put(answer);
      return answer;
    },

    async signal(id: string, signal: TerminalSignal) {
      const info = stored(id);
      await deps.invoke('terminal_signal', { profileId: info.profileId, bufferId: id, signal });
    },

    async kill(id: string) {
      const info = stored(id);
      await deps.invoke('terminal_kill', { profileId: info.profileId, bufferId: id });
      edit(id, { status: 'exited', updatedAt: now() });
    },

    setBufferTitle(id: string, title: string) {
      const info = api.getBuffer(id);
      if (info !== undefined && info.title !== title) edit(id, { title, updatedAt: now() });
    },

    removeLocal(id: string) {
      store.setState((state) => {
        const { [id]: _buffer, ...buffers } = state.buffers;
        const { [id]: _focus, ...focusRequests } = state.focusRequests;
        return { buffers, focusRequests };
      });
    },

    resetProfileState: () => store.setState({ buffers: {}, focusRequests: {} }),

    dispose() {
      unlistenExit?.();
      unlistenExit = null;
      store.setState({ initialized: false });
    },

    getClaudeCliVersion(): Promise<string | null> {
      claudeVersion ??= deps
        .invoke<string | null>('terminal_claude_version')
        .then((version) => (typeof version === 'string' ? version : null))
        .catch(() => null);
      return claudeVersion;
    },
  };
  return api;
}

export type TerminalStore = ReturnType<typeof createTerminalStore>;
