// One chat screen: a conversation's rows, its streamed reply and the composer that sends its turns.
// Only the screen of the focused, visible pane takes document-wide input. Its turns and their queue
// are useTurnRunner's, the files the next message carries useChatAttachments'.
import { RecordingHandOff } from '../../recording/RecordingHandOff';
import type { VoicePorts } from '../../dictation/voiceInput';
import { useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useStore } from 'zustand';
import type { LinkTarget } from '../../bridge/links';
import type { ChatStore } from '../../conversations/chatStore';
import type { ChatCommands } from '../../conversations/commands';
import type { ConversationStore } from '../../conversations/conversationStore';
import type { ChatMessage } from '../../conversations/messages';
import {
  claimEvent,
  kPendingInputFocusMs,
  kRunSkillEvent,
  kSetChatInputEvent,
  kStatusLineMs,
  readSetChatInput,
  runSlashCommand,
  storeUnsent,
  takeUnsent,
  type SlashContext,
} from './chatScreen';
import { checkEmployeeAttachments, dataUrlOf, isPromptImage, type Attachment } from './attachments';
import { ChatHeader, ConversationControls, type ChatHeaderDeps } from '../../conversations/views/ChatHeader';
import { ComposerChoosers } from './ComposerChoosers';
import './chat.css';
import { Composer } from '../../conversations/views/Composer';
import { pushHistory, type PopupEntry, type SkillEntry } from '../../conversations/views/composer';
import { displayEntries, drawnMessageIds } from '../../conversations/views/messageList';
import type { ChatSkills } from '../skills';
import { createStore } from 'zustand/vanilla';
import { LinkMenu, linkMenuFor, type LinkMenuState } from './LinkMenu';
import type { EmployeeFileDownload } from './FileChips';
import { lazyView } from '../../frame/components/Loading';
import { StreamingRow } from './StreamingRow';
import { ModelPicker, type ModelPickerDeps } from './ModelPicker';
import { ProviderSwitcher, type ProviderSwitcherDeps } from './ProviderSwitcher';
import { PublisherSuggestions, usePublisherSuggestions, withMention } from './PublisherSuggestions';
import type { CatalogPublisher } from '../../mcp/catalog';
import { ActiveToolsetSelector } from '../../mcp/ActiveToolsetSelector';
import { SkillLauncher, type LauncherDialogs, type ThreadSkillsPort } from '../../conversations/views/SkillLauncher';
import type { ToolsetStore } from '../../mcp/toolsets';
import { retryKindOf } from './retryReply';
import { ContextGauge, SummaryCard } from '../CompactionViews';
import { startMarkdownWorker, useMarkdownWorker, type WorkerLike } from '../../conversations/views/useMarkdownWorker';
import { createListPositions, type ListPositions } from '../../conversations/views/listPositions';
import { kNoScrollRequests, useListScroller, type MessageScrollRequests } from '../../conversations/views/useListScroller';
import { alsoForget, useForgetOnSessionEnd } from '../../conversations/views/keptViews';
import { ServicesContext } from '../../frame/services';
import { Icon } from '../../frame/icons';
import { EditorSelectionCard } from '../../editor/EditorSelectionCard';
import type { ChatSelectionStore } from '../../editor/chatSelection';
import { Dialog } from '../../frame/components/Dialog';
import { kTopUpUnavailable } from '../../conversations/walletPort';
import { useServingLine, WaitingTasksPanel, type EmployeeQueuePort } from './EmployeeQueue';
import { kPickUnbuilt, useChatAttachments } from './useChatAttachments';
import { useTurnRunner, type ChatTurns, type CompactionPort } from './useTurnRunner';

// The message list, and the virtual list it draws with, load with the first chat that shows messages;
// the row heights the virtual list keeps are forgotten with the rest of the kept views.
const MessageList = lazyView(async () => {
  const [{ MessageList: List }, { forgetMeasuredHeights }] = await Promise.all([import('./MessageList'), import('../../conversations/views/virtualRows')]);
  alsoForget(forgetMeasuredHeights);
  return List;
});

