import { describe, expect, it } from 'vitest';
import { deferred } from '../test/testBridge';
import type { SearchAnswer, SearchHit } from './historySearch';
import { createSearchStore, type SearchStoreDeps } from './searchStore';

const hit = (messageId: string, fields: Partial<SearchHit> = {}): SearchHit => ({
  conversationId: 'c1',
  messageId,
  seq: 0,
  kind: 'chat',
  agentType: null,
  title: 'T',
  projectRoot: null,
  role: 'user',
  text: messageId,
  timestamp: 1,
  matchType: 'exact',
  ...fields,
});
const answer = (...hits: SearchHit[]): SearchAnswer => ({ hits, semanticUnavailable: false, semanticUnavailableReason: null });

function setup(over: Partial<SearchStoreDeps> = {}) {
  const steps: string[] = [];
  const store = createSearchStore({
    search: async () => answer(),
    threadListed: () => false,
    getConversation: async () => ({ isArchived: true }),
    unarchive: async (h) => void steps.push(`unarchive ${h.conversationId}`),
    restore: async (h) => void steps.push(`restore ${h.conversationId}`),
    selectThread: (id, kind) => steps.push(`select ${id} ${kind}`),
    scrollToMessage: (id, message) => steps.push(`scroll ${id} ${message}`),
    onOpenChange: (open) => steps.push(`open ${open}`),
    warn: (message) => steps.push(message),
    ...over,
  });
  return { store, steps };
}

describe('search store', () => {
  it('drops an older answer that arrives after a newer run started', async () => {
    const slow = deferred<SearchAnswer>();
    const queries: string[] = [];
    const { store } = setup({
      search: (query) => {
        queries.push(query);
        return query === 'old' ? slow.promise : Promise.resolve(answer(hit('new')));
      },
    });
    store.setQuery('old');
    const first = store.runSearch();
    store.setQuery('new');
    await store.runSearch();
    slow.resolve(answer(hit('old')));
    await first;
    expect(store.state().results.map((h) => h.messageId)).toEqual(['new']);
    expect(store.state()).toMatchObject({ loading: false, searched: true });
    store.setQuery('  ');
    await store.runSearch();
    expect(store.state()).toMatchObject({ results: [], searched: false, loading: false });
  });

  it('opening an archived hit unarchives it, selects the thread, scrolls to the message and closes', async () => {
    const { store, steps } = setup();
    store.openOverlay('q');
    await store.openHit(hit('m7', { kind: 'agent', conversationId: 'c9' }));
    expect(steps).toEqual(['open true', 'unarchive c9', 'restore c9', 'select c9 agent', 'scroll c9 m7', 'open false']);
    expect(store.state().open).toBe(false);
  });

  it('a listed thread is only selected; a failed restore still selects', async () => {
    const listed = setup({ threadListed: () => true });
    await listed.store.openHit(hit('m1'));
    expect(listed.steps).toEqual(['select c1 chat', 'scroll c1 m1', 'open false']);
    const failing = setup({ getConversation: () => Promise.reject(new Error('gone')) });
    await failing.store.openHit(hit('m1'));
    expect(failing.steps).toEqual(['[ConversationSearch] Could not restore thread', 'select c1 chat', 'scroll c1 m1', 'open false']);
  });

  it('asks for focus once per opening', () => {
    const { store } = setup();
    store.openOverlay();
    expect(store.consumeFocusRequest()).toBe(true);
    expect(store.consumeFocusRequest()).toBe(false);
  });
});
