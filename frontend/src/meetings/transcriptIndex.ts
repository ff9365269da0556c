// The transcript index's page side: a meeting's transcript cut into chunks of consecutive speech,
// the merge of meaning and exact hits, the filters, and why meaning search was not available.
import { attendeeTexts, bySegmentOrder, speakerDisplayLabel, type DecoratedSegment, type Meeting } from './model';

export const kChunkSegments = 8;
export const kChunkChars = 1500;

export interface TranscriptChunk {
  seqStart: number;
  seqEnd: number;
  text: string;
}

export interface TranscriptHit {
  meetingId: string;
  seqStart: number;
  seqEnd: number;
  text: string;
}

export interface TranscriptSearchFilters {
  speaker: 'all' | 'me' | 'them';
  startedAfterMs?: number;
  startedBeforeMs?: number;
  attendee: string;
}

export const kNoFilters: TranscriptSearchFilters = { speaker: 'all', attendee: '' };

export function buildTranscriptChunks(segments: readonly DecoratedSegment[]): TranscriptChunk[] {
  const kept = [...segments].sort(bySegmentOrder).filter((s) => s.status === 'ok' && s.text.trim() !== '');
  const chunks: TranscriptChunk[] = [];
  let open: DecoratedSegment[] = [];
  let chars = 0;
  const close = () => {
    if (open.length === 0) return;
    chunks.push({
      seqStart: open[0]!.seq,
      seqEnd: open[open.length - 1]!.seq,
      text: open.map((s) => `${speakerDisplayLabel(s)}: ${s.text.trim()}`).join('\n'),
    });
    open = [];
    chars = 0;
  };
  for (const segment of kept) {
    open.push(segment);
    chars += segment.text.length;
    if (open.length >= kChunkSegments || chars >= kChunkChars) close();
  }
  close();
  return chunks;
}

export function readHit(value: unknown): TranscriptHit | null {
  if (typeof value !== 'object' || value === null) return null;
  const f = value as Record<string, unknown>;
  if (typeof f.meetingId !== 'string' || typeof f.seqStart !== 'number' || typeof f.text !== 'string') return null;
  return { meetingId: f.meetingId, seqStart: f.seqStart, seqEnd: typeof f.seqEnd === 'number' ? f.seqEnd : f.seqStart, text: f.text.slice(0, 20_000) };
}

export function filtersActive(filters: TranscriptSearchFilters): boolean {
  return filters.speaker !== 'all' || filters.startedAfterMs !== undefined || filters.startedBeforeMs !== undefined || filters.attendee.trim() !== '';
}

// R − P meaning hits, then P exact ones, then the rest of each, up to R.
export function mergeHits(semantic: readonly TranscriptHit[], exact: readonly TranscriptHit[], wanted: number): TranscriptHit[] {
  const key = (h: TranscriptHit) => `${h.meetingId}\n${h.seqStart}`;
  const inSemantic = new Set(semantic.map(key));
  const rest = exact.filter((h) => !inSemantic.has(key(h)));
  const p = Math.min(rest.length, Math.floor(wanted / 2));
  const merged = [...semantic.slice(0, wanted - p), ...rest.slice(0, p)];
  for (const h of [...semantic.slice(wanted - p), ...rest.slice(p)]) {
    if (merged.length >= wanted) break;
    merged.push(h);
  }
  return merged;
}

export function passesFilters(hit: TranscriptHit, filters: TranscriptSearchFilters, meetings: readonly Meeting[]): boolean {
  if (!filtersActive(filters)) return true;
  if (filters.speaker !== 'all') {
    const lines = hit.text.split('\n').map((line) => line.trim().toLowerCase());
    if (!lines.some((line) => line.startsWith(filters.speaker))) return false;
  }
  const attendee = filters.attendee.trim().toLowerCase();
  if (filters.startedAfterMs === undefined && filters.startedBeforeMs === undefined && attendee === '') return true;
  const meeting = meetings.find((m) => m.id === hit.meetingId);
  if (meeting === undefined) return false;
  if (filters.startedAfterMs !== undefined && meeting.startedAt < filters.startedAfterMs) return false;
  if (filters.startedBeforeMs !== undefined && meeting.startedAt > filters.startedBeforeMs) return false;
  if (attendee !== '' && !attendeeTexts(meeting.attendeesJson).some((a) => a.trim().toLowerCase().includes(attendee))) return false;
  return true;
}

export function semanticFailureReason(error: unknown): string {
  const message = (error instanceof Error ? error.message : String(error)).toLowerCase();
  const has = (...words: string[]) => words.some((w) => message.includes(w));
  if (has('not authenticated', 'unauthorized', '401')) return 'sign in is required';
  if (has('402', 'balance', 'payment', 'out of balance', 'insufficient')) return 'embedding publisher needs payment or balance';
  if (has('404', 'not found')) return 'embedding endpoint was not found';
  if (has('timeout', 'network', 'failed to fetch')) return 'could not reach the embedding publisher';
  return 'embedding request failed';
}
