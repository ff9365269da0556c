// The cards of requests an agent waits on: a proposed edit, a tool permission, questions, an MCP
// server's form or link, a plan review; and the automatic review's outcome inside a tool-call card.
import { useState } from 'react';
import { renderMarkdown } from '../conversations/views/markdown';
import { languageForPath, proposalCounts, sideBySideRows } from './diffProposal';
import {
  elicitationContent,
  guardianLabel,
  guardianShown,
  permissionAction,
  permissionRisk,
  questionAnswer,
  type ElicitationField,
  type GuardianReview,
  type QuestionDraft,
} from './requestRules';
import type { RuntimeRequestRecord } from './types';
import { Icon } from '../frame/icons';

export interface RequestAnswers {
  respondToPermission: (requestId: string, optionId: string) => Promise<void>;
  dismissPermission: (requestId: string) => Promise<void>;
  respondToQuestion: (requestId: string, answers: unknown, response?: unknown) => Promise<void>;
  respondToElicitation: (requestId: string, response: unknown) => Promise<void>;
  respondToPlanReview: (requestId: string, response: unknown) => Promise<void>;
  respondToDiffProposal?: (proposalId: string, accepted: boolean) => Promise<void>;
}

const str = (value: unknown) => (typeof value === 'string' ? value : '');
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
type Rec = RuntimeRequestRecord & Record<string, unknown>;

// One busy flag and one error per card; a busy card ignores further submits.
function useAttempt() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (action: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}

const kRiskIcons = { high: 'warning', medium: 'info', low: 'check' } as const;

export function PermissionCard({ request, answers }: { request: Rec; answers: RequestAnswers }) {
  const risk = permissionRisk(request.toolCall);
  const options = (Array.isArray(request.options) ? request.options : []) as Array<{ optionId: string; label?: string; description?: string; rule?: string }>;
  const rule = options.find((o) => o.optionId === 'allow_always' && str(o.rule).trim() !== '')?.rule;
  const requestId = String(request.requestId);
  return (
    <div className="agent-permission-card" data-testid="agent-permission-card" data-risk={risk}>
      <header>
        <Icon name={kRiskIcons[risk]} /> Permission Required <span className={`risk risk-${risk}`}>{risk}</span>
      </header>
      <p className="agent-permission-action">{permissionAction(request.toolCall)}</p>
      {str(request.subagentLabel) ? <p data-testid="agent-permission-subagent">Requested by {str(request.subagentLabel)}</p> : null}
      {str(request.reason) ? <p data-testid="agent-permission-reason">Why this paused: {str(request.reason)}</p> : null}
      {rule ? (
        <div data-testid="agent-permission-rule">
          Rule that will be saved <code>{rule}</code> Choosing Always allow saves this provider-authored rule.
        </div>
      ) : null}
      <div className="buttons">
        {options.length > 0 ? (
          options.map((o) => (
            <button key={o.optionId} type="button" title={o.description} onClick={() => void answers.respondToPermission(requestId, o.optionId)}>
              {o.label || o.optionId}
            </button>
          ))
        ) : (
          <button type="button" onClick={() => void answers.respondToPermission(requestId, 'allow_once')}>
            Approve
          </button>
        )}
        <button type="button" onClick={() => void answers.dismissPermission(requestId)}>
          Deny
        </button>
      </div>
    </div>
  );
}

interface Question {
  id: string;
  header?: string;
  question?: string;
  multiSelect?: boolean;
  options?: Array<{ label: string; description?: string; preview?: string }>;
  isOther?: boolean;
  isSecret?: boolean;
}

// Who a question card names, by the runtime's source of the request.
const kQuestionAsker: Readonly<Record<string, string>> = { claude: 'Claude', codex: 'Codex', grok: 'Grok' };

