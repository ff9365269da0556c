// The card a stopped recording shows above the composer, with its build and review panels.
import { useState } from 'react';
import { Icon } from '../frame/icons';
import { reportError } from '../support/report';
import type { RecordingSkillBundle } from './bundle';
import { captureSummary, reportPayload, sizeText } from './formats';
import { downloadBundle, reviewReply, saveSkillBundle, type DraftReview, type DownloadPort } from './review';
import type { RecordingSession } from './types';
import './recording.css';

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface RecordingCardProps {
  session: RecordingSession;
  // Null outside the desktop shell.
  invoke: Invoke | null;
  onDismiss: () => void;
  download?: DownloadPort;
  now?: () => number;
}

const kQualityBadges: Record<string, [string, string]> = { ready: ['ready', 'good'], needs_review: ['review', 'warn'], retry: ['retry', 'bad'] };
const kListMax = 4;

function failure(error: unknown, fallback: string): string {
  return error instanceof Error && error.message !== '' ? error.message : typeof error === 'string' && error !== '' ? error : fallback;
}

function report(kind: string, error: unknown) {
  const payload = reportPayload(error);
  reportError(kind, payload.message, { cause: error, agentContext: payload.stack === undefined ? {} : { stack: payload.stack } });
}

export default function RecordingCard({ session, invoke, onDismiss, download, now }: RecordingCardProps) {
  const [action, setAction] = useState<'reveal' | 'delete' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [badge, tone] = kQualityBadges[session.qualityStatus ?? ''] ?? ['captured', 'warn'];
  const local = session.outputDir !== null && session.outputDir !== undefined;
  const markers = session.markerCount ?? 0;
  const summary = captureSummary(session.captureStats);
  const size = sizeText(session.sizeBytes);

  const reveal = async () => {
    if (action !== null) return;
    setAction('reveal');
    setError(null);
    try {
      await invoke?.('recording_reveal_local', { id: session.id });
    } catch (caught) {
      setError(failure(caught, 'Could not reveal recording.'));
      report('RecordingRevealFailure', caught);
    } finally {
      setAction(null);
    }
  };
  const remove = async () => {
    if (action !== null) return;
    setAction('delete');
    setError(null);
    try {
      await invoke?.('recording_delete_local', { id: session.id });
      onDismiss();
    } catch (caught) {
      setError(failure(caught, 'Could not delete recording.'));
      report('RecordingDeleteFailure', caught);
      setAction(null);
    }
  };

  return (
    <div className="recording-card" data-testid="recording-card">
      <div className="recording-card-head">
        <span className="recording-dot" aria-hidden="true" />
        <span>Rec</span>
        <span className="recording-card-label">{session.targetLabel || 'Workflow recording'}</span>
        <span className={`recording-quality ${tone}`}>{badge}</span>
        <span className="recording-card-actions">
          <button type="button" onClick={() => setOpen(!open)}>
            {open ? 'Hide draft' : 'Build skill'}
          </button>
          {local ? (
            <>
              <button type="button" aria-label="Reveal recording in Finder" title="Reveal in Finder" disabled={action !== null} onClick={() => void reveal()}>
                <Icon name="reveal" />
              </button>
              <button type="button" aria-label="Delete recording" title="Delete recording from disk" disabled={action !== null} onClick={() => void remove()}>
                <Icon name="trash" />
              </button>
            </>
          ) : null}
          <button type="button" aria-label="Dismiss" title="Keep the recording but hide this card" disabled={action !== null} onClick={onDismiss}>
            <Icon name="close" />
          </button>
        </span>
      </div>
      <div className="recording-card-facts">
        {size !== '' ? <span>{size} · </span> : null}
        <span>{markers === 1 ? '1 marker' : `${markers} markers`}</span>
        {summary !== '' ? <span> - {summary}</span> : null}
        <span> · {local ? 'local only' : 'no local folder'}</span>
      </div>
      <p className="recording-card-note">
        The skill-draft prompt was added to your message. Send it, then paste the reply into <strong>Build skill</strong>.
        {local ? ' The video stays on this device.' : ' This capture does not expose reveal or delete actions.'}
      </p>
      {error !== null ? <p className="recorder-error-text">{error}</p> : null}
      {open ? <BuildSkillPanel session={session} invoke={invoke} {...(download ? { download } : {})} {...(now ? { now } : {})} /> : null}
    </div>
  );
}

