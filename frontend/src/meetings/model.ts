// The meeting records as the page reads them from the backend and its events, the status groups
// and the formatting every meeting view shares. Records come from outside: each reader checks the
// shape, bounds the texts and answers null for anything it cannot use, never throwing.

export type MeetingStatus =
  | 'pending_capture'
  | 'capturing'
  | 'transcribing'
  | 'transcript_ready'
  | 'notes_ready'
  | 'agent_running'
  | 'done'
  | 'failed';

const kStatuses: ReadonlySet<string> = new Set<MeetingStatus>([
  'pending_capture',
  'capturing',
  'transcribing',
  'transcript_ready',
  'notes_ready',
  'agent_running',
  'done',
  'failed',
]);

export interface Meeting {
  id: string;
  title: string;
  sourceApp: string | null;
  startedAt: number;
  endedAt: number | null;
  status: MeetingStatus;
  templateId: string | null;
  routedSkillSlug: string | null;
  agentConversationId: string | null;
  notesMarkdown: string | null;
  notesStructJson: string | null;
  failureReason: string | null;
  captureDiagnosticsJson: string | null;
  tavroNotesId: string | null;
  createdAt: number;
  updatedAt: number;
  triggerSource: string | null;
  calendarEventId: string | null;
  calendarProvider: string | null;
  attendeesJson: string | null;
}

export interface TranscriptSegment {
  id: string;
  meetingId: string;
  seq: number;
  speaker: 'me' | 'them';
  text: string;
  startMs: number;
  endMs: number;
  status: 'ok' | 'gap';
  speakerLabel: string | null;
  speakerSource: string | null;
  createdAt: number;
}

export interface DecoratedSegment extends TranscriptSegment {
  speakerDisplayName: string | null;
  speakerAssignmentId: string | null;
  speakerAssignmentScope: 'meeting' | 'segment' | null;
}

export interface MeetingSpeakerAssignment {
  id: string;
  meetingId: string;
  source: 'channel' | 'diarization';
  sourceKey: string;
  displayName: string;
  attendeeEmail: string | null;
  scope: 'meeting' | 'segment';
  segmentId: string | null;
}

// Notes and transcripts are model output and can be long; nothing the page shows needs more.
export const kMaxRecordText = 1_000_000;
export const kMaxShortText = 4_000;

type Fields = Record<string, unknown>;

function fields(value: unknown): Fields | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}

function text(value: unknown, limit = kMaxShortText): string | null {
  return typeof value === 'string' ? value.slice(0, limit) : null;
}

