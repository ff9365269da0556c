// The screen of one local coding-agent thread: the transcript as the agent store holds it, the
// text still streaming, tool calls with their live output, diffs, the plan and the subagents.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { classifyLink, type LinkTarget } from '../bridge/links';
import { openUrl } from '../bridge/opener';
import type { ChatMessage } from '../conversations/messages';
import { collapseLongOutput } from '../conversations/views/collapse';
import { codeLike, kWholeTextLimit, renderMarkdown } from '../conversations/views/markdown';
import { SettledBlocks } from '../conversations/views/SettledBlocks';
import { createStreamingRenderer } from '../conversations/views/streamingMarkdown';
import { startMarkdownWorker, useMarkdownWorker, type WorkerLike } from '../conversations/views/useMarkdownWorker';
import { useRevealRow, useVirtualRows } from '../conversations/views/virtualRows';
import { createListPositions, type ListPositions } from '../conversations/views/listPositions';
import { kNoScrollRequests, useListScroller, type MessageScrollRequests } from '../conversations/views/useListScroller';
import { useForgetOnSessionEnd } from '../conversations/views/keptViews';
import { kSetChatInputEvent } from '../conversations/views/screenRules';
import { skillChipCommand, userHtml } from '../conversations/views/userText';
import { ServicesContext } from '../frame/services';
import { invoke } from '../bridge/invoke';
import type { AgentStore } from './agentStore';
import { AgentNotices } from './AgentNotices';
import { FileRewindDialog, prepareRewindPreview, type RewindPreview } from './FileRewindDialog';
import { ToolSignInPrompt } from './ToolSignInPrompt';
import { GuardianOutcome, PendingRequests, type GuardianOverridePorts, type PendingLists, type RequestAnswers } from './RequestCards';
import type { GuardianReview } from './requestRules';
import { splitThinkTags } from './thinkTags';
import {
  cut,
  groupTranscript,
  isBroadAuthFailure,
  isStrictAuthFailure,
  lineDiff,
  noticeHidden,
  orderSubagents,
  outputLines,
  outputSize,
  subagentName,
  subagentStatusWord,
  relativeToFolder,
  toolCallSummary,
  toolGroupSummary,
  toolIcon,
  toolStatusChip,
  type SubagentRow,
  type TranscriptItem,
} from './threadView';
import { subagentRunning } from './transcript';
import { isAgentType, kPairedTypes, type AgentMessage, type CompactedAgentSummary } from './types';
import { Icon } from '../frame/icons';
import { Tooltip } from '../frame/components/Popover';
import {
  durationLine,
  groupViewState,
  kWorkingWordMs,
  kWorkingWords,
  pickDurationVerb,
  TailToggle,
  ThinkingBlock,
  type GroupViewState,
} from '../conversations/views/workingViews';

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

// The automatic review's override reaches every tool-call card, nested ones too.
const GuardianPorts = createContext<GuardianOverridePorts | undefined>(undefined);
// The serving session of the shown thread: an override goes to it before the call's own session.
const ShownSession = createContext<string | null>(null);
// The thread's project folder, which tool summaries show their paths from.
const ProjectFolder = createContext<string | null>(null);
// The message a scroll request brought into view, marked for a moment.
const HighlightedMessage = createContext<string | null>(null);

export interface PendingArea {
  lists: PendingLists;
  answers: RequestAnswers;
  openUrl: (url: string) => void;
}

export interface AgentThreadViewProps {
  header?: ReactNode;
  // The session did not start: its notice says why, so the empty thread offers no "Agent Ready".
  startFailed?: boolean;
  compactedSummary?: CompactedAgentSummary | null | undefined;
  pending?: PendingArea;
  guardian?: GuardianOverridePorts;
  messages: readonly AgentMessage[];
  streamingContent: string;
  streamingThinking: string;
  turnInFlight: boolean;
  promptStartTime: number | null;
  plan: readonly unknown[];
  subagents: readonly SubagentRow[];
  descendantsActive: boolean;
  degradedText?: string | null;
  agentType: string;
  hasTurnError?: boolean;
  sessionId?: string | null;
  actions?: ThreadViewActions;
  startWorker?: () => WorkerLike;
  now?: () => number;
  // What sits under the pending requests: the thread's notices.
  footer?: ReactNode;
  // The thread or its session is Claude Code's: user messages with a checkpoint offer "Rewind".
  rewindable?: boolean;
  // The message whose rewind preview is being prepared.
  rewindCheckingId?: string | null;
  // The file-rewind dialog while a preview is open.
  dialog?: ReactNode;
  // The folder relative file links resolve against.
  projectRoot?: string | null;
  // The thread shown, for its remembered position and the requests to scroll to one of its messages.
  threadId?: string | null;
  messageScroll?: MessageScrollRequests;
  listPositions?: ListPositions;
  // Whether the stored transcript has been read, so a request for a message not in it can be told.
  transcriptLoaded?: boolean;
}

