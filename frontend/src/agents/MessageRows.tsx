// The rows of an agent thread's list: a message by its type (user, reply, review, thought, tool,
// diff, hand-off, notice, error) with its Fork and Rewind, the login warning, the compacted-summary
// card and the working indicator of a turn that has shown nothing yet.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import type { LinkTarget } from '../bridge/links';
import { userHtml } from '../conversations/views/userText';
import { durationLine, kWorkingWordMs, kWorkingWords, pickDurationVerb, ThinkingBlock } from '../conversations/views/workingViews';
import { isBroadAuthFailure, isStrictAuthFailure, noticeHidden } from './threadView';
import { splitThinkTags } from './thinkTags';
import { DiffCard, StoredMarkdown, ToolCard, useHighlightedMessage } from './ToolCards';
import type { AgentMessage, CompactedAgentSummary } from './types';

const kElapsedAfterMs = 5_000;

const str = (value: unknown) => (typeof value === 'string' ? value : '');

export interface ThreadViewActions {
  onViewDiff?: ((diff: Record<string, unknown>) => void) | undefined;
  onLogin?: (() => void) | undefined;
  onRetry?: (() => void) | undefined;
  // A new thread from the transcript up to this message.
  onFork?: ((messageId: string) => void) | undefined;
  // Claude's file checkpoint at this user message: its preview, then the dialog.
  onRewind?: ((messageId: string) => void) | undefined;
  // A link in a reply or a request card, already classified; the page itself never follows it.
  onOpenLink?: ((target: LinkTarget) => void) | undefined;
}