export type { ChatTurns, CompactionPort } from './useTurnRunner';
export type { MessageScrollRequests } from '../../conversations/views/useListScroller';

export interface ChatScreenDeps {
  conversations: ConversationStore;
  // The code the editor handed over, sent with the next message.
  editorSelection?: ChatSelectionStore;
  messageScroll?: MessageScrollRequests;
  chat: ChatStore;
  commands: Pick<ChatCommands, 'appendInputHistory' | 'getInputHistory'>;
  turns: ChatTurns;
  enterToSend: () => boolean;
  voice?: VoicePorts;
  modelPicker?: ModelPickerDeps;
  header?: ChatHeaderDeps;
  providerSwitcher?: ProviderSwitcherDeps;
  compaction?: CompactionPort;
  skills?: ChatSkills;
  // The skills area's part: a skill dropped on the screen, the recent skill's sync.
  skillThreads?: ThreadSkillsPort;
  launcherDialogs?: LauncherDialogs;
  // The sign-in form the screen's own sign-in prompt shows; without one the shell's prompt is asked.
  signInForm?: (props: { onSuccess: () => void }) => ReactNode;
  // Whether the organization hides the model controls for this conversation.
  modelControlsHidden?: (conversationId: string | null) => boolean;
  // The publisher catalog's suggestions for a free-text task.
  suggestPublishers?: (query: string) => Promise<CatalogPublisher[]>;
  // The toolsets whose active one narrows the publisher tools a turn offers.
  toolsets?: ToolsetStore;
  // Why a turn of this conversation may not run on its provider (the organization's policy, then
  // Privacy Mode), or null.
  turnRefusal?: (conversationId: string) => string | null;
  // An employee conversation's waiting tasks and the header's serving line.
  employeeQueue?: EmployeeQueuePort;
  servingLine?: (employeeId: string, signal: AbortSignal) => Promise<string | null>;
  // Saves an employee's file from its chip in a message.
  downloadEmployeeFile?: EmployeeFileDownload;
  // An employee conversation's header (whose chat it is, its state, its profile) and the name its
  // empty view gives.
  employeeHeader?: (employeeId: string, openProfile: () => void) => ReactNode;
  employeeName?: (employeeId: string) => string;
  attachments: {
    pick: () => Promise<Attachment[]>;
    readDropped: (file: File) => Promise<Attachment>;
    // The images the prompt names by path, found after the attachments.
    detect: (prompt: string, current: readonly Attachment[]) => Promise<Attachment[]>;
    // Whether the backend can read a picked file; without it the picker is offered.
    pickBuilt?: () => Promise<boolean>;
  };
  signedIn: () => boolean;
  requestSignIn: () => void;
  // The slash commands' reach into the rest of the page.
  slash: Omit<SlashContext, 'panel' | 'clearMessages' | 'lastReply' | 'newConversation' | 'requestSignIn'>;
  newConversation: () => Promise<void>;
  openLink: (target: LinkTarget) => void;
  sendFeedback?: (messageId: string, satisfaction: 0 | 1) => Promise<void>;
  projectRoot: () => string | null;
  startWorker?: () => WorkerLike;
  // Where each conversation's list was left; the window's session storage by default.
  listPositions?: ListPositions;
  newId?: () => string;
  now?: () => number;
}

export interface ChatScreenProps {
  deps: ChatScreenDeps;
  // The conversation shown; without one, the store's active conversation.
  threadId: string | null;
  active: boolean;
  // What sits between the messages and the composer: the conversation's approval cards.
  aboveComposer?: ReactNode;
}

const kWelcomeTitle = 'Welcome to Tavro';
const kStickSlackPx = 40;
const kWelcomeText = 'Your AI Agent to create personal skills from your everyday work. Try typing:';
const kExamplePrompt = 'Turn the steps I follow to prepare my weekly report into a skill';