// Past this many pixels from the bottom the list stops following new output.
const kFollowSlackPx = 80;
const kNoticeMs = 4_000;
const defaultListPositions = createListPositions();

function WorkingIndicator({ promptStartTime, now }: { promptStartTime: number | null; now: () => number }) {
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

function Markdown({ html }: { html: string }) {
  return <div className="markdown-body" dangerouslySetInnerHTML={{ __html: html }} />;
}

// A finished row's text rendered once per text: the thread renders again on every streamed flush.
function StoredMarkdown({ html, source, highlight }: { html?: string | undefined; source: string; highlight: boolean }) {
  const shown = useMemo(() => html ?? renderMarkdown(source, { highlight }), [html, source, highlight]);
  return <Markdown html={shown} />;
}

type StreamingRenderer = ReturnType<typeof createStreamingRenderer>;

// Per stream (the session's id) for the page's life while it streams, like the tool groups' state.
const streamRenderers = new Map<string, StreamingRenderer>();

// Streamed text rendered block by block: a settled block keeps the rendering it got once, so each
// flush renders only the blocks that are new and the unsettled tail.
function StreamingText({ streamKey, text }: { streamKey: string; text: string }) {
  // Past the renderer's limit the text is shown preformatted, whole.
  if (text.length > kWholeTextLimit) {
    streamRenderers.delete(streamKey);
    return <Markdown html={renderMarkdown(text)} />;
  }
  let renderer = streamRenderers.get(streamKey);
  if (!renderer) {
    renderer = createStreamingRenderer(
      (md) => collapseLongOutput(renderMarkdown(md)),
      codeLike,
      (md) => collapseLongOutput(renderMarkdown(md, { highlight: false })),
    );
    streamRenderers.set(streamKey, renderer);
  }
  const blocks = renderer.update(text);
  return (
    <div className="markdown-body">
      <SettledBlocks blocks={blocks.settled} />
      {blocks.tail ? <div dangerouslySetInnerHTML={{ __html: blocks.tail }} /> : null}
    </div>
  );
}

function PlanCard({ call }: { call: Record<string, unknown> }) {
  const status = str(call.status).toLowerCase();
  const state = status.includes('fail') ? 'Revision requested' : status.includes('complete') ? 'Approved plan' : 'Plan awaiting review';
  const parameters = (call.parameters ?? {}) as Record<string, unknown>;
  const plan = [parameters.plan, parameters.markdown, parameters.content, parameters.text].map(str).find((t) => t.trim() !== '');
  return (
    <div className="agent-plan-card" data-testid="agent-plan-card">
      <strong>Claude</strong> <span>{state}</span>
      {state !== 'Plan awaiting review' ? <StoredMarkdown source={plan ?? 'Plan ready for review.'} highlight /> : null}
      {str(call.error) ? <p>Feedback: {str(call.error)}</p> : null}
    </div>
  );
}

function ChildEvent({ message, children }: { message: AgentMessage; children: readonly AgentMessage[] }) {
  if (message.type === 'assistant') return <StoredMarkdown source={message.content} highlight />;
  if (message.type === 'thought') {
    return (
      <details>
        <summary>Thinking</summary>
        <pre>{message.content}</pre>
      </details>
    );
  }
  if (message.type === 'user') return <p>Context: {message.content}</p>;
  if (message.type === 'tool' && message.toolCall) return <ToolCard call={message.toolCall} all={children} />;
  return null;
}

// The summary with paths from the project folder; the full text in a tooltip when that shortened it.
function ToolSummary({ text, folder }: { text: string; folder: string | null }) {
  const shown = relativeToFolder(text, folder);
  const summary = <span className="agent-tool-summary">{shown}</span>;
  return shown === text ? summary : <Tooltip content={text}>{summary}</Tooltip>;
}

export function ToolCard({ call, all, forcedOpen = false, tail = false }: { call: Record<string, unknown>; all: readonly AgentMessage[]; forcedOpen?: boolean; tail?: boolean }) {
  const [open, setOpen] = useState(false);
  const guardian = useContext(GuardianPorts);
  const shownSession = useContext(ShownSession);
  const folder = useContext(ProjectFolder);
  const tailRefs = useRef<Array<HTMLElement | null>>([]);
  const id = str(call.toolCallId);
  const children = useMemo(() => (id ? all.filter((m) => m.parentToolCallId === id) : []), [all, id]);
  useEffect(() => {
    if (!tail) return;
    for (const element of tailRefs.current) if (element) element.scrollTop = element.scrollHeight;
  });
  if (str(call.name) === 'ExitPlanMode') return <PlanCard call={call} />;
  const parameters = (call.parameters ?? {}) as Record<string, unknown>;
  const chip = toolStatusChip(call.status);
  const expanded = open || forcedOpen;
  const title = str(call.title) || str(call.name) || 'Tool';
  const partial = str(call.partialResult);
  const result = call.result === undefined || call.result === null ? '' : typeof call.result === 'string' ? call.result : JSON.stringify(call.result, null, 2);
  return (
    <div className="agent-tool-card" data-testid="agent-tool-card" data-status={chip}>
      <button type="button" className="agent-tool-head" aria-expanded={expanded} onClick={() => setOpen((v) => !v)}>
        <span className={`icon icon-${toolIcon(call.kind)}`} />
        <span className="agent-tool-title">{title}</span>
        <ToolSummary text={toolCallSummary(parameters)} folder={folder} />
        <span className="agent-tool-status">{chip}</span>
      </button>
      <GuardianOutcome review={call.guardianReview as GuardianReview | undefined} sessionId={shownSession ?? str(call.sessionId)} ports={guardian} />
      {str(call.error) || chip === 'Failed' ? <ToolSignInPrompt toolName={str(call.name) || title} error={str(call.error) || result} /> : null}
      {expanded ? (
        <div className="agent-tool-body">
          {Object.keys(parameters).length > 0 ? (
            <div>
              Parameters:
              <pre ref={(e) => {
                  tailRefs.current[0] = e;
                }}>
                {Object.entries(parameters)
                  .map(([key, value]) => `${key}: ${typeof value === 'string' ? cut(value, 500) : JSON.stringify(value)}`)
                  .join('\n')}
              </pre>
            </div>
          ) : null}
          {children.length > 0 ? (
            <div className="agent-subagent-transcript">
              <span>Subagent transcript</span> <span>{`${children.length} ${children.length === 1 ? 'event' : 'events'}`}</span>
              {children.map((child) => (
                <ChildEvent key={child.id} message={child} children={all} />
              ))}
            </div>
          ) : null}
          {chip === 'Running' && partial !== '' ? (
            <div className="agent-tool-live">
              <span>stdout</span> <span>Live</span> <span>{outputSize(partial)}</span>{' '}
              <span>{`${outputLines(partial)} ${outputLines(partial) === 1 ? 'line' : 'lines'}`}</span>
              <pre ref={(e) => {
                  tailRefs.current[1] = e;
                }}>
                {partial}
                <span className="cursor" />
              </pre>
            </div>
          ) : null}
          {result !== '' && children.length === 0 ? (
            <div>
              Result:
              <div ref={(e) => {
                  tailRefs.current[2] = e;
                }} dangerouslySetInnerHTML={{ __html: collapseLongOutput(`<pre>${escapeText(result)}</pre>`) }} />
            </div>
          ) : null}
          {str(call.error) ? <div>Error: {str(call.error)}</div> : null}
          <div>Tool: {title}</div>
        </div>
      ) : null}
    </div>
  );
}

function escapeText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function ToolGroup({ id, messages, all }: { id: string; messages: readonly AgentMessage[]; all: readonly AgentMessage[] }) {
  const highlighted = useContext(HighlightedMessage);
  const state = groupViewState(id);
  const [, redraw] = useState(0);
  const calls = messages.flatMap((m) => (m.toolCall ? [m.toolCall] : []));
  const running = calls.some((c) => toolStatusChip(c.status) === 'Running');
  if (state.tailing) for (const c of calls) if (toolStatusChip(c.status) === 'Running') state.tailed.add(str(c.toolCallId));
  const summary = toolGroupSummary(calls);
  const update = (change: Partial<GroupViewState>) => {
    Object.assign(state, change);
    if (!state.tailing) state.tailed.clear();
    redraw((n) => n + 1);
  };
  return (
    <div className="agent-tool-group" data-testid="agent-tool-group" data-highlighted={messages.some((m) => m.id === highlighted) ? 'true' : undefined}>
      {messages.map((m) => (
        <div key={`mark-${m.id}`} data-message-id={m.id} style={{ height: 0 }} />
      ))}
      <div className="agent-tool-group-head">
        <button type="button" aria-expanded={state.expanded} onClick={() => update({ expanded: !state.expanded })}>
          <span className={running ? 'spinner' : 'check'} title={running ? 'Working' : 'Complete'} />
          <span>{running ? `Working on your request... (${summary})` : `Done (${summary})`}</span>
          <span className="chip">{`${calls.length} ${calls.length === 1 ? 'tool' : 'tools'}`}</span>
        </button>
        {running ? <TailToggle tailing={state.tailing} onToggle={() => update({ tailing: !state.tailing })} /> : null}
      </div>
      {state.expanded
        ? calls.map((call) => {
            const forced = state.tailing && (toolStatusChip(call.status) === 'Running' || state.tailed.has(str(call.toolCallId)));
            return <ToolCard key={str(call.toolCallId)} call={call} all={all} forcedOpen={forced} tail={forced} />;
          })
        : null}
    </div>
  );
}

function DiffCard({ diff, onViewDiff }: { diff: Record<string, unknown>; onViewDiff?: ((diff: Record<string, unknown>) => void) | undefined }) {
  const [open, setOpen] = useState(false);
  const path = str(diff.path);
  const lines = lineDiff(str(diff.oldText), str(diff.newText));
  const added = lines.filter((l) => l.sign === '+').length;
  const removed = lines.filter((l) => l.sign === '-').length;
  return (
    <div className="agent-diff-card" data-testid="agent-diff-card">
      <span className="icon icon-file" />
      <span className="agent-diff-name">{path.split('/').at(-1)}</span> <span className="agent-diff-path">{path}</span>{' '}
      <span>+{added}</span> <span>-{removed}</span>
      {onViewDiff ? (
        <button type="button" onClick={() => onViewDiff(diff)}>
          View Diff
        </button>
      ) : null}
      <button type="button" aria-expanded={open} aria-label={open ? 'Hide diff' : 'Show diff'} onClick={() => setOpen((v) => !v)}>
        <Icon name={open ? 'chevronDown' : 'chevronRight'} />
      </button>
      {open ? (
        <pre>{lines.map((l) => `${l.sign}${l.text}`).join('\n')}</pre>
      ) : (
        <span>{`${added} ${added === 1 ? 'addition' : 'additions'}, ${removed} ${removed === 1 ? 'deletion' : 'deletions'}`}</span>
      )}
    </div>
  );
}

function PlanPanel({ plan }: { plan: readonly unknown[] }) {
  const [open, setOpen] = useState(true);
  const entries = plan.map((entry) => (entry ?? {}) as Record<string, unknown>);
  const done = entries.filter((e) => str(e.status) === 'completed').length;
  return (
    <div className="agent-plan-panel" data-testid="agent-plan-panel">
      <button type="button" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        Plan <span>{`${done}/${entries.length} completed`}</span>
      </button>
      {open ? (
        <ol>
          {entries.map((e, i) => {
            const status = str(e.status);
            const text = str(e.content) || str(e.step) || str(e.text);
            const icon = status === 'completed' ? 'check' : status === 'inprogress' || status === 'in_progress' ? 'circleDot' : 'circle';
            const body = status === 'completed' ? <s>{text}</s> : status.includes('progress') ? <strong>{text}</strong> : text;
            return (
              <li key={i} data-status={status}>
                {`${i + 1}.`} <Icon name={icon} /> {body}
              </li>
            );
          })}
        </ol>
      ) : null}
    </div>
  );
}

function SubagentTree({ subagents, descendantsActive, degradedText, sessionId }: { subagents: readonly SubagentRow[]; descendantsActive: boolean; degradedText: string | null; sessionId: string | null }) {
  const [choice, setChoice] = useState<{ session: string | null; open: boolean } | null>(null);
  if (subagents.length === 0) return degradedText ? <div className="agent-subagents-degraded">{degradedText}</div> : null;
  const running = subagents.filter((s) => subagentRunning(s.status)).length;
  const open = choice !== null && choice.session === sessionId ? choice.open : running > 0;
  return (
    <div className="agent-subagents" data-testid="agent-subagents">
      <button type="button" aria-expanded={open} onClick={() => setChoice({ session: sessionId, open: !open })}>
        Subagents <span>read-only</span> <span>{running > 0 ? `${running} running / ${subagents.length}` : `${subagents.length} done`}</span>
      </button>
      {open ? (
        <ul style={{ maxHeight: '7.25rem', overflowY: 'auto' }}>
          {orderSubagents(subagents).map((s) => (
            <li key={s.threadId} data-testid="agent-subagent" style={{ paddingLeft: `${14 * ((s.path ?? '').split('/').length - 1)}px` }}>
              <span className={subagentRunning(s.status) ? 'dot lit' : 'dot'} /> <span>{subagentName(s)}</span>
              {s.nickname && s.role ? <span> {s.role}</span> : null} <span>{subagentStatusWord(s.status)}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {descendantsActive ? <p>The root turn is complete, but subagents are still running.</p> : null}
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

function MessageItem(props: {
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
  const highlighted = useContext(HighlightedMessage);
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
function CompactedSummaryCard({ summary }: { summary: CompactedAgentSummary }) {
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

// A first guess at an item's height before it is drawn: a card, or a reply by its length.
function estimatedItemHeight(item: TranscriptItem): number {
  if (item.kind === 'group') return 48;
  const { message } = item;
  if (message.type !== 'assistant' && message.type !== 'review') return 56;
  return 40 + Math.ceil(message.content.length / 90) * 22;
}

// The rendered list of one thread, from plain data, so the store-bound screen stays thin.
export function AgentThreadView(props: AgentThreadViewProps) {
  const actions = props.actions ?? {};
  const now = props.now ?? Date.now;
  const previous = useRef<TranscriptItem[]>([]);
  const items = useMemo(() => (previous.current = groupTranscript(props.messages, previous.current)), [props.messages]);
  // The worker renders complete replies; it is handed the answer text without the reasoning.
  const replies = useMemo(
    () =>
      props.messages
        .filter((m) => m.type === 'assistant' && !m.fileRewind)
        .map((m): ChatMessage => ({ id: m.id, type: 'assistant', role: 'assistant', content: splitThinkTags(m.content).content, timestamp: m.timestamp, status: 'complete' })),
    [props.messages],
  );
  const rendered = useMarkdownWorker(replies, props.startWorker ?? startMarkdownWorker);
  const list = useRef<HTMLDivElement>(null);
  const keys = useMemo(() => items.map((item) => (item.kind === 'group' ? `group-${item.id}` : item.message.id)), [items]);
  // Each message's row: its own, or the tool group it sits in (reached through its marker).
  const rowOf = useMemo(() => {
    const map = new Map<string, number>();
    items.forEach((item, index) => {
      if (item.kind === 'group') for (const m of item.messages) map.set(m.id, index);
      else map.set(item.message.id, index);
    });
    return map;
  }, [items]);
  const [notice, setNotice] = useState<string | null>(null);
  // What the screen keeps past its life goes with the signed-in user.
  useForgetOnSessionEnd(useContext(ServicesContext));
  const { scroller, content, onScroll, reveal, onRevealed, highlighted, startAtEnd } = useListScroller({
    listId: props.threadId ?? null,
    positions: props.listPositions ?? defaultListPositions,
    requests: props.messageScroll ?? kNoScrollRequests,
    has: (id) => rowOf.has(id),
    count: props.messages.length,
    rowSelector: '.agent-rows [data-message-id]',
    slackPx: kFollowSlackPx,
    followThroughCorrections: true,
    unmet: { loaded: props.transcriptLoaded ?? true, show: (text) => setNotice(text) },
  });
  useEffect(() => {
    if (notice === null) return;
    const timer = setTimeout(() => setNotice(null), kNoticeMs);
    return () => clearTimeout(timer);
  }, [notice]);
  const rows = useVirtualRows({ keys, scroller, list, estimate: (index) => estimatedItemHeight(items[index]!), startAtEnd });
  useRevealRow(rows, reveal, { scroller, list }, (id) => rowOf.get(id) ?? -1, onRevealed);
  const paired = kPairedTypes.has(props.agentType);
  const itemView = (item: TranscriptItem, index: number) =>
    item.kind === 'group' ? (
      <ToolGroup key={`group-${item.id}`} id={item.id} messages={item.messages} all={props.messages} />
    ) : (
      <MessageItem
        key={item.message.id}
        message={item.message}
        all={props.messages}
        last={index === items.length - 1}
        paired={paired}
        html={rendered.get(item.message.id)}
        hasTurnError={props.hasTurnError ?? false}
        actions={actions}
        forkable={isAgentType(props.agentType)}
        rewindable={props.rewindable ?? false}
        rewindCheckingId={props.rewindCheckingId ?? null}
        turnInFlight={props.turnInFlight}
      />
    );
  if (props.streamingContent === '') streamRenderers.delete(props.sessionId ?? '');
  const empty = props.messages.length === 0 && props.streamingContent === '' && props.streamingThinking === '' && !props.compactedSummary;
  // Rendered markdown carries plain anchors; left to the web view, a relative or absolute path
  // would load the app's own origin again and lose the page. A handler nearer the anchor wins.
  const onClick = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (event.defaultPrevented) return;
    // A skill chip puts its command in this thread's composer, the caret at its end.
    const chip = (event.target as Element).closest?.<HTMLElement>('.skill-chip');
    if (chip) {
      event.preventDefault();
      window.dispatchEvent(new CustomEvent(kSetChatInputEvent, { detail: { text: skillChipCommand(chip) } }));
      return;
    }
    const link = (event.target as Element).closest?.('a[href]');
    if (!link) return;
    event.preventDefault();
    const target = (link.getAttribute('data-external-url') ?? link.getAttribute('href') ?? '').trim();
    if (target !== '') actions.onOpenLink?.(classifyLink(target, props.projectRoot ?? null));
  };
  return (
    <GuardianPorts.Provider value={props.guardian}>
    <ShownSession.Provider value={props.sessionId ?? null}>
    <ProjectFolder.Provider value={props.projectRoot ?? null}>
    <HighlightedMessage.Provider value={highlighted}>
    <div className="agent-chat" onClick={onClick}>
      {props.header}
      {props.plan.length > 0 ? <PlanPanel plan={props.plan} /> : null}
      {props.dialog}
      <SubagentTree subagents={props.subagents} descendantsActive={props.descendantsActive} degradedText={props.degradedText ?? null} sessionId={props.sessionId ?? null} />
      {empty && !props.turnInFlight ? (
        <div className="agent-empty">
          {props.startFailed ? null : (
            <>
              <h2>Agent Ready</h2>
              <p>Describe what you'd like the agent to do. It can read files, make edits, run commands, and more.</p>
            </>
          )}
        </div>
      ) : (
        <div className="agent-messages" data-testid="agent-messages" ref={scroller} onScroll={onScroll}>
          <div className="agent-messages-content" ref={content}>
          {props.compactedSummary ? <CompactedSummaryCard summary={props.compactedSummary} /> : null}
          <div className="agent-rows" ref={list}>
            {rows.virtual ? (
              <>
                {rows.before > 0 ? <div aria-hidden="true" style={{ height: rows.before }} /> : null}
                {rows.indexes.map((index) => (
                  <div key={keys[index]} data-index={index} ref={rows.measure}>
                    {itemView(items[index]!, index)}
                  </div>
                ))}
                {rows.after > 0 ? <div aria-hidden="true" style={{ height: rows.after }} /> : null}
              </>
            ) : (
              items.map((item, index) => itemView(item, index))
            )}
          </div>
          {props.turnInFlight && props.streamingContent === '' && props.streamingThinking === '' ? (
            <WorkingIndicator promptStartTime={props.promptStartTime} now={now} />
          ) : null}
          {props.streamingThinking !== '' ? <ThinkingBlock text={props.streamingThinking} streaming /> : null}
          {props.streamingContent !== '' ? (
            <div className="agent-streaming" data-testid="agent-streaming">
              <StreamingText streamKey={props.sessionId ?? ''} text={props.streamingContent} />
              <span className="caret pulse" />
            </div>
          ) : null}
          </div>
        </div>
      )}
      {notice !== null ? (
        <p className="agent-chat-notice" role="status" data-testid="agent-scroll-notice">
          {notice}
        </p>
      ) : null}
      {props.pending ? <PendingRequests sessionId={props.sessionId ?? null} lists={props.pending.lists} answers={props.pending.answers} openUrl={props.pending.openUrl} /> : null}
      {props.footer}
    </div>
    </HighlightedMessage.Provider>
    </ProjectFolder.Provider>
    </ShownSession.Provider>
    </GuardianPorts.Provider>
  );
}

// Installed skills by lower-case command name → slug, for the chips in user rows (the pane's).
export const SkillCommands = createContext<ReadonlyMap<string, string>>(new Map());

function UserText({ content }: { content: string }) {
  const skillCommands = useContext(SkillCommands);
  const html = useMemo(() => userHtml(content, skillCommands), [content, skillCommands]);
  return <div style={{ whiteSpace: 'pre-wrap' }} dangerouslySetInnerHTML={{ __html: html }} />;
}

export interface AgentChatProps {
  agents: AgentStore;
  threadId: string;
  agentType?: string | null;
  active?: boolean;
  onViewDiff?: (diff: Record<string, unknown>) => void;
  onLogin?: () => void;
  startWorker?: () => WorkerLike;
  openUrl?: (url: string) => void;
  // A file link of the transcript, resolved against the thread's folder.
  openFile?: (path: string) => void;
  guardian?: GuardianOverridePorts;
  openPermissionSettings?: () => Promise<void>;
  header?: ReactNode;
  // The fork the user asked for exists: the screen moves to it.
  onForked?: (conversationId: string) => void;
  // The thread's own folder (else the open one), for a session resumed to rewind files.
  projectRoot?: string | null;
  // The thread store's requests to scroll to a message (a search hit).
  messageScroll?: MessageScrollRequests;
  listPositions?: ListPositions;
}

// The screen bound to the agent store: it reads the thread's serving session and transcript.
export function AgentChat(props: AgentChatProps) {
  const { agents, threadId } = props;
  const active = props.active ?? true;
  useStore(agents.store);
  const session = agents.getSessionForConversation(threadId);
  const sessionId = session?.info.id ?? null;
  useEffect(() => {
    agents.hydratePersistedHistory(threadId).catch((error: unknown) => console.warn('[AgentChat] Failed to load the thread history:', error));
  }, [agents, threadId]);
  useEffect(() => {
    if (active && sessionId !== null && agents.getState().activeSessionId !== sessionId) agents.setActiveSession(sessionId);
  }, [agents, active, sessionId]);
  const transcript = agents.getMessagesForConversation(threadId);
  // The memory notes the interceptor took during the turn follow the session's own tool calls.
  const evidence = session?.claudeMemoryWriteEvidence ?? [];
  const messages =
    evidence.length === 0
      ? transcript
      : [
          ...transcript,
          ...evidence.map((call): AgentMessage => ({ id: call.toolCallId, type: 'tool', content: '', timestamp: 0, toolCall: { ...call }, toolCallId: call.toolCallId })),
        ];
  const agentType = props.agentType ?? session?.info.agentType ?? agents.getState().selectedAgentType;
  const degraded = (session?.codexDiagnostics as { degraded?: unknown } | null | undefined)?.degraded;
  const [rewind, setRewind] = useState<{ messageId: string; sessionId: string | null; preview: RewindPreview } | null>(null);
  const [rewindChecking, setRewindChecking] = useState<string | null>(null);
  const onRewind = (messageId: string) => {
    if (rewindChecking !== null) return;
    setRewindChecking(messageId);
    prepareRewindPreview(agents, threadId, props.projectRoot ?? null, messageId)
      .then(({ sessionId: id, preview }) => setRewind({ messageId, sessionId: id, preview }))
      .catch((error: unknown) => setRewind({ messageId, sessionId: null, preview: { canRewind: false, error: error instanceof Error ? error.message : String(error) } }))
      .finally(() => setRewindChecking(null));
  };
  const threadType = agents.getState().recentAgentConversations.find((r) => r.id === threadId)?.agent_type;
  const rewindable = threadType === 'claude-code' || session?.info.agentType === 'claude-code';
  const open = props.openUrl ?? ((url: string) => void openUrl(url).catch((error: unknown) => console.warn('[AgentChat] Failed to open link:', error)));
  const onOpenLink = (target: LinkTarget) => {
    if (target.kind === 'external') open(target.url);
    else if (props.openFile) props.openFile(target.path);
    else console.info('[AgentChat] No editor to open a file link in:', target.path);
  };
  const forking = useRef(false);
  const onFork = (messageId: string) => {
    if (forking.current) return;
    forking.current = true;
    agents
      .forkConversation(threadId, messageId)
      .then((id) => {
        if (id) props.onForked?.(id);
      })
      .catch((error: unknown) => console.warn('[AgentChat] Fork failed:', error))
      .finally(() => {
        forking.current = false;
      });
  };
  return (
    <AgentThreadView
      header={props.header}
      startFailed={(session?.error ?? agents.getState().error) !== null}
      compactedSummary={session?.compactedSummary}
      messages={messages}
      streamingContent={agents.getStreamingContentForConversation(threadId)}
      streamingThinking={agents.getStreamingThinkingForConversation(threadId)}
      turnInFlight={agents.isTurnInFlight(threadId)}
      promptStartTime={session?.promptStartTime ?? null}
      plan={session?.plan ?? []}
      subagents={session ? (agents.subagents() as SubagentRow[]) : []}
      descendantsActive={session ? agents.descendantsActive() : false}
      degradedText={typeof degraded === 'string' ? degraded : null}
      agentType={String(agentType ?? '')}
      hasTurnError={agents.getTurnError(threadId) !== null}
      sessionId={sessionId}
      actions={{ onViewDiff: props.onViewDiff, onLogin: props.onLogin, onRetry: () => void agents.retryLastPrompt(threadId), onFork, onRewind, onOpenLink }}
      projectRoot={props.projectRoot ?? null}
      threadId={threadId}
      transcriptLoaded={session !== undefined || agents.getState().persistedMessages[threadId] !== undefined}
      {...(props.messageScroll ? { messageScroll: props.messageScroll } : {})}
      {...(props.listPositions ? { listPositions: props.listPositions } : {})}
      rewindable={rewindable}
      rewindCheckingId={rewindChecking}
      dialog={
        rewind ? (
          <FileRewindDialog
            key={rewind.messageId}
            preview={rewind.preview}
            onCancel={() => setRewind(null)}
            onConfirm={async () => {
              if (rewind.sessionId === null) return;
              await agents.rewindFiles(rewind.sessionId, rewind.messageId);
              setRewind(null);
            }}
          />
        ) : null
      }
      pending={{
        lists: {
          diffProposals: agents.pendingDiffProposals(),
          permissions: agents.pendingPermissions(),
          questions: agents.pendingQuestions(),
          elicitations: agents.pendingElicitations(),
          planReviews: agents.pendingPlanReviews(),
        },
        answers: agents,
        openUrl: open,
      }}
      guardian={props.guardian ?? { approveDenied: agents.approveGuardianDeniedAction, retryUnreviewedAction: agents.retryUnreviewedAction }}
      {...(props.startWorker ? { startWorker: props.startWorker } : {})}
      footer={
        <AgentNotices
          agents={agents}
          threadId={threadId}
          ports={{
            onLogin: props.onLogin,
            openPermissionSettings: props.openPermissionSettings ?? (async () => void (await invoke('folder_access_open_permission_settings'))),
          }}
        />
      }
    />
  );
}
