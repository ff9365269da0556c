// One meeting: title and meta, failure and status banners, templates and regeneration, routing to a
// meeting skill, the notes with their publishing line, action items, and the transcript with its
// speaker editor.
import { useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { renderMarkdown } from '../conversations/views/markdown';
import { kNotesWebBase } from '../conversations/views/saveToNotes';
import { Icon } from '../frame/icons';
import type { MeetingsArea } from './area';
import { useMeetingState, useSignedIn } from './hooks';
import {
  bestRowFor,
  dayLabel,
  formatDuration,
  isLive,
  isNotDeletable,
  isProcessing,
  isReadyToReview,
  isRunningNow,
  kStatusLabels,
  meetingDisplayTitle,
  parseAttendees,
  parseStructuredNotes,
  processingBannerText,
  readyBannerText,
  shownFailureReason,
  speakerChannelLabel,
  speakerDisplayLabel,
  timeOfDay,
  type DecoratedSegment,
  type Meeting,
  type MeetingTemplate,
} from './model';

interface EditorState {
  segmentId: string;
  displayName: string;
  attendeeEmail: string | null;
  scope: 'meeting' | 'segment';
}

export function MeetingDetailView({ area, meeting, now, onDelete }: { area: MeetingsArea; meeting: Meeting; now: number; onDelete: (meeting: Meeting) => void }) {
  const store = area.meetings;
  const desktop = store.desktop();
  const segments = useMeetingState(area, (s) => s.liveSegments);
  const scrollTarget = useMeetingState(area, (s) => s.searchScrollTarget);
  const signedIn = useSignedIn(area);
  const [builtIn, setBuiltIn] = useState<MeetingTemplate[]>([]);
  const [regenerating, setRegenerating] = useState(false);
  const [publishing, setPublishing] = useState(false);
  const [routing, setRouting] = useState(false);
  const [highlighted, setHighlighted] = useState<number | null>(null);
  const [editingTitle, setEditingTitle] = useState<string | null>(null);
  const [candidates, setCandidates] = useState<{ slug: string; name: string }[]>([]);
  const [chosenSlug, setChosenSlug] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const rows = useRef(new Map<number, HTMLElement>());
  const [templateChoice, setTemplateChoice] = useState(meeting.templateId ?? String(store.settings.get('meetingTemplateId')));

  useEffect(() => {
    let live = true;
    void store.listTemplates().then((list) => {
      if (live) setBuiltIn(list);
    });
    return () => {
      live = false;
    };
  }, [store]);
  const templates = [...builtIn, ...store.customTemplates()];

  useEffect(() => {
    setTemplateChoice(meeting.templateId ?? String(store.settings.get('meetingTemplateId')));
  }, [meeting.templateId, store]);

  useEffect(() => {
    if (!['notes_ready', 'done', 'failed'].includes(meeting.status)) {
      setCandidates([]);
      setChosenSlug(null);
      return;
    }
    let live = true;
    void store.getMeetingSkillCandidates(meeting).then((list) => {
      if (!live) return;
      setCandidates(list);
      setChosenSlug((chosen) => (chosen !== null && list.some((c) => c.slug === chosen) ? chosen : (list[0]?.slug ?? null)));
    });
    return () => {
      live = false;
    };
    // Read again when the status changes, not on every new record of the same status.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [meeting.id, meeting.status, store]);

  const scrollTo = (seq: number) => {
    setHighlighted(seq);
    rows.current.get(seq)?.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
  };

  useEffect(() => {
    if (scrollTarget === null || scrollTarget.meetingId !== meeting.id) return;
    if (!segments.some((s) => s.meetingId === meeting.id && s.seq === scrollTarget.seq)) return;
    scrollTo(scrollTarget.seq);
    store.clearSegmentScroll();
  }, [scrollTarget, segments, meeting.id, store]);

  const processing = isProcessing(meeting.status);
  const live = isLive(meeting.status);
  const notes = meeting.notesMarkdown !== null && meeting.notesMarkdown.trim() !== '' ? meeting.notesMarkdown : null;
  const html = useMemo(() => (notes === null ? '' : renderMarkdown(notes)), [notes]);
  const actionItems = parseStructuredNotes(meeting.notesStructJson)?.actionItems ?? [];
  const attendees = useMemo(() => parseAttendees(meeting.attendeesJson), [meeting.attendeesJson]);
  const noteLink = meeting.tavroNotesId !== null && meeting.tavroNotesId !== '' ? `${kNotesWebBase}/notes/${meeting.tavroNotesId}` : null;

  const commitTitle = () => {
    if (editingTitle === null) return;
    const typed = editingTitle;
    setEditingTitle(null);
    void store.renameMeeting(meeting, typed);
  };

  const openLinkIn = (event: MouseEvent<HTMLElement>) => {
    const link = (event.target as HTMLElement).closest?.('a[href]');
    if (link === null || link === undefined) return;
    event.preventDefault();
    area.openLink(link.getAttribute('data-external-url') ?? link.getAttribute('href') ?? '');
  };

  const notDeletable = isNotDeletable(meeting.status);
  return (
    <article className="meeting-detail" aria-label={meetingDisplayTitle(meeting)}>
      <div className="meeting-detail-title">
        {editingTitle === null ? (
          <>
            <h4>{meetingDisplayTitle(meeting)}</h4>
            <button type="button" className="icon-button" aria-label="Rename meeting" title="Rename meeting" onClick={() => setEditingTitle(meeting.title)}>
              <Icon name="pencil" />
            </button>
          </>
        ) : (
          <input
            aria-label="Meeting title"
            placeholder={meetingDisplayTitle(meeting)}
            autoFocus
            value={editingTitle}
            onChange={(event) => setEditingTitle(event.target.value)}
            onBlur={commitTitle}
            onKeyDown={(event) => {
              if (event.key === 'Enter') commitTitle();
              if (event.key === 'Escape') setEditingTitle(null);
            }}
          />
        )}
        <button
          type="button"
          className="icon-button meeting-delete"
          aria-label="Delete meeting"
          title={notDeletable ? 'Stop capture before deleting' : 'Delete meeting'}
          disabled={notDeletable}
          onClick={() => onDelete(meeting)}
        >
          <Icon name="trash" />
        </button>
      </div>
      <p className="meeting-meta">
        <span>{kStatusLabels[meeting.status]}</span>
        <span>{formatDuration(meeting, isRunningNow(meeting) ? now : Date.now())}</span>
        <span>{`${dayLabel(meeting.startedAt)} · ${timeOfDay(meeting.startedAt)}`}</span>
        <span>{meeting.sourceApp ?? 'Desktop'}</span>
      </p>

      {meeting.failureReason !== null && meeting.failureReason !== '' ? (
        <p className={`meeting-failure ${meeting.status === 'failed' ? 'is-failed' : 'is-warning'}`}>{shownFailureReason(meeting.failureReason)}</p>
      ) : null}
      {processing ? (
        <p className="meeting-banner is-processing">
          <span className="meeting-dot is-pulsing" />
          {`${processingBannerText(meeting.status)}.`}
        </p>
      ) : isReadyToReview(meeting.status) ? (
        <p className="meeting-banner is-ready">{`${readyBannerText(meeting.status)}.`}</p>
      ) : null}

      <div className="meeting-row-controls">
        <label>
          <span>Templates</span>
          <select
            value={templateChoice}
            onChange={(event) => {
              setTemplateChoice(event.target.value);
              void store.setMeetingTemplate(meeting, event.target.value);
            }}
          >
            {templates.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <button
          type="button"
          className="btn btn-secondary"
          title="Regenerate notes with the selected template"
          disabled={regenerating || processing || live || !desktop}
          onClick={() => {
            setRegenerating(true);
            void store.regenerateNotes(meeting, templateChoice).finally(() => setRegenerating(false));
          }}
        >
          {regenerating ? 'Regenerating…' : 'Regenerate'}
        </button>
      </div>

      {notes !== null ? (
        <div className="meeting-row-controls">
          <span>Route to skill</span>
          {candidates.length > 0 ? (
            <>
              <select aria-label="Meeting skill" value={chosenSlug ?? ''} onChange={(event) => setChosenSlug(event.target.value)}>
                {candidates.map((c) => (
                  <option key={c.slug} value={c.slug}>
                    {c.name}
                  </option>
                ))}
              </select>
              <button
                type="button"
                className="btn btn-secondary"
                title="Process this transcript through the selected skill"
                disabled={routing || !desktop || chosenSlug === null || meeting.status === 'agent_running'}
                onClick={() => {
                  if (chosenSlug === null) return;
                  setRouting(true);
                  void store
                    .routeMeetingToSkill(meeting, chosenSlug)
                    .catch(() => undefined)
                    .finally(() => setRouting(false));
                }}
              >
                {routing ? 'Routing…' : 'Route transcript'}
              </button>
            </>
          ) : (
            <span className="meeting-muted">No matching meeting skill installed.</span>
          )}
          {meeting.routedSkillSlug !== null && meeting.routedSkillSlug !== '' ? <span className="meeting-muted">{`Routed to ${meeting.routedSkillSlug}`}</span> : null}
        </div>
      ) : null}

      <section className="meeting-section">
        <h5>Notes</h5>
        {notes !== null ? (
          <div className="meeting-publish-line">
            {noteLink !== null ? (
              <span>
                {'Chat with meeting notes: '}
                <a
                  href={noteLink}
                  onClick={(event) => {
                    event.preventDefault();
                    area.openLink(noteLink);
                  }}
                >
                  {noteLink}
                </a>
              </span>
            ) : signedIn ? (
              <button
                type="button"
                className="btn btn-secondary"
                title={`Publish these notes to ${kNotesWebBase}`}
                disabled={publishing || !desktop}
                onClick={() => {
                  setPublishing(true);
                  void store.republishToTavroNotes(meeting).finally(() => setPublishing(false));
                }}
              >
                {publishing ? 'Publishing…' : 'Publish to Tavro Notes'}
              </button>
            ) : (
              <button type="button" className="meeting-link-button" onClick={() => area.openSignIn()}>
                Login to TavroDB to chat with your meeting notes
              </button>
            )}
          </div>
        ) : null}
        {notes !== null ? (
          // The renderer escapes raw HTML and refuses unsafe links; links open in the browser.
          <div className="meeting-notes" onClick={openLinkIn} dangerouslySetInnerHTML={{ __html: html }} />
        ) : (
          <p className="meeting-notes-placeholder">
            {processing
              ? 'Generating notes from the saved transcript.'
              : meeting.status === 'transcript_ready'
                ? 'Transcript is ready below. Regenerate notes when you want a notes summary.'
                : 'Notes will appear here after capture.'}
          </p>
        )}
      </section>

      {actionItems.length > 0 ? (
        <section className="meeting-section">
          <h5>Action items</h5>
          <ul className="meeting-action-items">
            {actionItems.map((item, index) => (
              <li key={index}>
                <button
                  type="button"
                  title="Jump to the related transcript moment"
                  onClick={() => {
                    const seq = bestRowFor(item, segments);
                    if (seq !== null) scrollTo(seq);
                  }}
                >
                  <Icon name="search" size={12} />
                  <span>{item}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}

      <section className="meeting-section">
        <h5>Transcript</h5>
        {segments.length === 0 ? (
          <p className="meeting-muted">{processing ? 'Transcript chunks will appear here as they finish.' : 'No transcript yet.'}</p>
        ) : (
          <ol className="meeting-transcript">
            {segments.map((segment) => (
              <li
                key={segment.id}
                ref={(element) => {
                  if (element === null) rows.current.delete(segment.seq);
                  else rows.current.set(segment.seq, element);
                }}
                className={`meeting-segment${highlighted === segment.seq ? ' is-highlighted' : ''}`}
                data-seq={segment.seq}
              >
                <button
                  type="button"
                  className={`meeting-speaker is-${segment.speaker}`}
                  title={`Assign speaker: ${speakerChannelLabel(segment)}`}
                  aria-label={`Assign speaker for ${speakerChannelLabel(segment)}`}
                  onClick={() =>
                    setEditor({
                      segmentId: segment.id,
                      displayName: segment.speakerDisplayName ?? '',
                      attendeeEmail: null,
                      scope: segment.speakerAssignmentScope ?? 'meeting',
                    })
                  }
                >
                  {speakerDisplayLabel(segment)}
                  <Icon name="pencil" size={12} />
                </button>
                {segment.status === 'gap' ? (
                  <span className="meeting-gap">{segment.text !== '' ? segment.text : 'Transcript gap'}</span>
                ) : (
                  <span className="meeting-segment-text">{segment.text}</span>
                )}
                {editor !== null && editor.segmentId === segment.id ? (
                  <SpeakerEditor
                    segment={segment}
                    state={editor}
                    attendees={attendees}
                    onChange={setEditor}
                    onClose={() => setEditor(null)}
                    onSave={() => {
                      if (editor.displayName.trim() === '') return;
                      void store.assignSpeakerName({ meeting, segment, displayName: editor.displayName, attendeeEmail: editor.attendeeEmail, scope: editor.scope });
                      setEditor(null);
                    }}
                    onClear={() => {
                      void store.clearSpeakerAssignment(meeting, segment.speakerAssignmentId);
                      setEditor(null);
                    }}
                  />
                ) : null}
              </li>
            ))}
          </ol>
        )}
      </section>
    </article>
  );
}

export function SpeakerEditor(props: {
  segment: DecoratedSegment;
  state: EditorState;
  attendees: { label: string; name: string; email: string | null }[];
  onChange: (state: EditorState) => void;
  onSave: () => void;
  onClose: () => void;
  onClear: () => void;
}) {
  const { segment, state, attendees } = props;
  const listId = `speaker-attendees-${segment.id}`;
  const type = (text: string) => {
    const attendee = attendees.find((a) => a.label === text || a.name === text);
    props.onChange({ ...state, displayName: attendee?.name ?? text, attendeeEmail: attendee?.email ?? null });
  };
  return (
    <div className="speaker-editor">
      <input
        aria-label="Speaker name"
        placeholder="Speaker name"
        autoFocus
        list={listId}
        value={state.displayName}
        onChange={(event) => type(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') props.onSave();
          if (event.key === 'Escape') props.onClose();
        }}
      />
      <datalist id={listId}>
        {attendees.map((a) => (
          <option key={a.label} value={a.label} />
        ))}
      </datalist>
      <div role="group" aria-label="Speaker assignment scope" className="speaker-scope">
        <button type="button" aria-pressed={state.scope === 'segment'} onClick={() => props.onChange({ ...state, scope: 'segment' })}>
          One
        </button>
        <button type="button" aria-pressed={state.scope === 'meeting'} onClick={() => props.onChange({ ...state, scope: 'meeting' })}>
          All
        </button>
      </div>
      <span className="meeting-muted">{speakerChannelLabel(segment)}</span>
      {segment.speakerAssignmentId !== null ? (
        <button type="button" className="btn btn-quiet" onClick={props.onClear}>
          Clear
        </button>
      ) : null}
      <button type="button" className="btn btn-secondary" onClick={props.onClose}>
        Cancel
      </button>
      <button type="button" className="btn btn-primary" disabled={state.displayName.trim() === ''} onClick={props.onSave}>
        Save
      </button>
    </div>
  );
}
