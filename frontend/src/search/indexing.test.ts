import { describe, expect, it } from 'vitest';
import { approvalTexts, approvedChunksKey, createHistoryIndexing, type IndexingDeps } from './indexing';

function memoryStorage(): Pick<Storage, 'getItem' | 'setItem'> & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) };
}

function setup(over: Partial<IndexingDeps> = {}, handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const storage = memoryStorage();
  const indexing = createHistoryIndexing({
    invoke: async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push([command, args]);
      const handler = handlers[command];
      if (handler === undefined) throw `command \`${command}\` is not available yet`;
      return handler(args) as T;
    },
    activeProfileId: () => 'p1',
    semanticEnabled: () => true,
    embedTexts: async (texts) => texts.map((_, i) => ({ embedding: [i] })),
    storage,
    ...over,
  });
  return { indexing, calls, storage };
}

describe('backlog check', () => {
  it.each([
    [0, 'nothing-to-do'],
    [50_000, 'ready'],
    [50_001, 'needs-approval'],
  ])('%i chunks: %s', async (chunks, status) => {
    const { indexing } = setup({}, { conversation_embedding_backlog: () => ({ chunks, chars: chunks * 100 }) });
    expect((await indexing.checkBacklog('p1')).status).toBe(status);
  });

  it('an approved size is not asked again, a larger backlog is', async () => {
    let chunks = 60_000;
    const { indexing, storage } = setup({}, { conversation_embedding_backlog: () => ({ chunks, chars: 9_000_000 }) });
    const check = await indexing.checkBacklog('p1');
    if (check.status !== 'needs-approval') throw new Error(check.status);
    expect(check.backlog).toEqual({ profileId: 'p1', chunks: 60_000, estimatedCostUsd: 0.12 });
    indexing.approve(check.backlog);
    expect(storage.items.get(approvedChunksKey('p1'))).toBe('60000');
    expect((await indexing.checkBacklog('p1')).status).toBe('ready');
    chunks = 60_001;
    expect((await indexing.checkBacklog('p1')).status).toBe('needs-approval');
    expect(approvalTexts(check.backlog).message).toBe(
      'Tavro has 60000 pieces of chat history to index. This sends that text to OpenAI and costs about $0.12 from your VezarEvezu.',
    );
  });

  it('turned off, or a backend without the command, means nothing to do', async () => {
    expect((await setup({ semanticEnabled: () => false }).indexing.checkBacklog('p1')).status).toBe('nothing-to-do');
    expect((await setup().indexing.checkBacklog('p1')).status).toBe('nothing-to-do');
    expect(await setup().indexing.backfillFts()).toBe(0);
  });
});

describe('drain', () => {
  it('embeds and stores every chunk until none are left', async () => {
    let pending = [
      { chunkId: 'a', text: 'x' },
      { chunkId: 'b', text: 'y' },
    ];
    const stored: unknown[] = [];
    const { indexing } = setup({}, {
      unembedded_conversation_chunks: () => pending,
      index_conversation_embeddings: (args) => {
        stored.push(args);
        pending = pending.filter((c) => c.chunkId !== args.chunkId);
        return null;
      },
    });
    await indexing.drain('p1');
    expect(stored).toEqual([
      { chunkId: 'a', embedding: [0] },
      { chunkId: 'b', embedding: [1] },
    ]);
  });

  it('stores the backend\'s integer chunk ids as they came', async () => {
    let pending = [{ chunkId: 41, text: 'x' }];
    const stored: unknown[] = [];
    const { indexing } = setup({}, {
      unembedded_conversation_chunks: () => pending,
      index_conversation_embeddings: (args) => {
        stored.push(args);
        pending = [];
        return null;
      },
    });
    await indexing.drain('p1');
    expect(stored).toEqual([{ chunkId: 41, embedding: [0] }]);
  });

  it('gives a chunk up after 3 failures for the page session', async () => {
    const embedded: string[][] = [];
    const { indexing } = setup(
      {
        embedTexts: async (texts) => {
          embedded.push(texts);
          throw new Error('Embedding publisher API error: 500 - x');
        },
      },
      { unembedded_conversation_chunks: () => [{ chunkId: 'bad', text: 'x' }] },
    );
    for (let i = 0; i < 5; i += 1) await indexing.drain('p1');
    expect(embedded).toHaveLength(3);
    expect(indexing.isDraining()).toBe(false);
  });

  it('one drain at a time, and a missing vector counts as a failure', async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let lists = 0;
    const { indexing, calls } = setup(
      {
        embedTexts: async () => {
          await gate;
          return [];
        },
      },
      {
        unembedded_conversation_chunks: () => {
          lists += 1;
          return lists <= 3 ? [{ chunkId: 'a', text: 'x' }] : [];
        },
      },
    );
    const first = indexing.drain('p1');
    await indexing.drain('p1');
    release();
    await first;
    expect(calls.filter(([c]) => c === 'index_conversation_embeddings')).toEqual([]);
    // Three rounds each count a failure; the fourth list finds the chunk given up.
    expect(lists).toBe(4);
  });
});

describe('a backend without vector search', () => {
  const reason = 'Vector search is unavailable: no such function: vec_version';

  it('asks for no embedding and keeps the reason', async () => {
    const embedded: string[][] = [];
    const { indexing, calls } = setup(
      {
        embedTexts: async (texts) => {
          embedded.push(texts);
          return texts.map(() => ({ embedding: [0] }));
        },
      },
      {
        conversation_embedding_backlog: () => ({ chunks: 3, chars: 30, vectorSearch: reason }),
        unembedded_conversation_chunks: () => [{ chunkId: 1, text: 'x' }],
      },
    );
    expect(await indexing.checkBacklog('p1')).toEqual({ status: 'vectors-unavailable', reason });
    expect(indexing.vectorSearchUnavailable()).toBe(reason);
    await indexing.drain('p1');
    expect(embedded).toEqual([]);
    expect(calls.map(([c]) => c)).toEqual(['conversation_embedding_backlog']);
  });

  it('a null "vectorSearch" changes nothing', async () => {
    const { indexing } = setup({}, { conversation_embedding_backlog: () => ({ chunks: 2, chars: 9, vectorSearch: null }) });
    expect((await indexing.checkBacklog('p1')).status).toBe('ready');
    expect(indexing.vectorSearchUnavailable()).toBeNull();
  });
});
