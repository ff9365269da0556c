// The terminals as the shell mounts them: the store bound to the bridge and the profiles, and
// the thread list's view of the buffers as threads of kind "terminal".
import type { EventCallback, Invoke, UnlistenFn } from '../bridge/invoke';
import type { ThreadSummary } from '../core/threadStore';
import type { CreateBufferOptions, TerminalStore } from './terminalStore';
import type { TerminalBufferInfo } from './types';

export type TerminalThreadOptions = Omit<CreateBufferOptions, 'id' | 'resume' | 'sessionId' | 'sessionResumable'>;

export interface TerminalAreaDeps {
  store: TerminalStore;
  // The view's own screen and scrollback reads.
  invoke: Invoke;
  listen: <T>(event: string, callback: EventCallback<T>) => Promise<UnlistenFn>;
  // Makes the new thread the active one (the thread list's selection).
  selectThread: (id: string) => Promise<void> | void;
  requireProfileId: () => string;
  activeProfileId: () => string | null;
  profileInitialized: () => boolean;
}

export function terminalThread(info: TerminalBufferInfo): ThreadSummary {
  const running = info.status === 'running';
  return {
    id: info.id,
    kind: 'terminal',
    title: info.title,
    status: running ? 'running' : 'idle',
    isLive: running,
    timestamp: info.createdAt,
    projectRoot: info.cwd,
    cwd: info.cwd,
  };
}

export function onBuffersChange(store: TerminalStore, listener: () => void): () => void {
  return store.store.subscribe((state, previous) => {
    if (state.buffers !== previous.buffers) listener();
  });
}

export function createTerminalArea(deps: TerminalAreaDeps) {
  const { store } = deps;
  const area = {
    store,
    invoke: deps.invoke,
    listen: deps.listen,
    requireProfileId: deps.requireProfileId,
    rows: (): ThreadSummary[] => store.buffers().map(terminalThread),
    onChange: (listener: () => void) => onBuffersChange(store, listener),
    async createTerminalThread(options: TerminalThreadOptions) {
      const info = await store.createBuffer({ inferCliKind: true, ...options });
      await deps.selectThread(info.id);
      store.requestFocus(info.id);
    },
    async archive(thread: ThreadSummary) {
      await store.kill(thread.id);
      store.removeLocal(thread.id);
      await store.forgetAgent(thread.id).catch(() => undefined);
    },
    // At page start and after each sign-in.
    async refresh() {
      if (deps.profileInitialized() && deps.activeProfileId() === null) {
        store.resetProfileState();
        return;
      }
      await store.init();
      await store.restoreAgents();
    },
  };
  return area;
}

export type TerminalArea = ReturnType<typeof createTerminalArea>;
