// The transcript search of the meetings panel: a query with speaker, date and attendee filters;
// choosing a hit opens its meeting at the matching transcript moment.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { MeetingsArea } from './area';
import { useMeetingState } from './hooks';
import { attendeeTexts, dayLabel, meetingDisplayTitle, timeOfDay } from './model';
import { filtersActive, type TranscriptHit, type TranscriptSearchFilters } from './transcriptIndex';

// Local midnight at the start, or the last millisecond at the end, of a yyyy-mm-dd day.
export function dayBound(value: string, end: boolean): number | undefined {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (match === null) return undefined;
  const [y, m, d] = [Number(match[1]), Number(match[2]) - 1, Number(match[3])];
  const ms = end ? new Date(y, m, d, 23, 59, 59, 999).getTime() : new Date(y, m, d, 0, 0, 0, 0).getTime();
  return Number.isFinite(ms) ? ms : undefined;
}

export function TranscriptSearchView({ area }: { area: MeetingsArea }) {
  const store = area.meetings;
  const meetings = useMeetingState(area, (s) => s.meetings);
  const focusAsked = useMeetingState(area, (s) => s.pendingSearchFocus);
  const queryAsked = useMeetingState(area, (s) => s.pendingSearchQuery);
  const [query, setQuery] = useState('');
  const [speaker, setSpeaker] = useState<'all' | 'me' | 'them'>('all');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [attendee, setAttendee] = useState('');
  const [searching, setSearching] = useState(false);
  const [result, setResult] = useState<{ hits: TranscriptHit[]; notice: string | null; filtered: boolean } | null>(null);
  const field = useRef<HTMLInputElement>(null);

  const after = dayBound(from, false);
  const before = dayBound(to, true);
  const filters: TranscriptSearchFilters = {
    speaker,
    attendee,
    ...(after !== undefined ? { startedAfterMs: after } : {}),
    ...(before !== undefined ? { startedBeforeMs: before } : {}),
  };
  const active = filtersActive(filters);
  const suggestions = useMemo(
    () => [...new Set(meetings.flatMap((m) => attendeeTexts(m.attendeesJson)).map((a) => a.trim()).filter((a) => a !== ''))].sort((a, b) => a.localeCompare(b)),
    [meetings],
  );

  const run = async (text: string) => {
    if (text.trim() === '') {
      setResult(null);
      return;
    }
    setSearching(true);
    try {
      const answer = await store.searchTranscripts(text, { limit: 20, meetings, filters });
      const notice = answer.semanticUnavailable
        ? answer.semanticUnavailableReason !== undefined
          ? `Semantic search unavailable: ${answer.semanticUnavailableReason} — showing exact matches.`
          : 'Semantic search unavailable — showing exact matches.'
        : null;
      setResult({ hits: answer.hits, notice, filtered: active });
    } finally {
      setSearching(false);
    }
  };

  useEffect(() => {
    if (!focusAsked) return;
    store.clearSearchFocus();
    // After the panel's own effect, which puts the focus on the panel as it opens.
    setTimeout(() => field.current?.focus(), 0);
  }, [focusAsked, store]);

  useEffect(() => {
    if (queryAsked === null) return;
    setQuery(queryAsked);
    store.clearSearchQuery();
    if (queryAsked.trim() !== '') void run(queryAsked);
    // The asked query runs once, with the filters as they stand.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queryAsked, store]);

  return (
    <section className="meeting-search" aria-label="Transcript search">
      <form
        className="meeting-search-form"
        role="search"
        onSubmit={(event) => {
          event.preventDefault();
          void run(query);
        }}
      >
        <input ref={field} type="search" aria-label="Search transcripts" placeholder="Search transcripts…" value={query} onChange={(event) => setQuery(event.target.value)} />
        <label>
          <span>Speaker</span>
          <select value={speaker} onChange={(event) => setSpeaker(event.target.value as 'all' | 'me' | 'them')}>
            <option value="all">Any speaker</option>
            <option value="me">Me</option>
            <option value="them">Them</option>
          </select>
        </label>
        <label>
          <span>From date</span>
          <input type="date" value={from} onChange={(event) => setFrom(event.target.value)} />
        </label>
        <label>
          <span>To date</span>
          <input type="date" value={to} onChange={(event) => setTo(event.target.value)} />
        </label>
        <label>
          <span>Attendee</span>
          <input placeholder="Attendee" list="transcript-search-attendees" value={attendee} onChange={(event) => setAttendee(event.target.value)} />
        </label>
        <datalist id="transcript-search-attendees">
          {suggestions.map((a) => (
            <option key={a} value={a} />
          ))}
        </datalist>
        <button type="submit" className="btn btn-secondary" disabled={searching}>
          Search
        </button>
        {active ? (
          <button
            type="button"
            className="btn btn-quiet"
            onClick={() => {
              setSpeaker('all');
              setFrom('');
              setTo('');
              setAttendee('');
            }}
          >
            Clear
          </button>
        ) : null}
      </form>
      {searching ? <p className="meeting-muted">Searching…</p> : null}
      {!searching && result !== null ? (
        <div className="meeting-search-results">
          {result.notice !== null ? <p className="meeting-notice">{result.notice}</p> : null}
          {result.hits.length === 0 ? (
            <p className="meeting-muted">{result.filtered ? 'No matches for these filters.' : 'No matches.'}</p>
          ) : (
            <ul>
              {result.hits.map((hit) => {
                const meeting = meetings.find((m) => m.id === hit.meetingId) ?? null;
                return (
                  <li key={`${hit.meetingId}-${hit.seqStart}`}>
                    <button
                      type="button"
                      className="meeting-hit"
                      onClick={() => {
                        if (meeting === null) return;
                        void store.setActiveMeeting(meeting);
                        store.requestSegmentScroll(meeting.id, hit.seqStart);
                      }}
                    >
                      <span className="meeting-row-title">{meeting !== null ? meetingDisplayTitle(meeting) : 'Meeting'}</span>
                      {meeting !== null ? <span className="meeting-muted">{`${dayLabel(meeting.startedAt)} · ${timeOfDay(meeting.startedAt)}`}</span> : null}
                      <span className="meeting-hit-text">{hit.text}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      ) : null}
    </section>
  );
}