export function BuildSkillPanel({ session, invoke, download, now }: Omit<RecordingCardProps, 'onDismiss'>) {
  const [text, setText] = useState('');
  const [review, setReview] = useState<DraftReview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);

  const parse = () => {
    setError(null);
    setSaved(null);
    const answer = reviewReply(text, session, [], now?.() ?? Date.now());
    if ('error' in answer) {
      setReview(null);
      setError(answer.error || 'Could not parse a skill draft from that response.');
    } else setReview(answer);
  };
  const save = async () => {
    if (saving || review === null) return;
    setSaving(true);
    setError(null);
    try {
      setSaved((await saveSkillBundle(review.draft, invoke)).path);
    } catch (caught) {
      setError(failure(caught, 'Could not save the skill.'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="build-skill-panel">
      <label>
        Paste the assistant's reply
        <textarea
          value={text}
          placeholder={'{\n  "title": "...",\n  "steps": "...",\n  "verification": "..."\n}'}
          onChange={(event) => setText(event.target.value)}
        />
      </label>
      <button type="button" disabled={text.trim() === ''} onClick={parse}>
        Review draft
      </button>
      {review !== null ? <span className="build-skill-hint">Review below, then save or download the bundle.</span> : null}
      {error !== null ? <p className="recorder-error-text">{error}</p> : null}
      {review !== null ? (
        <DraftReviewPanel
          review={review}
          onDownload={() => {
            try {
              downloadBundle(review, download);
            } catch (caught) {
              setError(failure(caught, 'Could not download the bundle.'));
            }
          }}
          extra={
            <button
              type="button"
              disabled={saving || !review.readiness.canPublish}
              title={review.readiness.canPublish ? 'Save as a local skill' : 'Resolve blocking findings before saving'}
              onClick={() => void save()}
            >
              {saving ? 'saving...' : 'save skill'}
            </button>
          }
        />
      ) : null}
      {saved !== null ? <p className="build-skill-saved">Saved to {saved}</p> : null}
    </div>
  );
}

const kQualityChips: Record<string, [string, string]> = {
  ready: ['quality ready', 'good'],
  needs_review: ['review quality', 'warn'],
  retry: ['retry recording', 'bad'],
};

function More({ hidden }: { hidden: number }) {
  return hidden > 0 ? <span className="review-more">+{hidden}</span> : null;
}

export function DraftReviewPanel({ review, onDownload, extra }: { review: DraftReview; onDownload: () => void; extra?: React.ReactNode }) {
  const { draft, readiness } = review;
  const bundle: RecordingSkillBundle & { fileCount: number } = review.bundle;
  const capture = draft.capture;
  const [quality, qualityTone] = kQualityChips[capture.qualityStatus ?? ''] ?? ['quality unchecked', 'warn'];
  const stats = capture.captureStats;
  const reasons = [...readiness.blockingReasons.map((text) => ['bad', text] as const), ...readiness.warningReasons.map((text) => ['warn', text] as const)].slice(0, kListMax);
  const gateEntries = draft.redactions.length + draft.verification.length + draft.recovery.length;
  const gateShown = Math.min(draft.redactions.length, kListMax) + Math.min(draft.verification.length, kListMax) + Math.min(draft.recovery.length, kListMax);
  return (
    <details className="draft-review" open>
      <summary>Draft skill · {draft.title}</summary>
      <div className="draft-review-chips">
        <span className={`chip ${readiness.canPublish ? 'good' : 'warn'}`}>{readiness.canPublish ? 'publishable' : 'needs work'}</span>
        <span className="chip">{bundle.slug}</span>
        <span className="chip">{bundle.fileCount} files</span>
        <span className="chip">{capture.targetLabel}</span>
        <span className={`chip ${qualityTone}`}>{quality}</span>
        <span className="chip">
          {capture.traceEvents} events{capture.traceTruncated ? ' capped' : ''}
        </span>
        <span className="chip">{capture.transcriptSegments} transcript</span>
        <span className="chip">{capture.keyframes} frames</span>
        {stats !== null ? (
          <span className="chip">
            {typeof stats.framesEncoded === 'number' ? stats.framesEncoded : '?'} encoded
            {typeof stats.effectiveFps === 'number' ? ` - ${stats.effectiveFps.toFixed(1)} fps` : ''}
          </span>
        ) : null}
      </div>
      <div className="draft-review-body">
        <div>
          {draft.steps.length > 0 ? (
            <section>
              <h4>
                Steps <More hidden={draft.steps.length - kListMax} />
              </h4>
              <ol>
                {draft.steps.slice(0, kListMax).map((step) => {
                  const target = step.target;
                  const described = target === undefined ? [] : [target.role, target.name === undefined ? undefined : `"${target.name}"`, target.selectors?.[0]].filter(Boolean);
                  return (
                    <li key={step.id}>
                      {step.intent}
                      {step.needsConfirmation ? <span className="chip warn">confirm</span> : null}
                      {described.length > 0 ? <div className="step-target">{described.join(' · ')}</div> : null}
                    </li>
                  );
                })}
              </ol>
            </section>
          ) : null}
          {draft.inputs.length + draft.assumptions.length > 0 ? (
            <section>
              <h4>
                Inputs &amp; assumptions <More hidden={Math.max(0, draft.inputs.length - kListMax) + Math.max(0, draft.assumptions.length - kListMax)} />
              </h4>
              <ul>
                {draft.inputs.slice(0, kListMax).map((input) => (
                  <li key={input.name}>
                    {input.name} · {input.type}
                    {input.required ? '' : ' · optional'} · {input.label}
                  </li>
                ))}
                {draft.assumptions.slice(0, kListMax).map((text) => (
                  <li key={text}>{text}</li>
                ))}
              </ul>
            </section>
          ) : null}
        </div>
        <aside>
          <h4>
            Gate <More hidden={gateEntries - gateShown} />
          </h4>
          <ul>
            {draft.redactions.slice(0, kListMax).map((finding) => (
              <li key={finding.id} className={finding.severity === 'block' ? 'bad' : 'warn'}>
                {finding.label} · {finding.artifact}
                {finding.resolved ? ' · resolved' : ''}
              </li>
            ))}
            {draft.verification.slice(0, kListMax).map((check, index) => (
              <li key={`check-${index}`} className="good">
                {check.label} · {check.kind}
                {check.value !== undefined ? ` · ${check.value}` : ''}
              </li>
            ))}
            {reasons.map(([reasonTone, text]) => (
              <li key={text} className={reasonTone}>
                {text}
              </li>
            ))}
            {draft.recovery.slice(0, kListMax).map((entry, index) => (
              <li key={`recovery-${index}`} className="good">
                {entry.when} · {entry.do}
              </li>
            ))}
          </ul>
        </aside>
      </div>
      <p className="draft-review-note">Public publishing is permanent. Raw trace, transcripts, frames, and local provenance stay out of the public bundle.</p>
      <button
        type="button"
        disabled={!readiness.canPublish}
        title={readiness.canPublish ? 'Download generated skill bundle' : 'Resolve blocking draft findings before downloading'}
        onClick={onDownload}
      >
        <Icon name="download" /> Download bundle
      </button>
      {extra}
    </details>
  );
}