// Conversations whose welcome-view controls were dismissed, for the page session.
const dismissedControls = new Set<string>();
const defaultListPositions = createListPositions();

function lastReplyOf(messages: readonly ChatMessage[]): string | null {
  for (let index = messages.length - 1; index >= 0; index -= 1) {
    const message = messages[index]!;
    if (message.type === 'assistant' && message.content !== '') return message.content;
  }
  return null;
}

type ConversationState = ReturnType<ConversationStore['state']>;

// Whether the state changed only in the growth of this conversation's streamed text.
function onlyStreamGrew(before: ConversationState, after: ConversationState, conversationId: string | null): boolean {
  for (const key of Object.keys(after) as (keyof ConversationState)[]) {
    if (key !== 'streamingContent' && before[key] !== after[key]) return false;
  }
  if (conversationId === null) return true;
  return (before.streamingContent[conversationId] ?? '') !== '' && (after.streamingContent[conversationId] ?? '') !== '';
}

// The screen follows every change of the conversations but its streamed text's growth, which the
// streaming row follows on its own.
function useConversationsButTheStream(conversations: ConversationStore, conversationId: string | null): void {
  const seen = useRef<{ state: ConversationState; conversationId: string | null; version: number } | null>(null);
  const snapshot = () => {
    const state = conversations.view.getState();
    const last = seen.current;
    if (last !== null && last.state === state && last.conversationId === conversationId) return last.version;
    const version = last === null ? 0 : last.conversationId === conversationId && onlyStreamGrew(last.state, state, conversationId) ? last.version : last.version + 1;
    seen.current = { state, conversationId, version };
    return version;
  };
  useSyncExternalStore(conversations.view.subscribe, snapshot);
}

const kNoSkills = createStore<{ installed: SkillEntry[] }>(() => ({ installed: [] }));

