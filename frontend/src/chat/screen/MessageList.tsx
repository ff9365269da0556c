// The rows of a conversation: user text, rendered replies, failed replies with their way out, and
// tool-call cards (alone, or grouped when three or more ran in a row).
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent as ReactMouseEvent, type RefObject } from 'react';
import { classifyLink, type LinkTarget } from '../../bridge/links';
import { findProvider } from '../../providers/catalog';
import type { ChatMessage, ToolCall } from '../../conversations/messages';
import { kAutoFenceLimit, loadMarkdownParser, renderMarkdown } from '../../conversations/views/markdownCore';
import { currentRendererParts, watchRendererParts } from '../../conversations/views/highlightSlot';
import { createStreamingRenderer } from '../../conversations/views/streamingMarkdown';
import { useRevealRow, useVirtualRows, type RowReveal } from '../../conversations/views/virtualRows';
import { skillChipCommand, userHtml } from '../../conversations/views/userText';
import { FileChips, type EmployeeFileDownload } from './FileChips';
import { retryingText } from './retryReply';
import {
  cut,
  displayEntries,
  failureClass,
  groupSummary,
  statusBadge,
  toolParameters,
  toolSummary,
  type DisplayEntry,
  type ProviderBoundary,
} from '../../conversations/views/messageList';
import { IconButton } from '../../frame/components/Button';
import { durationLine, groupViewState, noteTailed, pickDurationVerb, setTailing, TailToggle } from '../../conversations/views/workingViews';
import { MemoryRow } from './MemoryPanel';

export interface MessageListActions {
  openLink: (target: LinkTarget) => void;
  copyText: (text: string) => Promise<void>;
  retry: (message: ChatMessage) => void;
  // An employee's busy or awaiting-approval reply: the same prompt sent again, the approval opened.
  sendAgain?: (message: ChatMessage) => void;
  openApproval?: (employeeId: string) => void;
  // Saves an employee's file a message carries.
  downloadEmployeeFile?: EmployeeFileDownload;
  topUp: () => void;
  // Why a failed reply's Top Up cannot open anything; the reason shows in its place.
  topUpUnavailable?: string | null;
  signIn: () => void;
  // A skill chip in a user row puts its command back in the composer.
  fillComposer?: (text: string) => void;
  // How satisfied the user was with a reply: 1 helpful, 0 not.
  sendFeedback?: (messageId: string, satisfaction: 0 | 1) => Promise<void>;
}

export { userHtml };

export interface MessageListProps {
  messages: readonly ChatMessage[];
  // Worker renders of complete replies, by message id.
  renderedHtml: ReadonlyMap<string, string>;
  projectRoot: string | null;
  signedIn: boolean;
  employeeConversation?: boolean;
  // Installed skills by lower-case command name → slug, for the chips in user rows.
  skillCommands?: ReadonlyMap<string, string>;
  // The failed reply being sent again, shown with its attempt.
  retryingId?: string | null;
  actions: MessageListActions;
  // The box the list scrolls in: with it, a long list draws only the rows near its view.
  scroller?: RefObject<HTMLElement | null>;
  // The list opens at its newest row.
  startAtEnd?: boolean;
  // A row to bring into view, and what to do once it is there.
  reveal?: RowReveal | null;
  // The row a search hit opened, marked for a moment.
  highlightedId?: string | null;
  // `found` false: the list draws no row for the requested id.
  onRevealed?: (found: boolean) => void;
}

const kCopiedFaceMs = 2_000;

function boundaryText(boundary: ProviderBoundary): string {
  const name = findProvider(boundary.toProvider)?.name ?? boundary.toProvider;
  return `Switched to ${name} · ${boundary.toModel}`;
}

