// Keeping the history searchable by meaning: the backlog check with its one-time approval for a
// large backlog, the background drain that embeds unembedded chunks, and the start-up full-text
// backfill. All of it fails quietly: search still finds exact matches.
import { batchTexts, estimateEmbeddingCostUsd, type EmbeddingEntry } from './embeddings';

export const kApprovalThresholdChunks = 50_000;
export const kMaxChunkFailures = 3;
export const approvedChunksKey = (profileId: string) => `tavro:conversationIndexApprovedChunks:${profileId}`;

export interface Backlog {
  profileId: string;
  chunks: number;
  estimatedCostUsd: number;
}

export type BacklogCheck =
  | { status: 'nothing-to-do' }
  | { status: 'needs-approval'; backlog: Backlog }
  | { status: 'ready' }
  // The backend has no vector extension: its "vectorSearch" text says why; nothing is embedded.
  | { status: 'vectors-unavailable'; reason: string };

export interface IndexingDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  activeProfileId: () => string | null;
  semanticEnabled: () => boolean;
  embedTexts: (texts: string[]) => Promise<EmbeddingEntry[]>;
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  warn?: (message: string, error?: unknown) => void;
}

// The backend's chunk ids are integers; sent back as they came.
type ChunkId = number | string;
const isChunkId = (value: unknown): value is ChunkId =>
  (typeof value === 'number' && Number.isInteger(value)) || typeof value === 'string';

const numberOf = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function createHistoryIndexing(deps: IndexingDeps) {
  // Page-wide: a chunk that keeps failing is given up for the rest of the session.
  const failures = new Map<ChunkId, number>();
  let draining = false;
  // Learnt from the backlog: while the backend cannot store vectors, no text is sent to be embedded.
  let vectorsUnavailable: string | null = null;
  const fail = (chunkId: ChunkId) => failures.set(chunkId, (failures.get(chunkId) ?? 0) + 1);

  const approvedSize = (profileId: string) => {
    const stored = Number(deps.storage.getItem(approvedChunksKey(profileId)));
    return Number.isFinite(stored) ? stored : 0;
  };

  const drain = async (profileId: string): Promise<void> => {
    if (draining) return;
    draining = true;
    try {
      while (vectorsUnavailable === null && deps.semanticEnabled() && deps.activeProfileId() === profileId) {
        let chunks: { chunkId: ChunkId; text: string }[];
        try {
          const answer = await deps.invoke<unknown>('unembedded_conversation_chunks', { profileId, limit: 500 });
          chunks = (Array.isArray(answer) ? answer : []).flatMap((c: unknown) =>
            typeof c === 'object' && c !== null && isChunkId((c as { chunkId?: unknown }).chunkId)
              ? [{ chunkId: (c as { chunkId: ChunkId }).chunkId, text: String((c as { text?: unknown }).text ?? '') }]
              : [],
          );
        } catch (error) {
          deps.warn?.('[ConversationIndex] Could not list unembedded chunks:', error);
          return;
        }
        if (chunks.length === 0) return;
        const batch = batchTexts(
          chunks.filter((c) => (failures.get(c.chunkId) ?? 0) < kMaxChunkFailures),
          (c) => c.text,
        )[0];
        if (batch === undefined || batch.length === 0) return;
        let vectors: EmbeddingEntry[];
        try {
          vectors = await deps.embedTexts(batch.map((c) => c.text));
        } catch (error) {
          for (const chunk of batch) fail(chunk.chunkId);
          deps.warn?.('[ConversationIndex] Embedding a batch failed:', error);
          return;
        }
        for (const [i, chunk] of batch.entries()) {
          const embedding = vectors[i]?.embedding;
          if (!Array.isArray(embedding)) {
            fail(chunk.chunkId);
            continue;
          }
          try {
            await deps.invoke('index_conversation_embeddings', { chunkId: chunk.chunkId, embedding });
            failures.delete(chunk.chunkId);
          } catch {
            fail(chunk.chunkId);
          }
        }
      }
    } finally {
      draining = false;
    }
  };

  return {
    async checkBacklog(profileId: string): Promise<BacklogCheck> {
      if (!deps.semanticEnabled()) return { status: 'nothing-to-do' };
      let chunks = 0;
      let chars = 0;
      try {
        const answer = await deps.invoke<unknown>('conversation_embedding_backlog', { profileId });
        const record = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
        chunks = numberOf(record.chunks);
        chars = numberOf(record.chars);
        vectorsUnavailable = typeof record.vectorSearch === 'string' && record.vectorSearch !== '' ? record.vectorSearch : null;
      } catch {
        chunks = 0;
      }
      if (vectorsUnavailable !== null) return { status: 'vectors-unavailable', reason: vectorsUnavailable };
      if (chunks <= 0) return { status: 'nothing-to-do' };
      if (chunks > kApprovalThresholdChunks && chunks > approvedSize(profileId)) {
        return { status: 'needs-approval', backlog: { profileId, chunks, estimatedCostUsd: estimateEmbeddingCostUsd(chunks, chars) } };
      }
      return { status: 'ready' };
    },
    approve(backlog: Backlog) {
      deps.storage.setItem(approvedChunksKey(backlog.profileId), String(backlog.chunks));
    },
    drain,
    isDraining: () => draining,
    // The backend's "vectorSearch" text from the last backlog check, or null.
    vectorSearchUnavailable: () => vectorsUnavailable,
    async backfillFts(): Promise<number> {
      const profileId = deps.activeProfileId();
      if (profileId === null) return 0;
      try {
        return numberOf(await deps.invoke<unknown>('backfill_conversation_fts', { profileId }));
      } catch {
        return 0;
      }
    },
  };
}

export type HistoryIndexing = ReturnType<typeof createHistoryIndexing>;

export function approvalTexts(backlog: Backlog) {
  return {
    title: 'Make your chat history searchable by meaning?',
    message: `Tavro has ${backlog.chunks} pieces of chat history to index. This sends that text to OpenAI and costs about $${backlog.estimatedCostUsd.toFixed(2)} from your VezarEvezu.`,
    detail: 'Private Chats and Privacy Mode conversations are never sent. Exact-match search works either way.',
    buttons: ['Turn off', 'Not now', 'Index history'] as const,
  };
}