export function QuestionCard({ request, answers }: { request: Rec; answers: RequestAnswers }) {
  const who = kQuestionAsker[String(request.source)] ?? 'The agent';
  const questions = (Array.isArray(request.questions) ? request.questions : []) as Question[];
  const [drafts, setDrafts] = useState<Record<string, QuestionDraft>>({});
  const [replying, setReplying] = useState(false);
  const [reply, setReply] = useState('');
  const attempt = useAttempt();
  const draftOf = (id: string): QuestionDraft => drafts[id] ?? { chosen: [], otherChosen: false, otherText: '' };
  const change = (id: string, next: Partial<QuestionDraft>) => setDrafts((all) => ({ ...all, [id]: { ...draftOf(id), ...next } }));
  const collected = Object.fromEntries(questions.map((q) => [q.id, questionAnswer(q, draftOf(q.id))]));
  const complete = questions.every((q) => collected[q.id]!.length > 0);
  const requestId = String(request.requestId);
  const autoMs = typeof request.autoResolutionMs === 'number' && request.autoResolutionMs >= 0 ? request.autoResolutionMs : null;
  return (
    <div className="agent-question-card" data-testid="agent-question-card" aria-label={`${who} question`}>
      <header>? {who} needs your input</header>
      <p>Choose an option or write the answer that fits best.</p>
      {request.isBlocking === false ? <small>Optional</small> : null}
      {replying ? (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            void attempt.run(() => answers.respondToQuestion(requestId, {}, reply.trim()));
          }}
        >
          <label>
            Reply in your own words
            <textarea value={reply} placeholder="Tell Claude what you want it to do…" onChange={(e) => setReply(e.target.value)} />
          </label>
          <button type="submit" disabled={reply.trim() === '' || attempt.busy}>
            {attempt.busy ? 'Sending…' : 'Send reply'}
          </button>
          <button type="button" onClick={() => setReplying(false)}>
            Back to choices
          </button>
        </form>
      ) : (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            if (complete) void attempt.run(() => answers.respondToQuestion(requestId, collected));
          }}
        >
          {questions.map((q) => {
            const draft = draftOf(q.id);
            const options = q.options ?? [];
            const withOther = q.isOther === true || options.length === 0;
            return (
              <fieldset key={q.id}>
                {q.header ? <legend style={{ fontVariant: 'small-caps' }}>{q.header}</legend> : null}
                <p>{q.question}</p>
                {q.multiSelect ? <small>Select all that apply</small> : null}
                {options.map((o) => (
                  <label key={o.label}>
                    <input
                      type={q.multiSelect ? 'checkbox' : 'radio'}
                      name={`q-${requestId}-${q.id}`}
                      checked={draft.chosen.includes(o.label)}
                      onChange={() =>
                        q.multiSelect
                          ? change(q.id, { chosen: draft.chosen.includes(o.label) ? draft.chosen.filter((l) => l !== o.label) : [...draft.chosen, o.label] })
                          : change(q.id, { chosen: [o.label], otherChosen: false })
                      }
                    />
                    {o.label}
                    {o.description ? <small> {o.description}</small> : null}
                    {o.preview ? <pre>{o.preview}</pre> : null}
                  </label>
                ))}
                {withOther ? (
                  <label>
                    {options.length > 0 ? (
                      <input
                        type={q.multiSelect ? 'checkbox' : 'radio'}
                        name={`q-${requestId}-${q.id}`}
                        aria-label="Other"
                        checked={draft.otherChosen}
                        onChange={() => change(q.id, q.multiSelect ? { otherChosen: !draft.otherChosen } : { otherChosen: true, chosen: [] })}
                      />
                    ) : null}
                    {options.length > 0 ? 'Other' : 'Your answer'}
                    {q.isSecret ? <small> · hidden</small> : null}
                    <input
                      type={q.isSecret ? 'password' : 'text'}
                      autoComplete={q.isSecret ? 'off' : undefined}
                      placeholder={q.isSecret ? 'Enter a private answer' : 'Type another answer'}
                      value={draft.otherText}
                      onFocus={() => {
                        if (options.length > 0 && !draft.otherChosen) change(q.id, q.multiSelect ? { otherChosen: true } : { otherChosen: true, chosen: [] });
                      }}
                      onChange={(e) => change(q.id, q.multiSelect ? { otherText: e.target.value, otherChosen: true } : { otherText: e.target.value, otherChosen: true, chosen: [] })}
                    />
                  </label>
                ) : null}
              </fieldset>
            );
          })}
          {autoMs !== null ? <p>{`This prompt may continue automatically after about ${Math.ceil(autoMs / 1000)} seconds.`}</p> : null}
          <button type="submit" disabled={!complete || attempt.busy}>
            {attempt.busy ? 'Submitting…' : 'Submit answer'}
          </button>
          {request.source === 'claude' ? (
            <button type="button" onClick={() => setReplying(true)}>
              Reply in chat instead
            </button>
          ) : null}
        </form>
      )}
      {attempt.error ? <p className="error">{attempt.error}</p> : null}
    </div>
  );
}

