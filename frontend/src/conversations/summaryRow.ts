// A chat conversation's compaction summary kept with its messages: one stored row per
// conversation (a fixed id, so each save replaces the last) whose metadata holds the summary
// record and the ids of every message it stands for. Loading the messages takes the row out
// and leaves out the messages it summarised, so a reload shows the summary and the kept tail.
import type { CompactedSummary } from './chatCompaction';
import type { MessageRow } from './commands';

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
