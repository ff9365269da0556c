// Per-conversation Privacy Mode and the exclusions from memory capture and history sync, kept
// as one map in the privacy settings area; plus the ids erased this session.
import { createStore } from 'zustand/vanilla';
import { parseStored, type SettingsArea } from '../bridge/settings';
import type { ChatCommands } from './commands';

export interface PrivacyRecord {
  excludeMemory: boolean;
  excludeHistorySync: boolean;
  privileged: boolean;
}

export interface PrivacyState {
  records: Record<string, PrivacyRecord>;
  loading: boolean;
  // A Privacy Mode change the backend refused, and its conversation; the switch shows it.
  error: string | null;
  errorConversationId?: string | null;
}

export const kMaxErasedIds = 512;
const kNoRecord: PrivacyRecord = { excludeMemory: false, excludeHistorySync: false, privileged: false };

function readRecords(stored: unknown): Record<string, PrivacyRecord> {
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return {};
  const records: Record<string, PrivacyRecord> = {};
  for (const [id, value] of Object.entries(stored as Record<string, unknown>)) {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) continue;
    const fields = value as Record<string, unknown>;
    records[id] = {
      excludeMemory: fields.excludeMemory === true,
      excludeHistorySync: fields.excludeHistorySync === true,
      privileged: fields.privileged === true,
    };
  }
  return records;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

export function createPrivacyStore(deps: { area: SettingsArea; commands: ChatCommands }) {
  const store = createStore<PrivacyState>()(() => ({ records: {}, loading: false, error: null }));
  const erased = new Set<string>();
  const record = (id: string | null | undefined): PrivacyRecord =>
    (id ? store.getState().records[id] : undefined) ?? kNoRecord;
  const save = async (records: Record<string, PrivacyRecord>) => {
    try {
      await deps.area.write(JSON.stringify(records));
    } catch (error) {
      console.warn('[Privacy] Failed to persist conversation controls:', error);
    }
  };

  // Whether the records were read: a run that sends the exclusions must not send an empty list
  // only because the read has not happened yet, or failed.
  let readState: 'unread' | 'read' | 'failed' = 'unread';
  let reading: Promise<void> | null = null;
  const firstSettled: { promise: Promise<void>; resolve: () => void } = (() => {
    let resolve = () => {};
    const promise = new Promise<void>((done) => (resolve = done));
    return { promise, resolve };
  })();

  const api = {
    store,
    load(): Promise<void> {
      reading ??= (async () => {
        store.setState({ loading: true });
        try {
          // Text that does not parse reads as no records; a read that fails leaves them unread.
          store.setState({ records: readRecords(parseStored(await deps.area.read())) });
          readState = 'read';
        } catch (error) {
          readState = 'failed';
          console.warn('[Privacy] Failed to load conversation controls:', error);
        } finally {
          store.setState({ loading: false });
          reading = null;
          firstSettled.resolve();
        }
      })();
      return reading;
    },
    // Resolves once the records have been read. Before the first load it waits for it; after a
    // failed one it reads again, and throws when that fails too.
    async ready(): Promise<void> {
      if (readState === 'unread' && reading === null) await firstSettled.promise;
      if (reading !== null) await reading;
      if (readState === 'failed') await api.load();
      if (readState !== 'read') throw new Error('The privacy settings could not be read.');
    },
    getConversationPrivacy: (id: string | null | undefined): PrivacyRecord => ({ ...record(id) }),
    isPrivileged: (id: string | null | undefined) => record(id).privileged,
    isMemoryExcluded: (id: string | null | undefined) => record(id).privileged || record(id).excludeMemory,
    isHistorySyncExcluded: (id: string | null | undefined) =>
      record(id).privileged || record(id).excludeHistorySync,
    hydrateConversationPrivilege: (id: string, privileged: boolean) => {
      if (!privileged) return;
      const { records } = store.getState();
      store.setState({ records: { ...records, [id]: { ...record(id), privileged: true } } });
    },
    // A Privacy Mode change the backend refuses is rolled back in memory and in the file: else
    // the page would treat the conversation as private while the backend still indexes it.
    async setConversationPrivacy(id: string, patch: Partial<PrivacyRecord>): Promise<void> {
      const before = store.getState().records;
      const records = { ...before, [id]: { ...record(id), ...patch } };
      store.setState({ records, error: null, errorConversationId: null });
      await save(records);
      if (patch.privileged === undefined) return;
      try {
        await deps.commands.setConversationPrivileged(id, patch.privileged);
      } catch (error) {
        console.warn('[Privacy] Failed to persist Privacy Mode to the chat DB:', error);
        const restored = { ...store.getState().records };
        if (before[id] === undefined) delete restored[id];
        else restored[id] = before[id];
        store.setState({ records: restored, error: `Privacy Mode could not be changed: ${messageOf(error)}`, errorConversationId: id });
        await save(restored);
        throw error;
      }
    },
    clearError: () => store.setState({ error: null, errorConversationId: null }),
    excludedHistorySyncIds: (): string[] =>
      Object.entries(store.getState().records)
        .filter(([, r]) => r.privileged || r.excludeHistorySync)
        .map(([id]) => id),
    markConversationErased: (id: string) => {
      if (erased.size >= kMaxErasedIds) erased.clear();
      erased.add(id);
    },
    isConversationErased: (id: string) => erased.has(id),
    // Erased conversations keep no record: their ids are marked erased and their controls dropped.
    async forget(ids: string[]): Promise<void> {
      const records = { ...store.getState().records };
      let changed = false;
      for (const id of ids) {
        api.markConversationErased(id);
        if (id in records) {
          delete records[id];
          changed = true;
        }
      }
      if (!changed) return;
      store.setState({ records });
      await save(records);
    },
    async clearAll(): Promise<void> {
      erased.clear();
      store.setState({ records: {} });
      await save({});
    },
  };
  return api;
}

export type PrivacyStore = ReturnType<typeof createPrivacyStore>;
