// The screen of one local coding-agent thread: the transcript as the agent store holds it, the
// text still streaming, the list with its scroller and the clicks on links and skill chips. The
// rows are in MessageRows.tsx, the tool-call cards in ToolCards.tsx, the plan and subagents in
// ThreadPanels.tsx.
import { useContext, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { classifyLink, type LinkTarget } from '../bridge/links';
import { openUrl } from '../bridge/opener';
import type { ChatMessage } from '../conversations/messages';
import { collapseLongOutput } from '../conversations/views/collapse';
import { codeLike, kWholeTextLimit, renderMarkdown } from '../conversations/views/markdown';
import { SettledBlocks } from '../conversations/views/SettledBlocks';
import { createStreamingRenderer } from '../conversations/views/streamingMarkdown';
import { startMarkdownWorker, useMarkdownWorker, type WorkerLike } from '../conversations/views/useMarkdownWorker';
import { forgetMeasuredHeights, useRevealRow, useVirtualRows } from '../conversations/views/virtualRows';
import { createListPositions, type ListPositions } from '../conversations/views/listPositions';
import { kNoScrollRequests, useListScroller, type MessageScrollRequests } from '../conversations/views/useListScroller';
import { alsoForget, useForgetOnSessionEnd } from '../conversations/views/keptViews';
import { kSetChatInputEvent } from '../conversations/views/screenRules';
import { skillChipCommand } from '../conversations/views/userText';
import { ThinkingBlock } from '../conversations/views/workingViews';
import { ServicesContext } from '../frame/services';
import { invoke } from '../bridge/invoke';
import type { AgentStore } from './agentStore';
import { AgentNotices } from './AgentNotices';
import { FileRewindDialog, prepareRewindPreview, type RewindPreview } from './FileRewindDialog';
import { CompactedSummaryCard, MessageItem, WorkingIndicator, type ThreadViewActions } from './MessageRows';
import { PendingRequests, type GuardianOverridePorts, type PendingLists, type RequestAnswers } from './RequestCards';
import { splitThinkTags } from './thinkTags';
import { PlanPanel, SubagentTree } from './ThreadPanels';
import { groupTranscript, type SubagentRow, type TranscriptItem } from './threadView';
import { Markdown, ThreadCardContexts, ToolGroup } from './ToolCards';
import { isAgentType, kPairedTypes, type AgentMessage, type CompactedAgentSummary } from './types';

export type { ThreadViewActions } from './MessageRows';
export { SkillCommands } from './MessageRows';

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
// The virtual list's row heights go with the rest of what the screens keep.
alsoForget(forgetMeasuredHeights);

const kFollowSlackPx = 80;
const kNoticeMs = 4_000;
const defaultListPositions = createListPositions();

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
    <ThreadCardContexts values={{ guardian: props.guardian, sessionId: props.sessionId ?? null, projectRoot: props.projectRoot ?? null, highlighted }}>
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
    </ThreadCardContexts>
  );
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
