// Calendar events from the vendor's calendar publisher (Google Calendar's event list relayed), which
// of them a detected call belongs to, and the list of events the user chose not to record.
import { readPublisherReply, unwrapData } from '../core/envelope';

export interface UpcomingEvent {
  id: string;
  title: string;
  startMs: number;
  endMs: number;
  attendees: string[];
  meetingUrl: string | null;
}

export interface SkippedCalendarEvent {
  id: string;
  untilMs: number;
}

export type UpcomingStatus = 'connected' | 'disconnected' | 'error';

export const kCalendarLeadMs = 300_000;
export const kCalendarWindowMs = 43_200_000;
export const kCalendarMaxEvents = 20;
// A reply larger than this is no event list this page can use.
export const kMaxCalendarReplyBytes = 2_000_000;

// Call hosts per application key; a host matches itself and its subdomains.
const kCallHosts: Record<string, string[]> = {
  zoom: ['zoom.us', 'zoom.com', 'zoomgov.com'],
  teams: ['teams.microsoft.com', 'teams.live.com'],
  webex: ['webex.com'],
  meet: ['meet.google.com'],
};

const hostIs = (host: string, domain: string) => host === domain || host.endsWith(`.${domain}`);

function httpsUrl(link: unknown): string | null {
  if (typeof link !== 'string' || link.length > 4096) return null;
  try {
    const url = new URL(link);
    return url.protocol === 'https:' ? url.toString() : null;
  } catch {
    return null;
  }
}

type Fields = Record<string, unknown>;
const fields = (value: unknown): Fields | null => (typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : null);

export function meetingLinkOf(item: Fields): string | null {
  if (typeof item.hangoutLink === 'string' && item.hangoutLink !== '') return httpsUrl(item.hangoutLink);
  const points = fields(item.conferenceData)?.entryPoints;
  if (Array.isArray(points)) {
    const video = points.map(fields).find((p) => p !== null && p.entryPointType === 'video' && typeof p.uri === 'string' && p.uri !== '');
    if (video) return httpsUrl(video.uri);
  }
  if (typeof item.location === 'string') {
    for (const match of item.location.slice(0, 4096).matchAll(/https?:\/\/[^\s,;]+/g)) {
      let host: string;
      try {
        host = new URL(match[0]).hostname.toLowerCase();
      } catch {
        continue;
      }
      if ([...kCallHosts.zoom!, ...kCallHosts.meet!].some((domain) => hostIs(host, domain))) return httpsUrl(match[0]);
    }
  }
  return null;
}

function parseTime(value: unknown): number | null {
  const dateTime = fields(value)?.dateTime;
  if (typeof dateTime !== 'string') return null;
  const ms = Date.parse(dateTime);
  return Number.isFinite(ms) ? ms : null;
}

const kHiddenTypes = new Set(['workingLocation', 'outOfOffice', 'focusTime']);

export function readCalendarItem(value: unknown): UpcomingEvent | null {
  const item = fields(value);
  if (item === null || item.status === 'cancelled' || kHiddenTypes.has(item.eventType as string)) return null;
  const startMs = parseTime(item.start);
  const endMs = parseTime(item.end);
  if (startMs === null || endMs === null) return null;
  const summary = typeof item.summary === 'string' ? item.summary.trim().slice(0, 500) : '';
  const attendees = Array.isArray(item.attendees)
    ? item.attendees.slice(0, 500).flatMap((a) => {
        const f = fields(a);
        if (f === null) return [];
        const name = typeof f.displayName === 'string' ? f.displayName.trim() : '';
        const email = typeof f.email === 'string' ? f.email.trim() : '';
        const label = name !== '' ? name : email;
        return label === '' ? [] : [label];
      })
    : [];
  return {
    id: typeof item.id === 'string' ? item.id : '',
    title: summary === '' ? 'Untitled event' : summary,
    startMs,
    endMs,
    attendees,
    meetingUrl: meetingLinkOf(item),
  };
}

// The reply of the publisher: its status and events, or why there are none. Never throws.
export function readCalendarReply(httpStatus: number, body: string): { status: UpcomingStatus; events: UpcomingEvent[] } {
  const failed = (status: number): UpcomingStatus => (status === 401 || status === 403 ? 'disconnected' : 'error');
  if (httpStatus < 200 || httpStatus > 299) return { status: failed(httpStatus), events: [] };
  if (body.length > kMaxCalendarReplyBytes) return { status: 'error', events: [] };
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return { status: 'error', events: [] };
  }
  // The {data} envelope first, then the publisher's {status, body} wrapper.
  const reply = readPublisherReply(unwrapData(parsed));
  if (reply.status !== null && (reply.status < 200 || reply.status > 299)) return { status: failed(reply.status), events: [] };
  const items = fields(reply.body)?.items;
  const events = (Array.isArray(items) ? items.slice(0, 1000) : []).map(readCalendarItem).filter((e): e is UpcomingEvent => e !== null);
  events.sort((a, b) => a.startMs - b.startMs);
  return { status: 'connected', events };
}

export function calendarEventsUrl(apiBase: string, now: number): string {
  const query = new URLSearchParams({
    timeMin: new Date(now).toISOString(),
    timeMax: new Date(now + kCalendarWindowMs).toISOString(),
    singleEvents: 'true',
    orderBy: 'startTime',
    maxResults: String(kCalendarMaxEvents),
  });
  return `${apiBase}/publishers/google-calendar/events?${query.toString()}`;
}

export function eventMatchesApp(event: UpcomingEvent, name: string): boolean {
  if (event.meetingUrl === null) return false;
  let host: string;
  try {
    host = new URL(event.meetingUrl).hostname.toLowerCase();
  } catch {
    return false;
  }
  const app = name.toLowerCase();
  return Object.entries(kCallHosts).some(([key, hosts]) => app.includes(key) && hosts.some((domain) => hostIs(host, domain)));
}

export function chooseCalendarEvent(events: readonly UpcomingEvent[], now: number, appName: string | null): UpcomingEvent | null {
  const current = events.filter((e) => e.startMs - kCalendarLeadMs <= now && now <= e.endMs);
  if (current.length === 0) return null;
  if (current.length === 1) return current[0]!;
  if (appName !== null && appName !== '') {
    const matching = current.filter((e) => eventMatchesApp(e, appName));
    if (matching.length === 1) return matching[0]!;
    if (matching.length > 1) return null;
  }
  const linked = current.filter((e) => e.meetingUrl !== null);
  return linked.length === 1 ? linked[0]! : null;
}

// The setting's entries that still hide their event; anything malformed is dropped.
export function liveSkips(value: unknown, now: number): SkippedCalendarEvent[] {
  if (!Array.isArray(value)) return [];
  return value.slice(0, 1000).flatMap((entry) => {
    const f = fields(entry);
    return f !== null && typeof f.id === 'string' && typeof f.untilMs === 'number' && f.untilMs > now ? [{ id: f.id, untilMs: f.untilMs }] : [];
  });
}

export function visibleEvents(events: readonly UpcomingEvent[], skips: readonly SkippedCalendarEvent[]): UpcomingEvent[] {
  const hidden = new Set(skips.map((s) => s.id));
  return events.filter((e) => e.id === '' || !hidden.has(e.id));
}
