// The cards of an agent thread's tool calls: one call with its live output and subagent
// transcript, a group of calls with its page-wide open and tail state, the persisted plan and a
// file diff; and the thread-wide values the cards read from their context.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { collapseLongOutput } from '../conversations/views/collapse';
import { renderMarkdown } from '../conversations/views/markdown';
import { groupViewState, TailToggle, type GroupViewState } from '../conversations/views/workingViews';
import { Icon } from '../frame/icons';
import { Tooltip } from '../frame/components/Popover';
import { GuardianOutcome, type GuardianOverridePorts } from './RequestCards';
import type { GuardianReview } from './requestRules';
import { cut, lineDiff, outputLines, outputSize, relativeToFolder, toolCallSummary, toolGroupSummary, toolIcon, toolStatusChip } from './threadView';
import { ToolSignInPrompt } from './ToolSignInPrompt';
import type { AgentMessage } from './types';

const str = (value: unknown) => (typeof value === 'string' ? value : '');

// The automatic review's override reaches every tool-call card, nested ones too.
const GuardianPorts = createContext<GuardianOverridePorts | undefined>(undefined);
// The serving session of the shown thread: an override goes to it before the call's own session.
const ShownSession = createContext<string | null>(null);
// The thread's project folder, which tool summaries show their paths from.
const ProjectFolder = createContext<string | null>(null);
// The message a scroll request brought into view, marked for a moment.
const HighlightedMessage = createContext<string | null>(null);

export interface ThreadCardValues {
  guardian: GuardianOverridePorts | undefined;
  sessionId: string | null;
  projectRoot: string | null;
  highlighted: string | null;
}

// What every card of one thread reads, nested ones too.
export function ThreadCardContexts({ values, children }: { values: ThreadCardValues; children: ReactNode }) {
  return (
    <GuardianPorts.Provider value={values.guardian}>
      <ShownSession.Provider value={values.sessionId}>
        <ProjectFolder.Provider value={values.projectRoot}>
          <HighlightedMessage.Provider value={values.highlighted}>{children}</HighlightedMessage.Provider>
        </ProjectFolder.Provider>
      </ShownSession.Provider>
    </GuardianPorts.Provider>
  );
}

export const useHighlightedMessage = () => useContext(HighlightedMessage);

export function Markdown({ html }: { html: string }) {
  return <div className="markdown-body" dangerouslySetInnerHTML={{ __html: html }} />;
}

// A finished row's text rendered once per text: the thread renders again on every streamed flush.
export function StoredMarkdown({ html, source, highlight }: { html?: string | undefined; source: string; highlight: boolean }) {
  const shown = useMemo(() => html ?? renderMarkdown(source, { highlight }), [html, source, highlight]);
  return <Markdown html={shown} />;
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

export function ToolGroup({ id, messages, all }: { id: string; messages: readonly AgentMessage[]; all: readonly AgentMessage[] }) {
  const highlighted = useHighlightedMessage();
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

export function DiffCard({ diff, onViewDiff }: { diff: Record<string, unknown>; onViewDiff?: ((diff: Record<string, unknown>) => void) | undefined }) {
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
