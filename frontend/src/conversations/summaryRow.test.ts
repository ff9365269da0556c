import { afterEach, describe, expect, it, vi } from 'vitest';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createTestBridge } from '../test/testBridge';
import type { CompactedSummary } from './chatCompaction';
import { createChatCommands, type MessageRow } from './commands';
import { createConversationStore, type ConversationStore } from './conversationStore';
import type { ChatMessage } from './messages';
import { kSummaryRefreshAfter, summaryRowId } from './summaryRow';

const made: ConversationStore[] = [];
afterEach(() => {
  for (const store of made.splice(0)) unregisterProfileScopedStore(store.scoped);
  vi.restoreAllMocks();
});

// The backend's rule: a save replaces the row of its id, then the conversation keeps its newest
// 1,000 rows by timestamp.
function cappedBackend() {
  let rows: MessageRow[] = [];
  const saves: string[] = [];
  const save = (args: Record<string, unknown>) => {
    const row: MessageRow = {
      id: String(args.id),
      conversation_id: String(args.conversationId),
      role: String(args.role),
      content: String(args.content),
      timestamp: Number(args.timestamp),
      metadata: (args.metadata as string | null) ?? null,
    };
    saves.push(row.id);
    // Equal times in id order, as the backend's cut takes them.
    rows = [...rows.filter((r) => r.id !== row.id), row].sort((a, b) => a.timestamp - b.timestamp || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    if (rows.length > 1000) rows = rows.slice(rows.length - 1000);
    return null;
  };
  return { save, saves, rows: () => rows, setRows: (given: MessageRow[]) => (rows = given) };
}

function setup(backend: ReturnType<typeof cappedBackend>) {
  const fake = createTestBridge();
  let clock = 10_000;
  fake.handlers.set('save_message', backend.save);
  fake.handlers.set('get_messages', () => backend.rows());
  const summaries: (CompactedSummary | null)[] = [];
  const store = createConversationStore({
    commands: createChatCommands(fake.bridge),
    activeProfileId: () => fake.profile.activeProfileId,
    profileInitialized: () => fake.profile.initialized,
    onActiveProfileChange: fake.onProfileChange,
    routingPreference: () => 'fastest',
    hydratePrivilege: () => undefined,
    listen: (event, callback) => fake.bridge.listen(event, callback),
    onStoredSummary: (_id, summary) => summaries.push(summary),
    now: () => ++clock,
  });
  made.push(store);
  return { store, summaries, tick: () => ++clock };
}

const summary: CompactedSummary = {
  content: 'ACTIVE_TASK: the parser',
  originalMessageCount: 3,
  compactedAt: 10_500,
  preCompactionMessages: [],
  lineage: { compactedMessageCount: 3, compactedAt: 10_500, iterative: false, generation: 1 },
};
const message = (id: string, timestamp: number): ChatMessage => ({ id, type: 'user', role: 'user', content: id, timestamp, status: 'complete' });

describe('the compaction summary row', () => {
  it('outlives 1,200 newer saves at the cap, saved again about once per 1,000', async () => {
    const backend = cappedBackend();
    const first = setup(backend);
    for (let i = 0; i < 5; i += 1) await first.store.persistMessage(message(`old-${i}`, first.tick()), 'c1');
    await first.store.saveCompactedSummary('c1', summary, ['old-0', 'old-1', 'old-2']);
    for (let i = 0; i < 1200; i += 1) await first.store.persistMessage(message(`new-${i}`, first.tick()), 'c1');

    expect(backend.rows().some((row) => row.id === summaryRowId('c1'))).toBe(true);
    expect(backend.saves.filter((id) => id === summaryRowId('c1'))).toHaveLength(2);

    const reloaded = setup(backend);
    await reloaded.store.loadMessagesFor('c1');
    expect(reloaded.summaries.at(-1)?.content).toBe(summary.content);
    const shown = reloaded.store.getMessagesFor('c1').map((m) => m.id);
    expect(shown).not.toContain(summaryRowId('c1'));
    expect(shown).toHaveLength(backend.rows().length - 1);
  });

  it('a reload that finds the row far behind saves it again at once', async () => {
    const backend = cappedBackend();
    const rows: MessageRow[] = [
      { id: summaryRowId('c1'), conversation_id: 'c1', role: 'system', content: 's', timestamp: 1, metadata: JSON.stringify({ v: 1, compacted_summary: summary, compacted_ids: ['gone', 'kept'] }) },
      { id: 'kept', conversation_id: 'c1', role: 'user', content: 'k', timestamp: 1 },
      ...Array.from({ length: kSummaryRefreshAfter }, (_, i) => ({ id: `m${i}`, conversation_id: 'c1', role: 'user', content: 'x', timestamp: 2 + i })),
    ];
    backend.setRows(rows);
    const { store } = setup(backend);
    await store.loadMessagesFor('c1');
    await vi.waitFor(() => expect(backend.saves).toEqual([summaryRowId('c1')]));
    const fresh = backend.rows().at(-1)!;
    expect(fresh.id).toBe(summaryRowId('c1'));
    // The ids of rows the cap already removed are dropped; the content stays.
    expect(JSON.parse(fresh.metadata!).compacted_ids).toEqual(['kept']);
    expect(fresh.content).toBe(summary.content);
    expect(store.getMessagesFor('c1').map((m) => m.id)).not.toContain('kept');
  });

  it('an unreadable summary row counts as none and hides no messages', async () => {
    const backend = cappedBackend();
    backend.setRows([
      { id: summaryRowId('c1'), conversation_id: 'c1', role: 'system', content: 's', timestamp: 1, metadata: '{not json' },
      { id: 'a', conversation_id: 'c1', role: 'user', content: 'a', timestamp: 2 },
    ]);
    const { store, summaries } = setup(backend);
    await store.loadMessagesFor('c1');
    expect(summaries).toEqual([]);
    expect(store.getMessagesFor('c1').map((m) => m.id)).toEqual(['a']);
    for (let i = 0; i < kSummaryRefreshAfter + 5; i += 1) await store.persistMessage(message(`n${i}`, 100 + i), 'c1');
    expect(backend.saves.filter((id) => id === summaryRowId('c1'))).toEqual([]);
  });

  // Rows from a device whose clock runs an hour ahead of this page's: the row saved as the newest
  // must still come after them, or the cap takes it while the keeper counts it safe.
  const ahead = 3_600_000;
  const row = (id: string, timestamp: number): MessageRow => ({ id, conversation_id: 'c1', role: 'user', content: id, timestamp });
  const summaryAt = (timestamp: number): MessageRow => ({
    id: summaryRowId('c1'),
    conversation_id: 'c1',
    role: 'system',
    content: summary.content,
    timestamp,
    metadata: JSON.stringify({ v: 1, compacted_summary: summary, compacted_ids: ['old'] }),
  });
  it.each([
    {
      name: 'a reload that finds the newer rows ahead of the clock',
      run: async ({ store, backend }: { store: ConversationStore; backend: ReturnType<typeof cappedBackend> }) => {
        backend.setRows([row('old', 1), summaryAt(2), ...Array.from({ length: kSummaryRefreshAfter }, (_, i) => row(`m${i}`, ahead + i))]);
        await store.loadMessagesFor('c1');
        await vi.waitFor(() => expect(backend.saves).toContain(summaryRowId('c1')));
      },
    },
    {
      name: 'counted saves ahead of the clock',
      run: async ({ store }: { store: ConversationStore; backend: ReturnType<typeof cappedBackend> }) => {
        await store.persistMessage(message('old', 1), 'c1');
        await store.saveCompactedSummary('c1', summary, ['old']);
        for (let i = 0; i < kSummaryRefreshAfter; i += 1) await store.persistMessage(message(`m${i}`, ahead + i), 'c1');
      },
    },
    {
      name: 'a compaction among rows ahead of the clock',
      run: async ({ store, backend }: { store: ConversationStore; backend: ReturnType<typeof cappedBackend> }) => {
        backend.setRows([row('old', ahead - 1), ...Array.from({ length: 5 }, (_, i) => row(`m${i}`, ahead + i))]);
        await store.loadMessagesFor('c1');
        await store.saveCompactedSummary('c1', summary, ['old']);
      },
    },
  ])('the row saved as the newest comes after every row seen: $name', async ({ run }) => {
    const backend = cappedBackend();
    const { store } = setup(backend);
    await run({ store, backend });
    const newest = backend.rows().at(-1)!;
    expect(newest.id).toBe(summaryRowId('c1'));
    // Then the rest of the cap's worth of newer rows, at the same times: the row stays stored.
    const start = backend.rows().length;
    for (let i = start; i < 1000 + 50; i += 1) await store.persistMessage(message(`late-${i}`, newest.timestamp), 'c1');
    expect(backend.rows().some((stored) => stored.id === summaryRowId('c1'))).toBe(true);
  });
});
