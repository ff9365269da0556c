// The composer's unsent text per thread: saved 500 ms after the last change, written at once on a
// thread switch or unmount. Writes of one thread are chained so a read sees the writes before it.
export const kDraftSaveDelayMs = 500;

export interface DraftPorts {
  getThreadDraft: (threadId: string) => Promise<string>;
  setThreadDraft: (threadId: string, draft: string) => Promise<void>;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

export function createDraftKeeper(ports: DraftPorts) {
  let active: string | null = null;
  let loaded: string | null = null;
  let lastSaved = '';
  let generation = 0;
  let pending: { threadId: string; text: string } | null = null;
  let timer: unknown = null;
  const chains = new Map<string, Promise<void>>();

  const write = (threadId: string, text: string) => {
    const next = (chains.get(threadId) ?? Promise.resolve()).then(() => ports.setThreadDraft(threadId, text)).catch(() => {});
    chains.set(threadId, next);
    return next;
  };
  const flush = () => {
    if (timer !== null) ports.clearTimeout(timer);
    timer = null;
    if (pending) {
      const { threadId, text } = pending;
      pending = null;
      lastSaved = text;
      void write(threadId, text);
    }
  };

  return {
    // Returns the draft to show, or null when the composer should keep what it has.
    async switchTo(threadId: string, currentText: string): Promise<string | null> {
      flush();
      if (active !== null && loaded !== active && currentText !== '') void write(active, currentText);
      const hadPrevious = active !== null;
      active = threadId;
      loaded = null;
      const mine = ++generation;
      await (chains.get(threadId) ?? Promise.resolve());
      let draft = '';
      try {
        draft = await ports.getThreadDraft(threadId);
      } catch {
        draft = '';
      }
      if (mine !== generation) return null;
      loaded = threadId;
      lastSaved = draft;
      return hadPrevious || currentText === '' ? draft : null;
    },
    changed(text: string) {
      if (active === null || loaded !== active || text === lastSaved) return;
      pending = { threadId: active, text };
      if (timer !== null) ports.clearTimeout(timer);
      timer = ports.setTimeout(flush, kDraftSaveDelayMs);
    },
    sent() {
      if (timer !== null) ports.clearTimeout(timer);
      timer = null;
      pending = null;
      generation += 1;
      if (active !== null) {
        lastSaved = '';
        loaded = active;
        void write(active, '');
      }
    },
    flush,
  };
}