function number(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function readMeeting(value: unknown): Meeting | null {
  const f = fields(value);
  if (f === null) return null;
  const id = text(f.id);
  const status = f.status;
  const startedAt = number(f.startedAt);
  if (id === null || id === '' || typeof status !== 'string' || !kStatuses.has(status) || startedAt === null) return null;
  return {
    id,
    title: text(f.title) ?? '',
    sourceApp: text(f.sourceApp),
    startedAt,
    endedAt: number(f.endedAt),
    status: status as MeetingStatus,
    templateId: text(f.templateId),
    routedSkillSlug: text(f.routedSkillSlug),
    agentConversationId: text(f.agentConversationId),
    notesMarkdown: text(f.notesMarkdown, kMaxRecordText),
    notesStructJson: text(f.notesStructJson, kMaxRecordText),
    failureReason: text(f.failureReason),
    captureDiagnosticsJson: text(f.captureDiagnosticsJson, kMaxRecordText),
    tavroNotesId: text(f.tavroNotesId),
    createdAt: number(f.createdAt) ?? startedAt,
    updatedAt: number(f.updatedAt) ?? startedAt,
    triggerSource: text(f.triggerSource),
    calendarEventId: text(f.calendarEventId),
    calendarProvider: text(f.calendarProvider),
    attendeesJson: text(f.attendeesJson, kMaxRecordText),
  };
}

export function readSegment(value: unknown): TranscriptSegment | null {
  const f = fields(value);
  if (f === null) return null;
  const id = text(f.id);
  const meetingId = text(f.meetingId);
  const seq = number(f.seq);
  if (id === null || meetingId === null || seq === null || (f.speaker !== 'me' && f.speaker !== 'them')) return null;
  return {
    id,
    meetingId,
    seq,
    speaker: f.speaker,
    text: text(f.text, kMaxRecordText) ?? '',
    startMs: number(f.startMs) ?? 0,
    endMs: number(f.endMs) ?? 0,
    status: f.status === 'gap' ? 'gap' : 'ok',
    speakerLabel: text(f.speakerLabel),
    speakerSource: text(f.speakerSource),
    createdAt: number(f.createdAt) ?? 0,
  };
}

export function readAssignment(value: unknown): MeetingSpeakerAssignment | null {
  const f = fields(value);
  if (f === null) return null;
  const id = text(f.id);
  const meetingId = text(f.meetingId);
  const sourceKey = text(f.sourceKey);
  if (id === null || meetingId === null || sourceKey === null) return null;
  if (f.source !== 'channel' && f.source !== 'diarization') return null;
  if (f.scope !== 'meeting' && f.scope !== 'segment') return null;
  return {
    id,
    meetingId,
    source: f.source,
    sourceKey,
    displayName: text(f.displayName) ?? '',
    attendeeEmail: text(f.attendeeEmail),
    scope: f.scope,
    segmentId: text(f.segmentId),
  };
}

// A list answer: entries that do not read are dropped, a non-list is empty.
export function readList<T>(value: unknown, read: (entry: unknown) => T | null, limit = 100_000): T[] {
  if (!Array.isArray(value)) return [];
  const out: T[] = [];
  for (const entry of value.slice(0, limit)) {
    const item = read(entry);
    if (item !== null) out.push(item);
  }
  return out;
}

// ---- Status groups ----

const group = (...statuses: MeetingStatus[]) => (status: MeetingStatus) => statuses.includes(status);
export const isLive = group('pending_capture', 'capturing');
export const isProcessing = group('transcribing', 'agent_running');
export const isReadyToReview = group('transcript_ready', 'notes_ready', 'done');
export const isIndexable = group('transcript_ready', 'notes_ready', 'agent_running', 'done');
export const isSettledAtStartup = group('pending_capture', 'capturing', 'transcribing', 'agent_running');
export const isNotDeletable = group('pending_capture', 'capturing', 'transcribing', 'agent_running');

export function isRunningNow(meeting: Meeting): boolean {
  return meeting.endedAt === null && isLive(meeting.status);
}

// ---- Formatting ----

export const kStatusLabels: Record<MeetingStatus, string> = {
  pending_capture: 'Starting',
  capturing: 'Capturing',
  transcribing: 'Generating notes',
  transcript_ready: 'Transcript ready',
  notes_ready: 'Notes ready',
  agent_running: 'Agent running',
  done: 'Done',
  failed: 'Failed',
};

export function processingBannerText(status: MeetingStatus): string {
  return status === 'agent_running' ? 'Routing transcript through skill' : 'Generating notes from transcript';
}

export function readyBannerText(status: MeetingStatus): string {
  return status === 'transcript_ready' ? 'Transcript ready to view' : 'Notes ready to view';
}

const two = (n: number) => String(n).padStart(2, '0');

export function timeOfDay(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function meetingDisplayTitle(meeting: Pick<Meeting, 'title' | 'startedAt'>): string {
  const title = meeting.title.trim();
  if (title !== '') return title;
  const d = new Date(meeting.startedAt);
  return `Meeting ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function dayLabel(ms: number, now: number = Date.now()): string {
  const d = new Date(ms);
  const today = new Date(now);
  const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(d, today)) return 'Today';
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, yesterday)) return 'Yesterday';
  const options: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
  if (d.getFullYear() !== today.getFullYear()) options.year = 'numeric';
  return d.toLocaleDateString(undefined, options);
}

export function formatDuration(meeting: Pick<Meeting, 'startedAt' | 'endedAt'>, now: number = Date.now()): string {
  const seconds = Math.max(0, Math.floor(((meeting.endedAt ?? now) - meeting.startedAt) / 1000));
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`;
}

export function normalizeSpeakerLabel(label: string | null | undefined): string | null {
  const trimmed = (label ?? '').trim();
  if (trimmed === '' || /^(me|them)$/i.test(trimmed)) return null;
  const rest = trimmed
    .replace(/^speaker[_\s-]*/i, '')
    .replace(/[_-]+/g, ' ')
    .trim();
  if (rest === '') return null;
  if (/^speaker\s/i.test(trimmed) || /^[A-Za-z0-9]{1,3}$/.test(rest)) return `Speaker ${rest}`;
  return rest;
}

export function speakerChannelLabel(segment: Pick<TranscriptSegment, 'speaker' | 'speakerLabel'>): string {
  const base = segment.speaker === 'me' ? 'Me' : 'Them';
  const label = normalizeSpeakerLabel(segment.speakerLabel);
  return label === null ? base : `${base} · ${label}`;
}

export function speakerDisplayLabel(segment: DecoratedSegment): string {
  const name = (segment.speakerDisplayName ?? '').trim();
  return name !== '' ? name : speakerChannelLabel(segment);
}

// ---- Speakers ----

export function speakerSourceKey(segment: Pick<TranscriptSegment, 'speakerLabel' | 'speaker'>): { source: 'channel' | 'diarization'; sourceKey: string } {
  const label = (segment.speakerLabel ?? '').trim();
  return label !== '' ? { source: 'diarization', sourceKey: label } : { source: 'channel', sourceKey: segment.speaker };
}

export function matchSpeakerAssignment(segment: TranscriptSegment, assignments: readonly MeetingSpeakerAssignment[]): DecoratedSegment {
  const key = speakerSourceKey(segment);
  const found =
    assignments.find((a) => a.scope === 'segment' && a.segmentId === segment.id) ??
    assignments.find((a) => a.scope === 'meeting' && a.source === key.source && a.sourceKey === key.sourceKey) ??
    (key.source === 'diarization'
      ? assignments.find((a) => a.scope === 'meeting' && a.source === 'channel' && a.sourceKey === segment.speaker)
      : undefined);
  return {
    ...segment,
    speakerDisplayName: found?.displayName ?? null,
    speakerAssignmentId: found?.id ?? null,
    speakerAssignmentScope: found?.scope ?? null,
  };
}

export function bySegmentOrder(a: TranscriptSegment, b: TranscriptSegment): number {
  return a.startMs - b.startMs || a.seq - b.seq;
}

// ---- Start and notes failure texts ----

export function startFailureMessage(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  const name = typeof error === 'object' && error !== null && typeof (error as { name?: unknown }).name === 'string' ? (error as { name: string }).name : '';
  const lower = message.toLowerCase();
  const has = (...words: string[]) => words.some((word) => lower.includes(word));
  // The backend records through the sound server: its refusals come first, since their details
  // may name devices.
  if (has('no sound server answered'))
    return 'No sound server answered. Meeting capture records through the sound server (PulseAudio or PipeWire), so one must be running; start it, then start capture again.';
  if (has('no microphone or system audio to record'))
    return 'The sound server has no input or output device to record. Connect or enable a microphone or speakers, then start capture again.';
  if (has('system-audio', 'audio capture permission', 'audio-capture', 'process tap', 'loopback'))
    return 'System audio capture could not start. Allow system-audio recording for Tavro and make sure an output device is available, then start capture again.';
  if (has('native microphone', 'permission', 'denied') || name === 'NotAllowedError' || name === 'SecurityError')
    return 'Microphone access is blocked. Allow microphone access for Tavro, then start capture again.';
  if (has('requested device not found', 'no default input device') || name === 'NotFoundError')
    return 'No microphone was found. Connect or enable a microphone, then start capture again.';
  if (has('audio context is suspended'))
    return 'Audio capture could not start because the audio engine is suspended. Click Start capture again from the app window.';
  if (has('media devices', 'getusermedia')) return 'Microphone capture is unavailable in this desktop WebView. Restart Tavro and try capture again.';
  return `Meeting capture could not start: ${message === '' ? 'Unknown error' : message}`;
}

export function notesFailureText(error: unknown): string {
  const message = errorMessage(error) ?? '';
  if (message.toLowerCase().includes('no transcript'))
    return 'No transcript was captured. Check microphone and system-audio permissions, then start capture again.';
  return `Meeting notes could not be generated: ${message}`;
}

// A failure stored on a meeting row, as the detail shows it. The page stores its own sentences; a
// text the backend stored (lower case, an internal prefix) is shown as the matching sentence.
export function shownFailureReason(stored: string): string {
  if (!/^[a-z_]/.test(stored)) return stored;
  if (stored.toLowerCase().includes('no transcript')) return notesFailureText(stored);
  return startFailureMessage(stored);
}

// The error's own text, or null when it carries none.
export function errorMessage(error: unknown): string | null {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : null;
  return message === null || message === '' ? null : message;
}

// ---- Attendees and structured notes ----

export interface Attendee {
  label: string;
  name: string;
  email: string | null;
}

const kEmailLike = /^[^\s@]+@[^\s@]*\.[^\s@]*$/;

export function parseAttendees(json: string | null): Attendee[] {
  let value: unknown;
  try {
    value = json === null ? null : JSON.parse(json);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: Attendee[] = [];
  const seen = new Set<string>();
  for (const entry of value.slice(0, 1000)) {
    let attendee: Attendee | null = null;
    if (typeof entry === 'string') {
      const bracketed = /^(.*?)\s*<([^<>]+)>\s*$/.exec(entry);
      if (bracketed !== null) {
        const email = bracketed[2]!.trim();
        const name = bracketed[1]!.trim() || email;
        attendee = { label: `${name} <${email}>`, name, email };
      } else if (entry.trim() !== '') {
        const trimmed = entry.trim();
        attendee = { label: trimmed, name: trimmed, email: kEmailLike.test(trimmed) ? trimmed : null };
      }
    } else if (fields(entry) !== null) {
      const f = fields(entry)!;
      const rawName = typeof f.name === 'string' ? f.name.trim() : '';
      const email = typeof f.email === 'string' && f.email.trim() !== '' ? f.email.trim() : null;
      const name = rawName || email || '';
      if (name !== '') attendee = { label: rawName !== '' && email !== null ? `${name} <${email}>` : name, name, email };
    }
    if (attendee === null) continue;
    const key = `${attendee.name.toLowerCase()}\n${(attendee.email ?? '').toLowerCase()}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(attendee);
  }
  return out;
}

// The plain text entries of a meeting's attendee list, for the search's filters and suggestions.
export function attendeeTexts(json: string | null): string[] {
  try {
    const value = json === null ? null : (JSON.parse(json) as unknown);
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

export interface StructuredNotes {
  summary: string;
  actionItems: string[];
  fields: Record<string, unknown>;
}

export function parseStructuredNotes(json: string | null): StructuredNotes | null {
  if (json === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch {
    return null;
  }
  const f = fields(value);
  if (f === null) return null;
  return {
    summary: typeof f.summary === 'string' ? f.summary : '',
    actionItems: Array.isArray(f.actionItems) ? f.actionItems.filter((item): item is string => typeof item === 'string') : [],
    fields: fields(f.fields) ?? {},
  };
}

const kStopWords = new Set(['the', 'a', 'an', 'to', 'and', 'of', 'for', 'on', 'in', 'with', 'we', 'i', 'you', 'is', 'are', 'will']);

export function actionItemWords(item: string): string[] {
  return item
    .toLowerCase()
    .replace(/[^a-z0-9\s]/g, ' ')
    .split(/\s+/)
    .filter((word) => word.length > 2 && !kStopWords.has(word));
}

// The seq of the transcript row an action item points at, or null.
export function bestRowFor(item: string, segments: readonly TranscriptSegment[]): number | null {
  const words = actionItemWords(item);
  if (words.length === 0) return null;
  let best: { seq: number; hits: number } | null = null;
  for (const segment of segments) {
    if (segment.status !== 'ok') continue;
    const own = new Set(segment.text.toLowerCase().replace(/[^a-z0-9\s]/g, ' ').split(/\s+/));
    const hits = words.filter((word) => own.has(word)).length;
    if (best === null || hits > best.hits) best = { seq: segment.seq, hits };
  }
  return best === null || best.hits === 0 ? null : best.seq;
}

export function customTemplateId(name: string): string {
  return `custom-${name.trim().toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
}

export interface MeetingTemplate {
  id: string;
  name: string;
  prompt: string;
}

export function readTemplate(value: unknown): MeetingTemplate | null {
  const f = fields(value);
  if (f === null) return null;
  const id = text(f.id);
  const name = text(f.name);
  const prompt = text(f.prompt, kMaxRecordText);
  return id === null || name === null || prompt === null ? null : { id, name, prompt };
}