export function ChatScreen({ deps, threadId, active, aboveComposer }: ChatScreenProps) {
  const { conversations } = deps;
  const skills = useStore(deps.skills?.store ?? kNoSkills, (state) => state.installed);
  // Kept while the skills are, so the user rows' chips are not worked out again on each stream event.
  const skillCommands = useMemo(() => new Map(skills.map((skill) => [skill.commandName.toLowerCase(), skill.slug])), [skills]);
  const conversationId = threadId ?? conversations.activeConversationId();
  useConversationsButTheStream(conversations, conversationId);
  const pendingInput = useStore(deps.chat.view, (state) => state.pendingInput);
  const retryingId = useStore(deps.chat.view, (state) => state.retryingMessageId);
  // Compaction state lives in the chat-level store; reading it here re-renders the gauge.
  const compacting = useStore(deps.chat.view, (state) => state.isCompacting);
  useStore(deps.chat.view, (state) => state.compactedSummaries);
  const messages = conversationId === null ? [] : conversations.getMessagesFor(conversationId);
  const busy = conversations.getLoadingFor(conversationId);
  const streaming = conversationId === null ? '' : conversations.getStreamingContentFor(conversationId);
  const error = conversations.error();

  const [text, setText] = useState(() => takeUnsent(conversationId));
  const [history, setHistory] = useState<string[]>([]);
  const [status, setStatus] = useState<string | null>(null);
  const suggestions = usePublisherSuggestions(text, { enabled: deps.signedIn(), suggest: deps.suggestPublishers });
  // The installed skills are read again each time a command starts being typed, for its popup.
  const typingCommand = text.startsWith('/');
  useEffect(() => {
    if (typingCommand) void deps.skills?.refresh();
  }, [typingCommand, deps.skills]);
  const [linkMenu, setLinkMenu] = useState<LinkMenuState | null>(null);
  const [signInOpen, setSignInOpen] = useState(false);
  const [, setControlsDismissals] = useState(0);
  const requestSignIn = useCallback(() => {
    if (deps.signInForm !== undefined) setSignInOpen(true);
    else deps.requestSignIn();
  }, [deps]);
  const closeLinkMenu = useCallback(() => setLinkMenu(null), []);
  const positions = deps.listPositions ?? defaultListPositions;
  // The ids the list draws, from the entries it draws: a grouped tool call is shown by its group, a
  // tool result has no row, and an employee chat draws none of its tool audit.
  const employeeChat = conversationId !== null && conversations.findConversation(conversationId)?.employeeId != null;
  const messageIds = useMemo(() => drawnMessageIds(displayEntries(messages, employeeChat)), [messages, employeeChat]);
  // Whether the stored history is in, so a hit it lacks is known to be missing (another profile's
  // chat is not in this view's state, and counts once it has rows).
  const viewState = conversations.view.getState();
  const historyLoaded =
    conversationId !== null &&
    (viewState.messagesHydrated[conversationId] === true ||
      (!viewState.conversations.some((conversation) => conversation.id === conversationId) && messages.length > 0));
  // What the screen keeps past its life (renders, heights, positions, unsent texts) goes with the signed-in user.
  useForgetOnSessionEnd(useContext(ServicesContext));
  const { scroller, content, onScroll, reveal, onRevealed, highlighted, follow } = useListScroller({
    listId: conversationId,
    positions,
    requests: deps.messageScroll ?? kNoScrollRequests,
    has: (id) => messageIds.has(id),
    count: messages.length,
    rowSelector: '.message-list > .message-row[data-message-id]',
    slackPx: kStickSlackPx,
    unmet: { loaded: historyLoaded, show: (line) => setStatusLine(line) },
  });
  const runner = useTurnRunner(deps, conversationId, {
    requestSignIn,
    onTurnStart: () => {
      setText('');
      follow();
    },
  });
  const { shown } = runner;
  const files = useChatAttachments(deps, { active, shown, setError: (line) => conversations.setError(line) });
  const root = useRef<HTMLDivElement>(null);
  const textNow = useRef(text);
  textNow.current = text;
  const startWorker = deps.startWorker ?? startMarkdownWorker;
  const rendered = useMarkdownWorker(messages, startWorker);

  const focusComposer = useCallback(() => {
    const area = root.current?.querySelector<HTMLTextAreaElement>('.composer-input');
    if (!area) return;
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }, []);

  const showStatus = useRef<ReturnType<typeof setTimeout> | null>(null);
  const setStatusLine = useCallback((line: string | null) => {
    if (line === null) return;
    setStatus(line);
    if (showStatus.current !== null) clearTimeout(showStatus.current);
    showStatus.current = setTimeout(() => setStatus(null), kStatusLineMs);
  }, []);
  useEffect(
    () => () => {
      if (showStatus.current !== null) clearTimeout(showStatus.current);
    },
    [],
  );

  // The unsent text follows the conversation, and is kept when the screen closes.
  useEffect(() => {
    setText(takeUnsent(conversationId));
    return () => storeUnsent(conversationId, textNow.current);
  }, [conversationId]);

  useEffect(() => {
    if (conversationId === null || conversations.findConversation(conversationId)?.employeeId == null) return;
    deps.turns.followWaitingTasks?.(conversationId).catch((error: unknown) => console.warn('[orchestrator] Employee tasks unavailable:', error));
  }, [conversations, conversationId, deps.turns]);

  useEffect(() => {
    if (conversationId === null) return;
    conversations.pinMessages(conversationId);
    void conversations.ensureMessagesLoaded(conversationId);
    return () => conversations.unpinMessages(conversationId);
  }, [conversations, conversationId]);

  useEffect(() => {
    if (active && conversations.error() !== null) conversations.setError(null);
  }, [active, conversations, conversationId]);

  useEffect(() => {
    // An empty history stays the same list, so opening a conversation without one draws nothing again.
    const replace = (next: string[]) => setHistory((shown) => (shown.length === 0 && next.length === 0 ? shown : next));
    replace([]);
    if (conversationId === null) return;
    let current = true;
    deps.commands.getInputHistory(conversationId).then(
      (stored) => {
        if (current) replace(stored.slice(-200));
      },
      (failure: unknown) => {
        console.warn('[ChatContent] Failed to load input history:', failure);
        if (current) replace([]);
      },
    );
    return () => {
      current = false;
    };
  }, [deps.commands, conversationId]);

  const slashContext = (): SlashContext => ({
    ...deps.slash,
    panel: 'chat',
    clearMessages: () => conversations.clearMessages(conversationId),
    lastReply: () => lastReplyOf(messages),
    newConversation: deps.newConversation,
    requestSignIn,
  });

  const submit = async (typed: string, options: { skipAuthGate: boolean } = { skipAuthGate: false }) => {
    const trimmed = typed.trim();
    const attached = files.attachments;
    if ((trimmed === '' && attached.length === 0) || conversationId === null) return;
    if (trimmed !== '') {
      setHistory((current) => pushHistory(current, trimmed));
      deps.commands.appendInputHistory(conversationId, trimmed).catch((failure: unknown) => {
        console.warn('[ChatContent] Failed to persist input history:', failure);
      });
    }
    if (trimmed.startsWith('/') && attached.length === 0) {
      const line = await runSlashCommand(trimmed, slashContext());
      if (line !== undefined) {
        setText('');
        setStatusLine(line);
        return;
      }
      if (await runner.sendSkill(conversationId, trimmed, () => setText(''))) return;
    }
    if (!deps.signedIn()) {
      if (!options.skipAuthGate) requestSignIn();
      return;
    }
    const employee = conversations.findConversation(conversationId)?.employeeId != null;
    if (employee && attached.length > 0) {
      const { refusals } = checkEmployeeAttachments(attached);
      if (refusals.length > 0) {
        conversations.setError(`Your message was not sent. ${refusals.join(' ')}`);
        return;
      }
    }
    if (!employee && runner.queueIfRunning(conversationId, trimmed)) {
      setText('');
      return;
    }
    files.clear();
    await runner.send(conversationId, trimmed, attached);
  };
  const submitNow = useRef(submit);
  submitNow.current = submit;

  const runEntry = (entry: PopupEntry) => {
    if (entry.kind === 'command') void submitNow.current(`/${entry.name}`);
  };

  // Window events reach only the active screen; an auto-send is taken by one screen alone.
  useEffect(() => {
    if (!active) return;
    const onSetInput = (event: Event) => {
      const input = readSetChatInput((event as CustomEvent).detail);
      if (input === null || !claimEvent(event)) return;
      setText(input.text);
      requestAnimationFrame(focusComposer);
      if (input.autoSend) setTimeout(() => void submitNow.current(input.text, { skipAuthGate: input.skipAuthGate }), 0);
    };
    const onRunSkill = (event: Event) => {
      const detail = (event as CustomEvent).detail as { kind?: unknown; threadId?: unknown; skill?: { slug?: unknown } } | null;
      if (detail?.kind !== 'chat' || detail.threadId !== shown.current || typeof detail.skill?.slug !== 'string') return;
      if (!claimEvent(event)) return;
      setText(`/${detail.skill.slug} `);
      requestAnimationFrame(focusComposer);
    };
    window.addEventListener(kSetChatInputEvent, onSetInput);
    window.addEventListener(kRunSkillEvent, onRunSkill);
    return () => {
      window.removeEventListener(kSetChatInputEvent, onSetInput);
      window.removeEventListener(kRunSkillEvent, onRunSkill);
    };
  }, [active, focusComposer]);

  // Text another panel hands over replaces the composer of the active screen.
  useEffect(() => {
    if (!active || pendingInput === null) return;
    setText(pendingInput);
    deps.chat.setPendingInput(null);
    const timer = setTimeout(focusComposer, kPendingInputFocusMs);
    return () => clearTimeout(timer);
  }, [active, pendingInput, deps.chat, focusComposer]);

  const retry = (message: ChatMessage) => {
    if (conversationId === null) return;
    switch (retryKindOf(message)) {
      case 'request':
        void deps.turns.retryReply?.(conversationId, message.id, { userStarted: true });
        return;
      case 'employee':
        void deps.turns.retryEmployeeRequest?.(conversationId, message);
        return;
      case 'last-turn':
        void deps.turns.retryLastTurn?.(conversationId);
        return;
    }
  };

  // The busy or held reply goes; the prompt it answered is sent again with that message's files.
  const sendAgain = (message: ChatMessage) => {
    if (conversationId === null || message.request === undefined) return;
    const asked = conversations.getMessagesFor(conversationId).find((entry) => entry.id === message.request?.userMessageId);
    conversations.removeMessage(message.id, conversationId);
    void deps.turns.send(conversationId, message.request.prompt, asked?.images ?? [], message.request.userMessageId ?? asked?.id ?? '');
  };

  const employeeId = conversationId === null ? null : (conversations.findConversation(conversationId)?.employeeId ?? null);
  const servingLine = useServingLine(deps.servingLine, employeeId, active);

  const compactionShown = deps.compaction !== undefined && conversationId !== null && conversations.activeConversationId() === conversationId;
  const summary = compactionShown ? deps.compaction!.compaction.compactedSummary() : null;
  const sessionsUnavailable = deps.slash.panelUnavailable?.('sessions') ?? null;
  const employeeHead =
    employeeId !== null && deps.employeeHeader !== undefined
      ? deps.employeeHeader(employeeId, () => deps.slash.emit('tavro:open-employee-detail', { employeeId }))
      : null;
  const employeeShownName = employeeId !== null ? (deps.employeeName?.(employeeId) ?? null) : null;
  const headerControls = (
    <>
      {employeeHead}
      <button
        type="button"
        className="chat-sessions-open"
        aria-disabled={sessionsUnavailable !== null ? true : undefined}
        title={sessionsUnavailable ?? 'Open the runtime sessions of this chat'}
        onClick={() => {
          if (sessionsUnavailable === null) deps.slash.openPanel('sessions');
        }}
      >
        Sessions
      </button>
      {servingLine !== null ? <span className="employee-serving-line">{servingLine}</span> : null}
      {deps.providerSwitcher !== undefined && conversationId !== null ? (
        <ProviderSwitcher deps={deps.providerSwitcher} threadId={conversationId} />
      ) : null}
      {compactionShown && messages.length > 0 ? (
        <ContextGauge
          percent={deps.compaction!.compaction.contextUsagePercent()}
          tokens={deps.compaction!.compaction.estimatedTokens()}
          compacting={compacting}
          {...(messages.length > deps.compaction!.settings().preserve
            ? { onCompact: () => void deps.compaction!.compaction.compactConversation(deps.compaction!.settings().preserve) }
            : {})}
        />
      ) : null}
    </>
  );

  const stop = () => {
    if (conversationId === null) return;
    const conversation = conversations.findConversation(conversationId);
    if (conversation?.employeeId == null) runner.clearQueue();
    void deps.turns.stop(conversationId);
  };

  return (
    <div className="chat-screen" ref={root} data-active={active ? 'true' : undefined} data-conversation-id={conversationId ?? undefined}>
      {files.dragging ? <div className="drop-overlay">Drop files to attach</div> : null}
      {signInOpen && deps.signInForm !== undefined ? (
        <Dialog title="Sign in to use Tavro" backdropCloses={false} onClose={() => setSignInOpen(false)} className="modal chat-sign-in">
          <p>Sign in to chat with Tavro, or add your own API key in Settings.</p>
          {deps.signInForm({ onSuccess: () => setSignInOpen(false) })}
          <button type="button" onClick={() => setSignInOpen(false)}>
            Cancel
          </button>
        </Dialog>
      ) : null}
      {deps.header !== undefined && conversationId !== null ? (
        <ChatHeader deps={deps.header} conversationId={conversationId} messages={messages} leading={headerControls} />
      ) : (
        <div className="chat-header">{headerControls}</div>
      )}
      <div
        className="chat-messages"
        ref={scroller}
        onScroll={onScroll}
        onClick={(event) => {
          // A link in a reply still streaming opens as it will in its stored row, which the list
          // handles itself.
          if ((event.target as Element).closest('.message-list') !== null) return;
          const link = linkMenuFor(event, deps.projectRoot(), '');
          if (link === null) return;
          event.preventDefault();
          deps.openLink(link.target);
        }}
        onContextMenu={(event) => {
          const menu = linkMenuFor(event, deps.projectRoot(), window.getSelection()?.toString() ?? '');
          if (menu === null) return;
          event.preventDefault();
          setLinkMenu(menu);
        }}
      >
        <div className="chat-messages-content" ref={content}>
        {summary !== null ? <SummaryCard summary={summary} onClear={() => void deps.compaction!.compaction.clearCompactedSummary()} /> : null}
        {messages.length === 0 && streaming === '' ? (
          <div className="chat-welcome">
            {employeeShownName !== null ? (
              // An employee's chat names whose it is; Tavro's skill prompt is not for it.
              <>
                <h2>{`Chat with ${employeeShownName}`}</h2>
                <p>{`What you send here goes to ${employeeShownName}.`}</p>
              </>
            ) : (
              <>
                <h2>{kWelcomeTitle}</h2>
                <p>{kWelcomeText}</p>
                <button
                  type="button"
                  className="chat-example-prompt"
                  onClick={() => {
                    setText(kExamplePrompt);
                    requestAnimationFrame(focusComposer);
                  }}
                >
                  {kExamplePrompt}
                </button>
              </>
            )}
            {deps.header !== undefined && conversationId !== null && !dismissedControls.has(conversationId) ? (
              <div className="chat-welcome-controls">
                <button
                  type="button"
                  className="chat-welcome-controls-dismiss"
                  aria-label="Dismiss conversation controls"
                  title="Dismiss conversation controls"
                  onClick={() => {
                    dismissedControls.add(conversationId);
                    setControlsDismissals((count) => count + 1);
                  }}
                >
                  <Icon name="close" />
                </button>
                <ConversationControls privacy={deps.header.privacy} conversationId={conversationId} />
              </div>
            ) : null}
          </div>
        ) : (
          <MessageList
            key={conversationId ?? ''}
            scroller={scroller}
            startAtEnd={reveal === null}
            reveal={reveal}
            onRevealed={onRevealed}
            highlightedId={highlighted}
            messages={messages}
            employeeConversation={employeeChat}
            renderedHtml={rendered}
            projectRoot={deps.projectRoot()}
            signedIn={deps.signedIn()}
            retryingId={retryingId}
            skillCommands={skillCommands}
            actions={{
              openLink: deps.openLink,
              copyText: deps.slash.copyText,
              retry,
              sendAgain,
              openApproval: (employeeId) => deps.slash.emit('tavro:open-employee-detail', { employeeId }),
              ...(deps.downloadEmployeeFile !== undefined ? { downloadEmployeeFile: deps.downloadEmployeeFile } : {}),
              fillComposer: (value) => {
                setText(value);
                requestAnimationFrame(focusComposer);
              },
              topUp: () => {
                const wallet = deps.slash.wallet?.();
                if (wallet === undefined) deps.slash.emit('tavro:open-deposit');
                else wallet?.openTopUp();
              },
              topUpUnavailable: deps.slash.wallet !== undefined && deps.slash.wallet() === null ? kTopUpUnavailable : null,
              signIn: requestSignIn,
              ...(deps.sendFeedback !== undefined ? { sendFeedback: deps.sendFeedback } : {}),
            }}
          />
        )}
        {conversationId !== null ? (
          <StreamingRow conversations={conversations} conversationId={conversationId} startWorker={startWorker} />
        ) : null}
        </div>
      </div>
      {linkMenu !== null ? (
        <LinkMenu menu={linkMenu} open={deps.openLink} copyText={deps.slash.copyText} onClose={closeLinkMenu} />
      ) : null}
      {deps.employeeQueue !== undefined && employeeId !== null && conversationId !== null ? (
        <WaitingTasksPanel port={deps.employeeQueue} conversationId={conversationId} messages={messages} />
      ) : null}
      {aboveComposer}
      {deps.editorSelection !== undefined ? <EditorSelectionCard store={deps.editorSelection} /> : null}
      {error !== null && active ? (
        <div className="chat-error" role="alert">
          <span>{error}</span>
          <button type="button" onClick={() => conversations.setError(null)}>
            Dismiss
          </button>
        </div>
      ) : null}
      <PublisherSuggestions
        state={suggestions.state}
        onDismiss={suggestions.dismiss}
        onChoose={(publisher) => {
          setText((current) => withMention(current, publisher.slug));
          suggestions.close();
          requestAnimationFrame(focusComposer);
        }}
      />
      <RecordingHandOff active={active} text={() => text} setText={setText} focus={focusComposer} />
      {files.attachments.length > 0 ? (
        <ul className="attachment-bar">
          {files.attachments.map((attachment, index) => (
            <li key={`${attachment.name}:${index}`}>
              {isPromptImage(attachment.mimeType) ? <img className="attachment-thumb" alt="" src={dataUrlOf(attachment)} /> : null}
              <span>{attachment.name}</span>
              <button
                type="button"
                aria-label={`Remove ${attachment.name}`}
                onClick={() => files.remove(index)}
              >
                <Icon name="close" />
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <button
        type="button"
        className="attach-button"
        aria-label="Attach files"
        disabled={!files.pickBuilt}
        title={files.pickBuilt ? undefined : kPickUnbuilt}
        onClick={() => void files.pick()}
      >
        Attach
      </button>
      {files.pickBuilt ? null : <span className="control-reason attach-reason">{kPickUnbuilt}</span>}
      <Composer
        panel="chat"
        text={text}
        onText={setText}
        history={history}
        skills={skills}
        enterToSend={deps.enterToSend()}
        busy={busy}
        hasAttachments={files.attachments.length > 0}
        placeholder={busy ? 'Type to queue message...' : 'Ask Tavro anything... (type / for commands)'}
        onSubmit={() => void submit(text)}
        onStop={stop}
        onRunCommand={runEntry}
        {...(deps.voice !== undefined ? { voice: deps.voice } : {})}
      />
      {/* Always mounted, so a screen reader announces each new line. */}
      <p className={status !== null ? 'composer-status' : 'composer-status visually-hidden'} role="status">
        {status ?? ''}
      </p>
      <div className="composer-controls">
        {deps.modelControlsHidden?.(conversationId) !== true ? (
          <>
            {deps.modelPicker !== undefined ? <ModelPicker deps={deps.modelPicker} threadId={conversationId} /> : null}
            {conversationId !== null ? <ComposerChoosers store={conversations} conversationId={conversationId} /> : null}
          </>
        ) : null}
        {deps.toolsets !== undefined ? <ActiveToolsetSelector toolsets={deps.toolsets} /> : null}
        {deps.skills !== undefined ? (
          <SkillLauncher
            skills={skills}
            userTexts={messages.filter((m) => m.role === 'user').map((m) => m.content)}
            onFill={(value) => {
              setText(value);
              requestAnimationFrame(focusComposer);
            }}
            {...(deps.skillThreads !== undefined ? { port: deps.skillThreads } : {})}
            {...(deps.launcherDialogs !== undefined ? { dialogs: deps.launcherDialogs } : {})}
          />
        ) : null}
      </div>
      {runner.queued > 0 ? (
        <p className="composer-queue">
          {`${runner.queued} message${runner.queued === 1 ? '' : 's'} queued`}
          <button type="button" onClick={runner.clearQueue}>
            Clear
          </button>
        </p>
      ) : null}
    </div>
  );
}