export function WorkingIndicator({ promptStartTime, now }: { promptStartTime: number | null; now: () => number }) {
  const [word, setWord] = useState(() => Math.floor(Math.random() * kWorkingWords.length));
  const [, tick] = useState(0);
  useEffect(() => {
    const words = setInterval(() => setWord((w) => (w + 1) % kWorkingWords.length), kWorkingWordMs);
    const seconds = setInterval(() => tick((t) => t + 1), 1_000);
    return () => {
      clearInterval(words);
      clearInterval(seconds);
    };
  }, []);
  const elapsed = promptStartTime === null ? 0 : now() - promptStartTime;
  let clock = '';
  if (elapsed >= kElapsedAfterMs) {
    const total = Math.floor(elapsed / 1000);
    clock = total < 60 ? `${total}s` : `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
  }
  return (
    <div className="agent-working" data-testid="agent-working">
      <span className="dots">
        <span />
        <span />
        <span />
      </span>
      <span className="agent-working-word">{kWorkingWords[word]}</span>
      {clock ? <span className="agent-working-clock">{clock}</span> : null}
    </div>
  );
}

function AuthWarning({ onLogin }: { onLogin?: (() => void) | undefined }) {
  return (
    <div className="agent-auth-warning" data-testid="agent-auth-warning">
      Authentication expired. Please log in to continue.
      {onLogin ? (
        <button type="button" onClick={onLogin}>
          Login
        </button>
      ) : null}
    </div>
  );
}

const kAttribution: Record<string, string> = { 'claude-code': 'Claude', codex: 'Codex', tavro: 'Tavro' };
const kReviewers: Record<string, string> = { 'code-review': 'Claude code-review', 'security-review': 'Claude security-review' };

export function MessageItem(props: {
  message: AgentMessage;
  all: readonly AgentMessage[];
  last: boolean;
  paired: boolean;
  html: string | undefined;
  hasTurnError: boolean;
  actions: ThreadViewActions;
  forkable: boolean;
  rewindable: boolean;
  rewindCheckingId: string | null;
  turnInFlight: boolean;
}) {
  const { message } = props;
  const highlighted = useHighlightedMessage();
  const [verb] = useState(() => pickDurationVerb());
  const thinkSplit = useMemo(() => splitThinkTags(message.type === 'assistant' ? message.content : ''), [message.type, message.content]);
  let body: ReactNode;
  switch (message.type) {
    case 'user':
      body = (
        <div className="agent-user" data-testid="agent-user-message" style={props.last && props.hasTurnError ? { borderLeft: '3px solid red' } : undefined}>
          {(message.docNames ?? []).map((name) => (
            <span key={name} className="chip">
              {name}
            </span>
          ))}
          <UserText content={message.content} />
          {message.origin === 'remote' ? <small>— from phone</small> : null}
          {message.steered ? <small>Steered</small> : null}
          {props.last && props.hasTurnError ? (
            <p>
              Couldn't send.{' '}
              {props.actions.onRetry ? (
                <button type="button" onClick={props.actions.onRetry}>
                  Retry
                </button>
              ) : null}
            </p>
          ) : null}
        </div>
      );
      break;
    case 'assistant': {
      if (message.fileRewind) {
        const changed = (message.fileRewind as { filesChanged?: unknown }).filesChanged;
        const files = Array.isArray(changed) ? changed.length : 0;
        body = (
          <div className="agent-rewind-receipt" data-testid="agent-rewind-receipt">
            {`↶ Rewound ${files} ${files === 1 ? 'file' : 'files'}`}
            <p>File changes were restored. Conversation history was not changed.</p>
          </div>
        );
        break;
      }
      const split = thinkSplit;
      if (props.last && isStrictAuthFailure(split.content)) {
        body = <AuthWarning onLogin={props.actions.onLogin} />;
        break;
      }
      const by = props.paired ? kAttribution[message.provider ?? ''] : undefined;
      const line = durationLine(message.duration, (message as { cost?: number }).cost, verb);
      body = (
        <div className="agent-assistant" data-testid="agent-assistant-message">
          {by ? <div className="agent-attribution">{by}</div> : null}
          {split.thinking ? <ThinkingBlock text={split.thinking} streaming={false} /> : null}
          <StoredMarkdown html={props.html} source={split.content} highlight={false} />
          {line ? <small>{line}</small> : null}
        </div>
      );
      break;
    }
    case 'review': {
      const review = message.codeReview ?? {};
      const reviewer = str(review.provider) === 'codex' ? 'Codex reviewer' : (kReviewers[str(review.reviewer)] ?? 'Claude reviewer');
      body = (
        <div className="agent-review" data-testid="agent-code-review-card">
          <strong>Code review</strong> <span>{reviewer}</span> <span>{str(review.targetLabel) || str(review.target)}</span>
          <StoredMarkdown source={message.content} highlight />
        </div>
      );
      break;
    }
    case 'thought':
      body = <ThinkingBlock text={message.content} streaming={false} />;
      break;
    case 'tool':
      body = message.toolCall ? <ToolCard call={message.toolCall} all={props.all} /> : null;
      break;
    case 'diff':
      body = message.diff ? <DiffCard diff={message.diff} onViewDiff={props.actions.onViewDiff} /> : null;
      break;
    case 'handoff':
      body = (
        <div data-testid="paired-handoff">
          🤝 <em>{message.content}</em>
        </div>
      );
      break;
    case 'notice':
      body = noticeHidden(message.content) ? null : (
        <aside data-testid="agent-mode-notice">
          <span className="dot warning" /> {message.content}
        </aside>
      );
      break;
    case 'error':
      body = isBroadAuthFailure(message.content) ? (
        <AuthWarning onLogin={props.actions.onLogin} />
      ) : (
        <div className="agent-error" data-testid="agent-error">
          {message.content}
        </div>
      );
      break;
  }
  if (body === null) return null;
  const fork =
    props.forkable && props.actions.onFork && (message.type === 'user' || (message.type === 'assistant' && !message.fileRewind)) ? (
      <button type="button" className="agent-message-action" title="Fork conversation from here" onClick={() => props.actions.onFork?.(message.id)}>
        Fork
      </button>
    ) : null;
  const rewind =
    props.rewindable && props.actions.onRewind && message.type === 'user' && message.checkpointId ? (
      <button
        type="button"
        className="agent-message-action"
        title="Restore Claude's tracked file changes to this point"
        data-testid="agent-rewind"
        disabled={props.turnInFlight || props.rewindCheckingId !== null}
        onClick={() => props.actions.onRewind?.(message.id)}
      >
        {props.rewindCheckingId === message.id ? 'Checking…' : 'Rewind'}
      </button>
    ) : null;
  return (
    <div data-message-id={message.id} data-highlighted={highlighted === message.id ? 'true' : undefined}>
      {body}
      {rewind}
      {fork}
    </div>
  );
}

// The older part of the thread the agent now knows only as a summary.
export function CompactedSummaryCard({ summary }: { summary: CompactedAgentSummary }) {
  const [open, setOpen] = useState(false);
  const when = new Date(summary.compactedAt).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  return (
    <div className="agent-compacted-summary" data-testid="agent-compacted-summary">
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}>
        {`${summary.originalMessageCount} messages compacted`} <small>{when}</small>
      </button>
      {open ? (
        <div>
          <div>Summary of previous conversation</div>
          <div style={{ whiteSpace: 'pre-wrap' }}>{summary.content}</div>
        </div>
      ) : null}
    </div>
  );
}

// Installed skills by lower-case command name → slug, for the chips in user rows (the pane's).
export const SkillCommands = createContext<ReadonlyMap<string, string>>(new Map());

function UserText({ content }: { content: string }) {
  const skillCommands = useContext(SkillCommands);
  const html = useMemo(() => userHtml(content, skillCommands), [content, skillCommands]);
  return <div style={{ whiteSpace: 'pre-wrap' }} dangerouslySetInnerHTML={{ __html: html }} />;
}