function hostOf(url: string): string {
  try {
    return new URL(url).host || 'external site';
  } catch {
    return 'external site';
  }
}

function FieldInput({ field, value, onChange }: { field: ElicitationField; value: unknown; onChange: (value: unknown) => void }) {
  const id = `field-${field.key}`;
  switch (field.type) {
    case 'string': {
      const type = field.format === 'email' ? 'email' : field.format === 'uri' ? 'url' : field.format === 'date' ? 'date' : 'text';
      return <input id={id} type={type} minLength={field.minLength} maxLength={field.maxLength} value={str(value)} onChange={(e) => onChange(e.target.value)} />;
    }
    case 'number':
    case 'integer':
      return (
        <input
          id={id}
          type="number"
          step={field.type === 'integer' ? 1 : 'any'}
          min={field.minimum}
          max={field.maximum}
          value={typeof value === 'number' ? String(value) : ''}
          onChange={(e) => onChange(e.target.value === '' ? null : Number(e.target.value))}
        />
      );
    case 'boolean':
      return (
        <select id={id} value={value === true ? 'yes' : value === false ? 'no' : ''} onChange={(e) => onChange(e.target.value === '' ? null : e.target.value === 'yes')}>
          <option value="">Choose…</option>
          <option value="yes">Yes</option>
          <option value="no">No</option>
        </select>
      );
    case 'single-select':
      return (
        <select id={id} value={str(value)} onChange={(e) => onChange(e.target.value)}>
          <option value="">Choose…</option>
          {(field.options ?? []).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label ?? o.value}
            </option>
          ))}
        </select>
      );
    case 'multi-select': {
      const list = Array.isArray(value) ? (value as string[]) : [];
      return (
        <div id={id}>
          {(field.options ?? []).map((o) => (
            <label key={o.value}>
              <input type="checkbox" checked={list.includes(o.value)} onChange={() => onChange(list.includes(o.value) ? list.filter((v) => v !== o.value) : [...list, o.value])} />
              {o.label ?? o.value}
            </label>
          ))}
        </div>
      );
    }
  }
}

export function ElicitationCard({ request, answers, openUrl }: { request: Rec; answers: RequestAnswers; openUrl: (url: string) => void }) {
  const server = str(request.serverName);
  const fields = (Array.isArray(request.fields) ? request.fields : []) as ElicitationField[];
  const [values, setValues] = useState<Record<string, unknown>>(() => Object.fromEntries(fields.map((f) => [f.key, f.defaultValue ?? null])));
  const [tried, setTried] = useState(false);
  const [opened, setOpened] = useState(false);
  const attempt = useAttempt();
  const requestId = String(request.requestId);
  const { errors, content } = elicitationContent(fields, values);
  const decline = () => void attempt.run(() => answers.respondToElicitation(requestId, { action: 'decline' }));
  return (
    <div className="agent-elicitation-card" data-testid="agent-elicitation-card" aria-label={`${server} MCP request`}>
      <header>i {server} needs your input</header>
      <p>{str(request.message)}</p>
      {request.mode !== 'form' ? (
        <div>
          <p>Continue on {hostOf(str(request.url))}</p>
          <p>Tavro will open this request in your browser. Return here only after you finish the external flow.</p>
          <button
            type="button"
            onClick={() => {
              openUrl(str(request.url));
              setOpened(true);
            }}
          >
            {opened ? 'Open again' : 'Open link'}
          </button>
          <button type="button" disabled={!opened || attempt.busy} onClick={() => void attempt.run(() => answers.respondToElicitation(requestId, { action: 'accept', content: null }))}>
            {attempt.busy ? 'Confirming…' : "I've completed this"}
          </button>
          <button type="button" onClick={decline}>
            Decline
          </button>
        </div>
      ) : (
        <form
          noValidate
          onSubmit={(event) => {
            event.preventDefault();
            setTried(true);
            if (content !== null) void attempt.run(() => answers.respondToElicitation(requestId, { action: 'accept', content }));
          }}
        >
          {fields.map((field) => (
            <fieldset key={field.key}>
              <label htmlFor={`field-${field.key}`}>
                {field.label || field.key}
                {field.required ? null : <small> · optional</small>}
              </label>
              {str((field as { description?: unknown }).description) ? <small>{str((field as { description?: unknown }).description)}</small> : null}
              <FieldInput field={field} value={values[field.key]} onChange={(value) => setValues((all) => ({ ...all, [field.key]: value }))} />
              {tried && errors[field.key] ? <p className="field-error">{errors[field.key]}</p> : null}
            </fieldset>
          ))}
          <button type="submit" disabled={attempt.busy}>
            {attempt.busy ? 'Submitting…' : 'Submit'}
          </button>
          <button type="button" onClick={decline}>
            Decline
          </button>
        </form>
      )}
      {attempt.error ? <p className="error">{attempt.error}</p> : null}
    </div>
  );
}