function resultText(value: unknown): string {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

export function ToolCallCard({ call, forcedOpen = false, tail = false }: { call: ToolCall; forcedOpen?: boolean; tail?: boolean }) {
  const [open, setOpen] = useState(false);
  const output = useRef<HTMLPreElement>(null);
  // A tailed call's running output is kept at its end as it grows.
  useEffect(() => {
    if (tail && output.current !== null) output.current.scrollTop = output.current.scrollHeight;
  });
  const parameters = toolParameters(call);
  const badge = statusBadge(call.status);
  const expanded = open || forcedOpen;
  return (
    <div className="tool-call-card" data-kind={call.kind} data-status={badge}>
      <button type="button" className="tool-call-head" aria-expanded={expanded} onClick={() => setOpen((value) => !value)}>
        <span className="tool-call-title">{call.title || call.name || 'Tool'}</span>
        <span className="tool-call-summary">{toolSummary(parameters)}</span>
        <span className="tool-call-badge">{badge}</span>
      </button>
      {expanded ? (
        <div className="tool-call-body">
          {Object.keys(parameters).length > 0 ? (
            <dl className="tool-call-parameters">
              {Object.entries(parameters).map(([key, value]) => (
                <div key={key}>
                  <dt>{key}</dt>
                  <dd>{typeof value === 'string' ? cut(value, 500) : JSON.stringify(value)}</dd>
                </div>
              ))}
            </dl>
          ) : null}
          {badge === 'Running' && call.partialResult ? (
            <pre className="tool-call-output" ref={output}>
              {call.partialResult}
            </pre>
          ) : null}
          {!call.isError && call.result !== undefined ? <pre className="tool-call-result">{resultText(call.result)}</pre> : null}
          {call.isError ? <pre className="tool-call-error">{resultText(call.result)}</pre> : null}
        </div>
      ) : null}
    </div>
  );
}

// The group's open and tailing state lives in the page-wide map by group id, so a group drawn
// again by the virtual rows or a streamed change keeps it.
function ToolGroupCard({ id, calls, revealed = false }: { id: string; calls: ChatMessage[]; revealed?: boolean }) {
  const state = groupViewState(id);
  const [, redraw] = useState(0);
  // A search hit on one of its calls opens the group, so the call it names is there to see.
  const [shownFor, setShownFor] = useState(false);
  if (revealed && !shownFor) {
    setShownFor(true);
    state.expanded = true;
  } else if (!revealed && shownFor) setShownFor(false);
  const toolCalls = calls.flatMap((message) => (message.toolCall ? [message.toolCall] : []));
  const running = toolCalls.some((call) => statusBadge(call.status) === 'Running');
  const forced = noteTailed(
    state,
    toolCalls.map((call) => ({ id: call.toolCallId, running: statusBadge(call.status) === 'Running' })),
  );
  const summary = groupSummary(toolCalls);
  const change = (apply: () => void) => {
    apply();
    redraw((n) => n + 1);
  };
  return (
    <div className="tool-group-card" data-message-id={calls[0]!.id} data-running={running ? 'true' : undefined}>
      <div className="tool-group-head-row">
        <button
          type="button"
          className="tool-group-head"
          aria-expanded={state.expanded}
          onClick={() => change(() => (state.expanded = !state.expanded))}
        >
          <span>{running ? `Working on your request... (${summary})` : `Done (${summary})`}</span>
          <span className="tool-group-count">{`${toolCalls.length} ${toolCalls.length === 1 ? 'tool' : 'tools'}`}</span>
        </button>
        {running ? <TailToggle tailing={state.tailing} onToggle={() => change(() => setTailing(state, !state.tailing))} /> : null}
      </div>
      {state.expanded
        ? toolCalls.map((call) => (
            <ToolCallCard key={call.toolCallId} call={call} forcedOpen={forced(call.toolCallId)} tail={forced(call.toolCallId)} />
          ))
        : null}
    </div>
  );
}

const kSendAgainCodes = new Set(['conversation_busy', 'conversation_awaiting_approval']);

// The general Retry is not offered on an employee's reply: only a busy or held conversation is
// worth sending to again.
function EmployeeReplyActions(props: { message: ChatMessage; actions: MessageListActions }) {
  const { message, actions } = props;
  const employeeId = message.request?.employeeId;
  if (message.errorCode === undefined || !kSendAgainCodes.has(message.errorCode)) return null;
  return (
    <>
      {actions.sendAgain !== undefined ? (
        <button type="button" onClick={() => actions.sendAgain?.(message)}>
          Send again
        </button>
      ) : null}
      {message.errorCode === 'conversation_awaiting_approval' && employeeId !== undefined && actions.openApproval !== undefined ? (
        <button type="button" onClick={() => actions.openApproval?.(employeeId)}>
          Open approval
        </button>
      ) : null}
    </>
  );
}

function FailedReply(props: { message: ChatMessage; signedIn: boolean; retrying: boolean; actions: MessageListActions }) {
  const { message, signedIn, retrying, actions } = props;
  const error = message.error ?? message.content;
  const kind = failureClass(error, signedIn);
  const employeeRequest = message.request?.employeeId !== undefined && (message.request.prompt ?? '') !== '';
  const retry = employeeRequest ? (
    <EmployeeReplyActions message={message} actions={actions} />
  ) : (
    <button type="button" disabled={retrying} onClick={() => actions.retry(message)}>
      Retry
    </button>
  );
  if (kind === 'balance') {
    return (
      <div className="message-failed" data-failure="balance">
        <p>Insufficient VezarEvezu balance.</p>
        {actions.topUpUnavailable ? (
          <p className="control-reason">{actions.topUpUnavailable}</p>
        ) : (
          <button type="button" onClick={actions.topUp}>
            Top Up
          </button>
        )}
        {retry}
      </div>
    );
  }
  if (kind === 'sign-in') {
    return (
      <div className="message-failed" data-failure="sign-in">
        <p>Session expired. Please sign in to continue.</p>
        <button type="button" onClick={actions.signIn}>
          Sign In
        </button>
      </div>
    );
  }
  return (
    <div className="message-failed" data-failure="other">
      <p>{error || 'Message failed'}</p>
      {retrying ? <p className="message-retrying">{retryingText(message.attemptCount)}</p> : null}
      {retry}
    </div>
  );
}

const kHelpful = 'This response was helpful — your feedback helps Tavro route to the best models for you';
const kNotHelpful = 'This response was not helpful — your feedback helps Tavro avoid poor models';

// Choosing a thumb hides the other and sends it once; choosing it again only clears the screen.
function Feedback({ messageId, send }: { messageId: string; send: (messageId: string, satisfaction: 0 | 1) => Promise<void> }) {
  const [chosen, setChosen] = useState<0 | 1 | null>(null);
  const choose = (value: 0 | 1) => {
    if (chosen === value) {
      setChosen(null);
      return;
    }
    setChosen(value);
    send(messageId, value).catch((error: unknown) => console.warn('[SatisfactionSignal] Failed to submit:', error));
  };
  return (
    <div className="message-feedback">
      {chosen !== 0 ? (
        <IconButton className="feedback-up" icon="thumbsUp" label={kHelpful} aria-pressed={chosen === 1} onClick={() => choose(1)} />
      ) : null}
      {chosen !== 1 ? (
        <IconButton className="feedback-down" icon="thumbsDown" label={kNotHelpful} aria-pressed={chosen === 0} onClick={() => choose(0)} />
      ) : null}
    </div>
  );
}

// The page-thread rendering of a reply the worker has not answered yet. One parser pass over a
// very long text takes seconds in the page, so a reply past the auto-fencing limit is parsed block
// by block, as it was while streaming; its text is not auto-fenced there either. A reply whose
// highlighted render is on its way shows its code escaped meanwhile.
export function directHtml(content: string, highlight = true): string {
  if (content.length <= kAutoFenceLimit) return renderMarkdown(content, { highlight });
  const blocks = createStreamingRenderer((block) => renderMarkdown(block, { autoFence: false, highlight })).update(content);
  return blocks.settled.join('') + blocks.tail;
}

// Rendered once per text (and once more when the markdown parser or the code highlighter comes in,
// which the render asked for): the screen renders again on every store change until the worker answers.
function AssistantMarkdown({ html, content, rendering }: { html: string | undefined; content: string; rendering: boolean }) {
  const parts = useSyncExternalStore(watchRendererParts, currentRendererParts);
  const direct = useMemo(() => (html === undefined ? directHtml(content, !rendering) : ''), [html, content, rendering, parts]);
  return <div className="markdown-body" dangerouslySetInnerHTML={{ __html: html ?? direct }} />;
}

function UserText({ content, skillCommands }: { content: string; skillCommands: ReadonlyMap<string, string> | undefined }) {
  const html = useMemo(() => userHtml(content, skillCommands), [content, skillCommands]);
  return <div className="message message-user" dangerouslySetInnerHTML={{ __html: html }} />;
}

function MessageRow(props: {
  message: ChatMessage;
  boundary: ProviderBoundary | null;
  html: string | undefined;
  signedIn: boolean;
  retrying: boolean;
  skillCommands: ReadonlyMap<string, string> | undefined;
  actions: MessageListActions;
}) {
  const { message } = props;
  if (message.type === 'tool_call') {
    return message.toolCall ? <ToolCallCard call={message.toolCall} /> : null;
  }
  if (message.type === 'transition') return <div className="message-transition">{message.content}</div>;
  if (message.type === 'reroute') {
    return (
      <div className="message-reroute">
        <strong>Rerouted</strong> {message.content}
      </div>
    );
  }
  if (message.status === 'error' || props.retrying) {
    return <FailedReply message={message} signedIn={props.signedIn} retrying={props.retrying} actions={props.actions} />;
  }
  if (message.type === 'user') {
    const text = <UserText content={message.content} skillCommands={props.skillCommands} />;
    return (message.files?.length ?? 0) === 0 ? (
      text
    ) : (
      <>
        {text}
        <FileChips message={message} download={props.actions.downloadEmployeeFile} />
      </>
    );
  }
  return (
    <div className="message message-assistant">
      {props.boundary !== null ? <div className="provider-boundary">{boundaryText(props.boundary)}</div> : null}
      <AssistantMarkdown html={props.html} content={message.content} rendering={message.status === 'complete'} />
      <FileChips message={message} download={props.actions.downloadEmployeeFile} />
      {message.status === 'complete' ? <ReplyDetails message={message} /> : null}
      {props.actions.sendFeedback !== undefined && message.status === 'complete' ? (
        <Feedback messageId={message.id} send={props.actions.sendFeedback} />
      ) : null}
    </div>
  );
}

export interface SectionStep {
  index: number;
  total: number;
  summary: string;
}

// The steps of sectioned processing as the reply carries them; anything but a list of
// {index, total, summary} shows nothing.
export function sectionSteps(value: unknown): SectionStep[] | null {
  if (!Array.isArray(value) || value.length === 0) return null;
  const steps: SectionStep[] = [];
  for (const entry of value as unknown[]) {
    if (typeof entry !== 'object' || entry === null) return null;
    const { index, total, summary } = entry as Record<string, unknown>;
    if (!Number.isInteger(index) || !Number.isInteger(total) || typeof summary !== 'string') return null;
    if ((index as number) < 0 || (total as number) < 1) return null;
    steps.push({ index: index as number, total: total as number, summary });
  }
  return steps;
}

function SectionSteps({ steps }: { steps: SectionStep[] }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="reply-sections">
      <button type="button" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
        {`Processed in ${steps.length} ${steps.length === 1 ? 'section' : 'sections'}`}
      </button>
      {open ? (
        <ol>
          {steps.map((step, position) => (
            <li key={position}>
              <strong>{`Section ${step.index + 1} of ${step.total}`}</strong>
              <p>{step.summary}</p>
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}

// Under a finished reply: how long it took and what it cost, its memories, its sections.
function ReplyDetails({ message }: { message: ChatMessage }) {
  const [verb] = useState(() => pickDurationVerb());
  const line = message.duration !== undefined && message.duration > 0 ? durationLine(message.duration, message.cost, verb) : null;
  const steps = useMemo(() => sectionSteps(message.rlmSteps), [message.rlmSteps]);
  return (
    <>
      {line !== null ? <div className="reply-duration">{line}</div> : null}
      <MemoryRow message={message} />
      {steps !== null ? <SectionSteps steps={steps} /> : null}
    </>
  );
}

// A first guess at a row's height before it is drawn: short user rows, replies by their length.
function estimatedHeight(entry: DisplayEntry): number {
  if (entry.kind === 'tool-group') return 48;
  const { message } = entry;
  if (message.type !== 'assistant') return 64;
  return 56 + Math.ceil(message.content.length / 90) * 22;
}

// The copy button's face for two seconds after a click, then its previous one.
async function copyCode(button: HTMLButtonElement, copyText: (text: string) => Promise<void>) {
  const face = (button as HTMLButtonElement & { __face?: string }).__face ?? button.innerHTML;
  (button as HTMLButtonElement & { __face?: string }).__face = face;
  const timers = button as HTMLButtonElement & { __timer?: ReturnType<typeof setTimeout> };
  try {
    await copyText(button.dataset.code ?? '');
    button.innerHTML = '✓<span> Copied!</span>';
    button.classList.add('copied');
  } catch {
    button.textContent = 'Copy failed';
  }
  clearTimeout(timers.__timer);
  timers.__timer = setTimeout(() => {
    button.innerHTML = face;
    button.classList.remove('copied');
    delete (button as HTMLButtonElement & { __face?: string }).__face;
  }, kCopiedFaceMs);
}

export function MessageList(props: MessageListProps) {
  // A chat with messages renders markdown: its parser is sent for as the chat opens.
  const hasMessages = props.messages.length > 0;
  useEffect(() => {
    if (hasMessages) void loadMarkdownParser();
  }, [hasMessages]);
  const entries = useMemo(
    () => displayEntries(props.messages, props.employeeConversation ?? false),
    [props.messages, props.employeeConversation],
  );
  const keys = useMemo(() => entries.map((entry) => (entry.kind === 'tool-group' ? entry.id : entry.message.id)), [entries]);
  const list = useRef<HTMLDivElement>(null);
  const noScroller = useRef<HTMLElement | null>(null);
  const scroller = props.scroller ?? noScroller;
  const rows = useVirtualRows({
    keys: props.scroller === undefined ? [] : keys,
    scroller,
    list,
    estimate: (index) => estimatedHeight(entries[index]!),
    startAtEnd: props.startAtEnd ?? false,
  });
  // A message inside a tool group is brought into view as its group, opened.
  const wanted = props.reveal ?? null;
  const groupId = useMemo(() => {
    if (wanted === null) return null;
    const group = entries.find((entry) => entry.kind === 'tool-group' && entry.calls.some((call) => call.id === wanted.id));
    return group?.kind === 'tool-group' ? group.id : null;
  }, [entries, wanted]);
  const reveal = useMemo(() => (wanted === null || groupId === null ? wanted : { ...wanted, id: groupId }), [wanted, groupId]);
  useRevealRow(
    rows,
    reveal,
    { scroller, list },
    (id) => keys.indexOf(id),
    (found) => props.onRevealed?.(found),
  );
  const shown = rows.virtual ? rows.indexes : entries.map((_, index) => index);
  const onClick = (event: ReactMouseEvent<HTMLDivElement>) => {
    const start = event.target as Element;
    const copy = start.closest<HTMLButtonElement>('.code-copy-btn');
    if (copy !== null) {
      event.preventDefault();
      void copyCode(copy, props.actions.copyText);
      return;
    }
    const chip = start.closest<HTMLButtonElement>('.skill-chip');
    if (chip !== null) {
      props.actions.fillComposer?.(skillChipCommand(chip));
      return;
    }
    const link = start.closest<HTMLAnchorElement>('a.external-link');
    if (link === null) return;
    event.preventDefault();
    const target = link.dataset.externalUrl ?? link.getAttribute('href') ?? '';
    if (target !== '') props.actions.openLink(classifyLink(target, props.projectRoot));
  };
  return (
    <div className="message-list" onClick={onClick} ref={list}>
      {rows.before > 0 ? <div className="message-list-spacer" aria-hidden="true" style={{ height: rows.before }} /> : null}
      {shown.map((index) => {
        const entry = entries[index]!;
        const measured = rows.virtual ? { 'data-index': index, ref: rows.measure } : {};
        return entry.kind === 'tool-group' ? (
          rows.virtual ? (
            <div key={entry.id} {...measured}>
              <ToolGroupCard id={entry.id} calls={entry.calls} revealed={groupId === entry.id} />
            </div>
          ) : (
            <ToolGroupCard key={entry.id} id={entry.id} calls={entry.calls} revealed={groupId === entry.id} />
          )
        ) : (
          <div
            className="message-row"
            key={entry.message.id}
            data-message-id={entry.message.id}
            data-type={entry.message.type}
            data-highlighted={props.highlightedId === entry.message.id ? 'true' : undefined}
            {...measured}
          >
            <MessageRow
              message={entry.message}
              boundary={entry.boundary}
              html={props.renderedHtml.get(entry.message.id)}
              signedIn={props.signedIn}
              retrying={props.retryingId === entry.message.id}
              skillCommands={props.skillCommands}
              actions={props.actions}
            />
          </div>
        );
      })}
      {rows.after > 0 ? <div className="message-list-spacer" aria-hidden="true" style={{ height: rows.after }} /> : null}
    </div>
  );
}
