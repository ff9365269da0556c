import { describe, expect, it } from 'vitest';
import { backendFilters, searchHistory, type HistorySearchDeps } from './historySearch';

const row = (messageId: string, seq = 0) => ({ conversationId: 'c', messageId, seq, kind: 'chat', role: 'user', text: messageId, timestamp: 1 });

function deps(over: Partial<HistorySearchDeps> & { fts?: unknown; semantic?: unknown } = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const value: HistorySearchDeps = {
    invoke: async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      const answer = command === 'search_conversations_fts' ? over.fts : over.semantic;
      if (answer instanceof Error || typeof answer === 'string') throw answer;
      return answer as T;
    },
    activeProfileId: () => 'p1',
    semanticEnabled: () => true,
    embedText: async () => [0.5],
    ...over,
  };
  return { deps: value, calls };
}

describe('history search', () => {
  it('exact hits first, then semantic ones not already listed, up to the limit', async () => {
    const { deps: d, calls } = deps({ fts: [row('a'), row('b')], semantic: [row('b'), row('a', 1), row('c'), row('d')] });
    const answer = await searchHistory(d, '  hello ', { limit: 4 });
    expect(answer.hits.map((h) => `${h.messageId}:${h.seq}:${h.matchType}`)).toEqual(['a:0:exact', 'b:0:exact', 'a:1:semantic', 'c:0:semantic']);
    expect(answer.semanticUnavailable).toBe(false);
    expect(calls[0]).toEqual(['search_conversations_fts', { query: 'hello', profileId: 'p1', filters: expect.any(Object), limit: 4 }]);
    expect(calls.find(([c, args]) => c === 'search_conversations' && 'queryEmbedding' in args)![1]).toMatchObject({ queryEmbedding: [0.5], profileId: 'p1', limit: 4 });
  });

  it('carries the archived mark of a hit, read only from a true flag', async () => {
    const { deps: d } = deps({ fts: [{ ...row('a'), isArchived: true }, { ...row('b'), isArchived: 'yes' }, row('c')], semantic: [] });
    const answer = await searchHistory(d, 'hello');
    expect(answer.hits.map((h) => [h.messageId, h.isArchived ?? false])).toEqual([['a', true], ['b', false], ['c', false]]);
  });

  it('an empty query asks nothing; turned off gives exact hits and its reason', async () => {
    const empty = deps();
    expect((await searchHistory(empty.deps, '   ')).hits).toEqual([]);
    expect(empty.calls).toEqual([]);
    const off = deps({ fts: [row('a')], semanticEnabled: () => false });
    expect(await searchHistory(off.deps, 'q')).toMatchObject({ semanticUnavailable: true, semanticUnavailableReason: 'it is turned off in Settings' });
    expect(off.calls.map(([c]) => c)).toEqual(['search_conversations_fts']);
  });

  it.each([
    ['Not authenticated - please log in', 'sign in is required'],
    ['Embedding publisher API error: 401 - x', 'sign in is required'],
    ['Embedding publisher API error: 402 - x', 'embedding publisher needs payment or balance'],
    ['Insufficient funds', 'embedding publisher needs payment or balance'],
    ['Embedding publisher API error: 404 - x', 'embedding endpoint was not found'],
    ['Failed to fetch', 'could not reach the embedding publisher'],
    ['socket timeout', 'could not reach the embedding publisher'],
    ['weird', 'embedding request failed'],
  ])('"%s" → %s, exact hits kept', async (message, reason) => {
    const { deps: d } = deps({ fts: [row('a')], embedText: async () => Promise.reject(new Error(message)) });
    expect(await searchHistory(d, 'q')).toMatchObject({ hits: [{ messageId: 'a' }], semanticUnavailable: true, semanticUnavailableReason: reason });
  });

  it('the backend without the search commands gives no hits and a reason, not a failure, and embeds nothing', async () => {
    const notYet = (c: string) => `command \`${c}\` is not available yet`;
    const embedded: string[] = [];
    const { deps: d, calls } = deps({
      fts: notYet('search_conversations_fts'),
      semantic: notYet('search_conversations'),
      embedText: async (text) => (embedded.push(text), [0.5]),
      semanticBuilt: async () => false,
    });
    expect(await searchHistory(d, 'q')).toEqual({ hits: [], semanticUnavailable: true, semanticUnavailableReason: 'it is not available yet' });
    expect(embedded).toEqual([]);
    expect(calls.map(([c]) => c)).toEqual(['search_conversations_fts']);
  });

  it('a backend without vector search: exact hits, its text as the reason, no query embedding', async () => {
    const reason = 'Vector search is unavailable: no such function: vec_version';
    const embedded: string[] = [];
    const { deps: d, calls } = deps({
      fts: [row('a')],
      embedText: async (text) => (embedded.push(text), [0.5]),
      vectorSearchUnavailable: () => reason,
    });
    expect(await searchHistory(d, 'q')).toMatchObject({ hits: [{ messageId: 'a' }], semanticUnavailable: true, semanticUnavailableReason: reason });
    expect(embedded).toEqual([]);
    expect(calls.map(([c]) => c)).toEqual(['search_conversations_fts']);
  });

    it('filters become the backend form in local time', () => {
    expect(backendFilters({ kind: 'agent', projectRoot: '  /p  ', fromDate: '2026-03-01', toDate: '2026-03-02', includeArchived: true })).toEqual({
      kinds: ['agent'],
      projectRoot: '/p',
      afterMs: new Date(2026, 2, 1).getTime(),
      beforeMs: new Date(2026, 2, 2, 23, 59, 59, 999).getTime(),
      includeArchived: true,
    });
    expect(backendFilters({ kind: 'all', projectRoot: ' ', fromDate: '', toDate: '', includeArchived: false })).toMatchObject({ kinds: [], projectRoot: null, afterMs: null, beforeMs: null });
  });
});