export function PlanReviewCard({ request, answers }: { request: Rec; answers: RequestAnswers }) {
  const modes = (Array.isArray(request.availableModes) ? request.availableModes : []) as Array<{ modeId: string; name?: string }>;
  const [modeId, setModeId] = useState(str(request.defaultModeId) || modes[0]?.modeId || '');
  const [revising, setRevising] = useState(false);
  const [feedback, setFeedback] = useState('');
  const attempt = useAttempt();
  const requestId = String(request.requestId);
  return (
    <div className="plan-review-card" data-testid="plan-review-card" aria-label="Claude plan review">
      <header>Plan ready for review</header>
      <p>Claude will not make changes until you approve this plan.</p>
      <div className="markdown-body" style={{ maxHeight: '42vh', overflowY: 'auto' }} dangerouslySetInnerHTML={{ __html: renderMarkdown(str(request.plan)) }} />
      {revising ? (
        <div>
          <label>
            What should Claude change in the plan?
            <textarea value={feedback} placeholder="Add missing constraints, change the approach, or narrow the scope…" onChange={(e) => setFeedback(e.target.value)} />
          </label>
          <button type="button" disabled={feedback.trim() === '' || attempt.busy} onClick={() => void attempt.run(() => answers.respondToPlanReview(requestId, { decision: 'revise', feedback: feedback.trim() }))}>
            {attempt.busy ? 'Sending…' : 'Send feedback'}
          </button>
          <button type="button" onClick={() => setRevising(false)}>
            Back
          </button>
        </div>
      ) : (
        <div>
          <label>
            Continue in
            <select value={modeId} onChange={(e) => setModeId(e.target.value)}>
              {modes.map((m) => (
                <option key={m.modeId} value={m.modeId}>
                  {m.name ?? m.modeId}
                </option>
              ))}
            </select>
          </label>
          <button type="button" disabled={attempt.busy} onClick={() => void attempt.run(() => answers.respondToPlanReview(requestId, { decision: 'approve', modeId }))}>
            {attempt.busy ? 'Approving…' : 'Approve plan'}
          </button>
          <button type="button" onClick={() => setRevising(true)}>
            Keep planning
          </button>
        </div>
      )}
      {attempt.error ? <p className="error">{attempt.error}</p> : null}
    </div>
  );
}

export interface GuardianOverridePorts {
  approveDenied: (params: { sessionId: string; reviewId: string; overrideEvent: unknown }) => Promise<{ userReview?: unknown } | null | undefined>;
  retryUnreviewedAction: (sessionId: string) => Promise<void> | void;
}

export function GuardianOutcome({ review, sessionId, ports }: { review: GuardianReview | undefined; sessionId: string; ports?: GuardianOverridePorts | undefined }) {
  const [requested, setRequested] = useState(false);
  const attempt = useAttempt();
  if (!review || !guardianShown(review)) return null;
  const overridden = review.overrideRequested === true || requested;
  const mayOverride = review.status === 'denied' && review.canOverride === true && review.overrideEvent !== undefined && !overridden && ports !== undefined;
  const override = () =>
    attempt.run(async () => {
      try {
        const reply = await ports!.approveDenied({ sessionId, reviewId: str(review.reviewId), overrideEvent: review.overrideEvent });
        setRequested(true);
        if (reply?.userReview !== undefined) await ports!.retryUnreviewedAction(sessionId);
      } catch (error) {
        throw new Error(messageOf(error) || 'Could not allow this action.');
      }
    });
  return (
    <div className="guardian-review-outcome" data-testid="guardian-review-outcome">
      <span>{guardianLabel(review)}</span>
      {review.status === 'inProgress' ? <span className="pulse" /> : null}
      {review.riskLevel ? <span className="chip">{`${review.riskLevel} risk`}</span> : null}
      {review.rationale ? <p>{review.rationale}</p> : null}
      {mayOverride ? (
        <button type="button" disabled={attempt.busy} onClick={() => void override()}>
          {review.reviewFailed ? (attempt.busy ? 'Retrying…' : 'Retry with my approval') : attempt.busy ? 'Allowing…' : 'Allow anyway'}
        </button>
      ) : null}
      {overridden ? <p>{review.reviewFailed ? 'Retry queued · you will be asked to approve it' : 'One retry approved'}</p> : null}
      {attempt.error ? <p className="error">{attempt.error}</p> : null}
    </div>
  );
}

