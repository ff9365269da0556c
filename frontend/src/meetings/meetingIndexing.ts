// The meeting store's side of the transcript index: indexing a meeting's transcript by meaning,
// catching up on meetings not indexed yet, forgetting a deleted one, and searching by meaning and
// exact words together.
import { readList, type Meeting } from './model';
import {
  buildTranscriptChunks,
  filtersActive,
  kNoFilters,
  mergeHits,
  passesFilters,
  readHit,
  semanticFailureReason,
  type TranscriptHit,
  type TranscriptSearchFilters,
} from './transcriptIndex';
import type { MeetingCommands } from './meetingCommands';
import type { MeetingCore } from './meetingState';

export const kBackfillGiveUp = 3;

export type TranscriptSearchAnswer = { hits: TranscriptHit[]; semanticUnavailable: boolean; semanticUnavailableReason?: string };

export type MeetingIndexing = ReturnType<typeof createMeetingIndexing>;

export function createMeetingIndexing(core: MeetingCore, commands: Pick<MeetingCommands, 'readDecoratedSegments'>) {
  const { deps, get, call, desktop, quiet, setting } = core;
  const indexingMeetingIds = new Set<string>();
  const indexFailureCounts = new Map<string, number>();

  const semanticOn = () => setting('historySemanticSearchEnabled') !== false;

  const indexMeetingTranscript = async (meetingId: string): Promise<number> => {
    if (indexingMeetingIds.has(meetingId)) return 0;
    indexingMeetingIds.add(meetingId);
    try {
      const { segments } = await commands.readDecoratedSegments(meetingId);
      const chunks = buildTranscriptChunks(segments);
      if (chunks.length === 0) {
        await call('delete_meeting_transcript_index', { meetingId });
        return 0;
      }
      const vectors = await deps.embeddings.embedTexts(chunks.map((c) => c.text));
      if (vectors.length !== chunks.length) throw new Error('the embedding publisher answered a different number of vectors');
      await call('index_meeting_transcript', { meetingId, chunks: chunks.map((c, i) => ({ ...c, embedding: vectors[i]!.embedding })) });
      return chunks.length;
    } finally {
      indexingMeetingIds.delete(meetingId);
    }
  };

  const backfillTranscriptIndex = async (ids: readonly string[]) => {
    if (!semanticOn() || ids.length === 0 || !desktop()) return;
    const answer = await call<unknown>('indexed_transcript_meeting_ids').catch(() => []);
    const indexed = new Set(Array.isArray(answer) ? answer.filter((id): id is string => typeof id === 'string') : []);
    for (const id of ids) {
      if (!semanticOn()) return;
      if (indexed.has(id) || (indexFailureCounts.get(id) ?? 0) >= kBackfillGiveUp || indexingMeetingIds.has(id)) continue;
      try {
        await indexMeetingTranscript(id);
        indexFailureCounts.delete(id);
      } catch (error) {
        indexFailureCounts.set(id, (indexFailureCounts.get(id) ?? 0) + 1);
        console.warn(`[meeting] indexing the transcript of ${id} failed:`, error);
      }
    }
  };

  const forgetMeetingTranscript = (meetingId: string) => quiet(call('delete_meeting_transcript_index', { meetingId }));

  const searchTranscripts = async (
    query: string,
    options: { limit?: number; meetings?: readonly Meeting[]; filters?: TranscriptSearchFilters } = {},
  ): Promise<TranscriptSearchAnswer> => {
    const q = query.trim();
    if (q === '') return { hits: [], semanticUnavailable: false };
    const limit = options.limit ?? 20;
    const filters = options.filters ?? kNoFilters;
    const wanted = filtersActive(filters) ? Math.max(5 * limit, 100) : limit;
    const exact = readList(await call<unknown>('search_transcripts_like', { query: q, limit: wanted }).catch(() => []), readHit);
    let semantic: TranscriptHit[] = [];
    let reason: string | undefined;
    if (semanticOn()) {
      try {
        const vector = await deps.embeddings.embedText(q);
        semantic = readList(await call<unknown>('search_transcripts', { queryEmbedding: vector, limit: wanted }), readHit);
      } catch (error) {
        reason = semanticFailureReason(error);
      }
    } else {
      reason = 'it is turned off in Settings';
    }
    const meetings = options.meetings ?? get().meetings;
    const hits = mergeHits(semantic, exact, wanted)
      .filter((h) => passesFilters(h, filters, meetings))
      .slice(0, limit);
    return reason === undefined ? { hits, semanticUnavailable: false } : { hits, semanticUnavailable: true, semanticUnavailableReason: reason };
  };

  return { indexMeetingTranscript, backfillTranscriptIndex, forgetMeetingTranscript, searchTranscripts };
}
