// Searching chat history: exact full-text hits first, then semantic hits the exact ones do not
// already hold. The semantic half fails soft, with a reason the views show.
export type SearchKind = 'all' | 'chat' | 'agent';

export interface SearchFilters {
  kind: SearchKind;
  projectRoot: string | null;
  fromDate: string;
  toDate: string;
  includeArchived: boolean;
}

export const kEmptyFilters: SearchFilters = { kind: 'all', projectRoot: null, fromDate: '', toDate: '', includeArchived: false };

export interface BackendFilters {
  kinds: string[];
  projectRoot: string | null;
  afterMs: number | null;
  beforeMs: number | null;
  includeArchived: boolean;
}

function localDay(text: string): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  return new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
}

export function backendFilters(filters: SearchFilters): BackendFilters {
  const from = localDay(filters.fromDate);
  const to = localDay(filters.toDate);
  const root = filters.projectRoot?.trim() ?? '';
  return {
    kinds: filters.kind === 'all' ? [] : [filters.kind],
    projectRoot: root === '' ? null : root,
    afterMs: from === null ? null : from.getTime(),
    beforeMs: to === null ? null : new Date(to.getFullYear(), to.getMonth(), to.getDate(), 23, 59, 59, 999).getTime(),
    includeArchived: filters.includeArchived,
  };
}

export interface SearchHit {
  conversationId: string;
  messageId: string;
  seq: number;
  kind: 'chat' | 'agent';
  agentType: string | null;
  title: string | null;
  projectRoot: string | null;
  role: string;
  text: string;
  timestamp: number;
  matchType: 'exact' | 'semantic';
  // Its conversation is archived; opening the hit brings it back.
  isArchived?: boolean;
}

export const hitKey = (hit: Pick<SearchHit, 'messageId' | 'seq'>) => `${hit.messageId}:${hit.seq}`;

export interface SearchAnswer {
  hits: SearchHit[];
  semanticUnavailable: boolean;
  semanticUnavailableReason: string | null;
}

export function semanticFailureReason(error: unknown): string {
  const text = (error instanceof Error ? error.message : String(error)).toLowerCase();
  const has = (...words: string[]) => words.some((word) => text.includes(word));
  if (has('not authenticated', 'unauthorized', '401')) return 'sign in is required';
  if (has('402', 'balance', 'payment', 'out of balance', 'insufficient')) return 'embedding publisher needs payment or balance';
  if (has('404', 'not found')) return 'embedding endpoint was not found';
  if (has('timeout', 'network', 'failed to fetch')) return 'could not reach the embedding publisher';
  return 'embedding request failed';
}

export const kSemanticUnbuilt = 'it is not available yet';

export interface HistorySearchDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  activeProfileId: () => string | null;
  semanticEnabled: () => boolean;
  embedText: (text: string) => Promise<number[]>;
  // Whether the backend can search by meaning (learnt from its placeholder); absent, it can.
  semanticBuilt?: () => Promise<boolean>;
  // The backend's text when it has no vector search (from the backlog's "vectorSearch"), or null.
  vectorSearchUnavailable?: () => string | null;
  warn?: (message: string, error?: unknown) => void;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function readHits(value: unknown, matchType: SearchHit['matchType']): SearchHit[] {
  const list = Array.isArray(value) ? value : isRecord(value) && Array.isArray(value.hits) ? value.hits : [];
  return list.flatMap((row): SearchHit[] => {
    if (!isRecord(row) || typeof row.conversationId !== 'string' || typeof row.messageId !== 'string') return [];
    const text = (key: string) => (typeof row[key] === 'string' ? (row[key] as string) : null);
    return [
      {
        conversationId: row.conversationId,
        messageId: row.messageId,
        seq: typeof row.seq === 'number' ? row.seq : 0,
        kind: row.kind === 'agent' ? 'agent' : 'chat',
        agentType: text('agentType'),
        title: text('title'),
        projectRoot: text('projectRoot'),
        role: text('role') ?? 'assistant',
        text: text('text') ?? '',
        timestamp: typeof row.timestamp === 'number' ? row.timestamp : 0,
        matchType,
        ...(row.isArchived === true ? { isArchived: true } : {}),
      },
    ];
  });
}

export async function searchHistory(
  deps: HistorySearchDeps,
  query: string,
  options: { limit?: number; filters?: SearchFilters } = {},
): Promise<SearchAnswer> {
  const limit = options.limit ?? 20;
  const trimmed = query.trim();
  if (trimmed === '') return { hits: [], semanticUnavailable: false, semanticUnavailableReason: null };
  const profileId = deps.activeProfileId();
  const filters = backendFilters(options.filters ?? kEmptyFilters);
  let exact: SearchHit[] = [];
  try {
    exact = readHits(await deps.invoke('search_conversations_fts', { query: trimmed, profileId, filters, limit }), 'exact');
  } catch (error) {
    deps.warn?.('[ConversationSearch] Full-text search failed:', error);
  }
  if (!deps.semanticEnabled()) {
    return { hits: exact.slice(0, limit), semanticUnavailable: true, semanticUnavailableReason: 'it is turned off in Settings' };
  }
  let semantic: SearchHit[] = [];
  let reason: string | null = null;
  // The query's embedding is paid for at the vendor; without the backend's search it buys nothing.
  if (deps.semanticBuilt !== undefined && !(await deps.semanticBuilt())) {
    return { hits: exact.slice(0, limit), semanticUnavailable: true, semanticUnavailableReason: kSemanticUnbuilt };
  }
  const noVectors = deps.vectorSearchUnavailable?.() ?? null;
  if (noVectors !== null) return { hits: exact.slice(0, limit), semanticUnavailable: true, semanticUnavailableReason: noVectors };
  try {
    const queryEmbedding = await deps.embedText(trimmed);
    semantic = readHits(await deps.invoke('search_conversations', { queryEmbedding, profileId, filters, limit }), 'semantic');
  } catch (error) {
    reason = semanticFailureReason(error);
  }
  const hits = exact.slice(0, limit);
  const seen = new Set(hits.map(hitKey));
  for (const hit of semantic) {
    if (hits.length >= limit) break;
    if (seen.has(hitKey(hit))) continue;
    seen.add(hitKey(hit));
    hits.push(hit);
  }
  return { hits, semanticUnavailable: reason !== null, semanticUnavailableReason: reason };
}
