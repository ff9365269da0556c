// The page's one search state: the overlay and full views, the query and filters, and the last
// answer. Every run is numbered so that an answer arriving after a newer run started is dropped.
import { createStore } from 'zustand/vanilla';
import { kEmptyFilters, type SearchAnswer, type SearchFilters, type SearchHit, type SearchKind } from './historySearch';

export interface SearchState {
  open: boolean;
  mode: 'overlay' | 'full';
  pendingFocus: boolean;
  query: string;
  filters: SearchFilters;
  results: SearchHit[];
  loading: boolean;
  searched: boolean;
  semanticUnavailable: boolean;
  semanticUnavailableReason: string | null;
}

const initialSearchState = (): SearchState => ({
  open: false,
  mode: 'overlay',
  pendingFocus: false,
  query: '',
  filters: { ...kEmptyFilters },
  results: [],
  loading: false,
  searched: false,
  semanticUnavailable: false,
  semanticUnavailableReason: null,
});

export interface SearchStoreDeps {
  search: (query: string, options: { limit: number; filters: SearchFilters }) => Promise<SearchAnswer>;
  threadListed: (conversationId: string) => boolean;
  getConversation: (hit: SearchHit) => Promise<{ isArchived: boolean } | null>;
  unarchive: (hit: SearchHit) => Promise<void>;
  // Puts a restored thread back: the agent store for agent rows, a history reload for chats.
  restore: (hit: SearchHit) => Promise<void>;
  selectThread: (conversationId: string, kind: 'chat' | 'agent') => void;
  scrollToMessage: (conversationId: string, messageId: string) => void;
  // The shell's overlay flag follows the store.
  onOpenChange?: (open: boolean) => void;
  warn?: (message: string, error?: unknown) => void;
}

export function createSearchStore(deps: SearchStoreDeps) {
  const store = createStore<SearchState>(() => initialSearchState());
  const warn = deps.warn ?? ((message: string, error?: unknown) => console.warn(message, error));
  let run = 0;
  const set = (patch: Partial<SearchState>) => store.setState(patch);
  const setFilter = (patch: Partial<SearchFilters>) => set({ filters: { ...store.getState().filters, ...patch } });

  const restoreThread = async (hit: SearchHit) => {
    if (deps.threadListed(hit.conversationId)) return;
    const conversation = await deps.getConversation(hit);
    if (conversation?.isArchived) await deps.unarchive(hit);
    await deps.restore(hit);
  };

  const api = {
    store,
    state: () => store.getState(),
    openOverlay(query?: string) {
      set({ open: true, mode: 'overlay', pendingFocus: true, ...(query !== undefined ? { query } : {}) });
      deps.onOpenChange?.(true);
    },
    close() {
      set({ open: false, mode: 'overlay' });
      deps.onOpenChange?.(false);
    },
    expandToFull: () => set({ mode: 'full', pendingFocus: true }),
    consumeFocusRequest(): boolean {
      const pending = store.getState().pendingFocus;
      if (pending) set({ pendingFocus: false });
      return pending;
    },
    setQuery: (query: string) => set({ query }),
    setKind: (kind: SearchKind) => setFilter({ kind }),
    setProjectRoot: (projectRoot: string | null) => setFilter({ projectRoot }),
    setFromDate: (fromDate: string) => setFilter({ fromDate }),
    setToDate: (toDate: string) => setFilter({ toDate }),
    setIncludeArchived: (includeArchived: boolean) => setFilter({ includeArchived }),
    clearFilters: () => set({ filters: { ...kEmptyFilters } }),
    async runSearch(limit = 80): Promise<void> {
      run += 1;
      const mine = run;
      const { query, filters } = store.getState();
      if (query.trim() === '') {
        set({ results: [], loading: false, searched: false, semanticUnavailable: false, semanticUnavailableReason: null });
        return;
      }
      set({ loading: true });
      let answer: SearchAnswer;
      try {
        answer = await deps.search(query, { limit, filters });
      } catch (error) {
        warn('[ConversationSearch] Search failed:', error);
        answer = { hits: [], semanticUnavailable: false, semanticUnavailableReason: null };
      }
      if (mine !== run) return;
      set({
        results: answer.hits,
        loading: false,
        searched: true,
        semanticUnavailable: answer.semanticUnavailable,
        semanticUnavailableReason: answer.semanticUnavailableReason,
      });
    },
    async openHit(hit: SearchHit): Promise<void> {
      try {
        await restoreThread(hit);
      } catch (error) {
        warn('[ConversationSearch] Could not restore thread', error);
      }
      deps.selectThread(hit.conversationId, hit.kind);
      deps.scrollToMessage(hit.conversationId, hit.messageId);
      api.close();
    },
  };
  return api;
}

export type SearchStore = ReturnType<typeof createSearchStore>;
