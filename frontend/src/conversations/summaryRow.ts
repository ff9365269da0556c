// A chat conversation's compaction summary kept with its messages: one stored row per
// conversation (a fixed id, so each save replaces the last) whose metadata holds the summary
// record and the ids of every message it stands for. Loading the messages takes the row out
// and leaves out the messages it summarised, so a reload shows the summary and the kept tail.
import type { CompactedSummary } from './chatCompaction';
import type { MessageRow, SaveMessageArgs } from './commands';

export const summaryRowId = (conversationId: string) => `${conversationId}:compacted-summary`;

export interface StoredSummary {
  summary: CompactedSummary | null;
  compactedIds: string[];
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function summaryOf(value: unknown): CompactedSummary | null {
  if (!isRecord(value) || typeof value.content !== 'string' || !isRecord(value.lineage)) return null;
  const { content, originalMessageCount, compactedAt, preCompactionMessages, lineage } = value;
  return {
    content,
    originalMessageCount: typeof originalMessageCount === 'number' ? originalMessageCount : 0,
    compactedAt: typeof compactedAt === 'number' ? compactedAt : 0,
    preCompactionMessages: Array.isArray(preCompactionMessages)
      ? preCompactionMessages.filter(
          (m): m is CompactedSummary['preCompactionMessages'][number] =>
            isRecord(m) && typeof m.id === 'string' && (m.type === 'user' || m.type === 'assistant') && typeof m.content === 'string',
        )
      : [],
    lineage: lineage as unknown as CompactedSummary['lineage'],
  };
}

export function encodeSummaryRow(stored: StoredSummary): string {
  return JSON.stringify({ v: 1, compacted_summary: stored.summary, compacted_ids: stored.compactedIds });
}

// The conversation's summary row among its stored rows, decoded; null when it has none.
export function storedSummaryIn(conversationId: string, rows: readonly MessageRow[]): StoredSummary | null {
  const id = summaryRowId(conversationId);
  const row = rows.find((r) => r.id === id);
  if (row === undefined) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(row.metadata ?? '');
  } catch {
    return null;
  }
  if (!isRecord(parsed) || parsed.v !== 1) return null;
  const ids = Array.isArray(parsed.compacted_ids) ? parsed.compacted_ids.filter((id): id is string => typeof id === 'string') : [];
  return { summary: summaryOf(parsed.compacted_summary), compactedIds: ids };
}

// The backend keeps a conversation's newest 1,000 rows by timestamp, and the summary row carries
// its compaction's time: without help it would go after 1,000 newer saves, and a reload would
// lose the summary. The keeper saves the same row again with a fresh timestamp once this many
// newer saves were counted, which leaves room for the rows the backend stores by itself. Fresh
// means after every row it has seen as well as now: rows from a device whose clock runs ahead
// would otherwise stay newer than the row saved as the newest.
export const kStoredRowCap = 1000;
export const kSummaryRefreshAfter = 900;

export interface SummaryKeeperDeps {
  save: (args: SaveMessageArgs) => Promise<unknown>;
  now: () => number;
  // The ids the row stands for after a refresh dropped those the cap has removed.
  onTrimmed: (conversationId: string, compactedIds: string[]) => void;
  warn?: (message: string, error?: unknown) => void;
}

interface Kept {
  summary: CompactedSummary;
  compactedIds: string[];
  newer: number;
}

export function createSummaryKeeper(deps: SummaryKeeperDeps) {
  const kept = new Map<string, Kept>();
  const refreshing = new Set<string>();
  // Per conversation, the latest row time seen (loaded, saved, or given to the row itself).
  const newest = new Map<string, number>();
  const saw = (conversationId: string, timestamp: number) => {
    if (Number.isFinite(timestamp) && timestamp > (newest.get(conversationId) ?? -Infinity)) newest.set(conversationId, timestamp);
  };
  // The time that puts the row after every row seen; the backend orders equal times by id.
  const stamp = (conversationId: string): number => {
    const seen = newest.get(conversationId);
    const at = seen === undefined ? deps.now() : Math.max(deps.now(), seen + 1);
    saw(conversationId, at);
    return at;
  };
  const rowArgs = (conversationId: string, entry: Kept, timestamp: number): SaveMessageArgs => ({
    id: summaryRowId(conversationId),
    conversationId,
    role: 'system',
    content: entry.summary.content,
    model: null,
    timestamp,
    metadata: encodeSummaryRow({ summary: entry.summary, compactedIds: entry.compactedIds }),
    provider: null,
  });
  const refresh = async (conversationId: string) => {
    const entry = kept.get(conversationId);
    if (entry === undefined || refreshing.has(conversationId)) return;
    refreshing.add(conversationId);
    // Of the rows older than the summary at most this many are still stored, and they are the
    // newest of them: the compacted ids before those are gone.
    const counted = entry.newer;
    const room = Math.max(0, kStoredRowCap - counted - 1);
    const compactedIds = room === 0 ? [] : entry.compactedIds.slice(-room);
    try {
      await deps.save(rowArgs(conversationId, { ...entry, compactedIds }, stamp(conversationId)));
      // Saves counted while this one was under way are newer than the fresh row too.
      if (kept.get(conversationId) === entry) kept.set(conversationId, { summary: entry.summary, compactedIds, newer: entry.newer - counted });
      deps.onTrimmed(conversationId, compactedIds);
    } catch (error) {
      // Counted on: the next save tries again.
      (deps.warn ?? console.warn)('[conversationStore] Keeping the summary row failed:', error);
    } finally {
      refreshing.delete(conversationId);
    }
  };
  return {
    // The rows as loaded, oldest first: the summary row is found by its id, and the rows after it
    // are the newer ones. The ids it stands for keep only the rows still stored.
    async loaded(conversationId: string, rows: readonly MessageRow[]): Promise<void> {
      for (const row of rows) saw(conversationId, row.timestamp);
      const id = summaryRowId(conversationId);
      const index = rows.findIndex((row) => row.id === id);
      const stored = index < 0 ? null : storedSummaryIn(conversationId, rows);
      if (stored === null || stored.summary === null) {
        kept.delete(conversationId);
        return;
      }
      const present = new Set(rows.map((row) => row.id));
      kept.set(conversationId, {
        summary: stored.summary,
        compactedIds: stored.compactedIds.filter((compacted) => present.has(compacted)),
        newer: rows.length - index - 1,
      });
      if (rows.length - index - 1 >= kSummaryRefreshAfter) await refresh(conversationId);
    },
    // A summary the page just stored; none forgets the row.
    stored(conversationId: string, summary: CompactedSummary | null, compactedIds: readonly string[]) {
      if (summary === null) kept.delete(conversationId);
      else kept.set(conversationId, { summary, compactedIds: [...compactedIds], newer: 0 });
    },
    // The time to give the row when the page stores it: now, or just after the newest row seen.
    stampFor: (conversationId: string, times: Iterable<number> = []): number => {
      for (const time of times) saw(conversationId, time);
      return stamp(conversationId);
    },
    // One more row saved into the conversation, with its time.
    async saved(conversationId: string, timestamp: number): Promise<void> {
      saw(conversationId, timestamp);
      const entry = kept.get(conversationId);
      if (entry === undefined) return;
      entry.newer += 1;
      if (entry.newer >= kSummaryRefreshAfter) await refresh(conversationId);
    },
    forget: (conversationId: string) => {
      kept.delete(conversationId);
      newest.delete(conversationId);
    },
  };
}
export type SummaryKeeper = ReturnType<typeof createSummaryKeeper>;