// A proposed edit, old and new text side by side in a box the user can make taller or shorter.
export function DiffProposalCard({ proposal, answers }: { proposal: Rec; answers: RequestAnswers }) {
  const path = str(proposal.path);
  const oldText = str(proposal.oldText);
  const newText = str(proposal.newText);
  const counts = proposalCounts(oldText, newText);
  const rows = sideBySideRows(oldText, newText);
  const [busy, setBusy] = useState(false);
  const name = path.split(/[\\/]/).pop() ?? path;
  const answer = async (accepted: boolean) => {
    if (busy || !answers.respondToDiffProposal) return;
    setBusy(true);
    try {
      await answers.respondToDiffProposal(String(proposal.proposalId), accepted);
    } finally {
      setBusy(false);
    }
  };
  const cell = (side: { number: number; text: string } | null) =>
    side ? (
      <>
        <td className="line-number">{side.number}</td>
        <td className="line-text">{side.text}</td>
      </>
    ) : (
      <>
        <td className="line-number" />
        <td className="line-text" />
      </>
    );
  return (
    <div className="agent-diff-proposal" data-testid="agent-diff-proposal">
      <div className="header">
        <Icon name="pencil" /> <strong>Review Edit</strong> <span title={path}>{name}</span>
      </div>
      <div
        className="diff-editor"
        data-language={languageForPath(path)}
        style={{ height: 300, minHeight: 150, maxHeight: '60vh', resize: 'vertical', overflow: 'auto' }}
      >
        <table>
          <tbody>
            {rows.map((row, index) => (
              <tr key={index} data-kind={row.kind}>
                {cell(row.left)}
                {cell(row.right)}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div className="footer">
        <span data-testid="agent-diff-proposal-counts">
          +{counts.added} / -{counts.removed}
        </span>
        <button type="button" disabled={busy} onClick={() => void answer(false)}>
          Reject
        </button>
        <button type="button" disabled={busy} onClick={() => void answer(true)}>
          Accept
        </button>
      </div>
    </div>
  );
}

export interface PendingLists {
  diffProposals?: readonly Rec[];
  permissions: readonly Rec[];
  questions: readonly Rec[];
  elicitations: readonly Rec[];
  planReviews: readonly Rec[];
}

// The serving session's requests, below the transcript.
export function PendingRequests({ sessionId, lists, answers, openUrl }: { sessionId: string | null; lists: PendingLists; answers: RequestAnswers; openUrl: (url: string) => void }) {
  if (sessionId === null) return null;
  const mine = (list: readonly Rec[]) => list.filter((r) => r.sessionId === sessionId);
  const key = (r: Rec) => String(r.requestId);
  return (
    <div className="agent-pending-requests" style={{ maxHeight: '40vh', overflowY: 'auto' }}>
      {mine(lists.diffProposals ?? []).map((r) => (
        <DiffProposalCard key={String(r.proposalId)} proposal={r} answers={answers} />
      ))}
      {mine(lists.permissions).map((r) => (
        <PermissionCard key={key(r)} request={r} answers={answers} />
      ))}
      {mine(lists.questions).map((r) => (
        <QuestionCard key={key(r)} request={r} answers={answers} />
      ))}
      {mine(lists.elicitations).map((r) => (
        <ElicitationCard key={key(r)} request={r} answers={answers} openUrl={openUrl} />
      ))}
      {mine(lists.planReviews).map((r) => (
        <PlanReviewCard key={key(r)} request={r} answers={answers} />
      ))}
    </div>
  );
}
