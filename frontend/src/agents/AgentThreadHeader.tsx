// The head of an agent thread: the paired line, then the row with the usage and MCP indicators
// on the left and, on the right, the account control, code review, "Compact", copy, Notes,
// "Clear", "Privacy", the connected-account switcher and the thread provider switcher (each of the
// last two mounted where its area gives it); under it the Privacy Mode banner and panel and the
// review error line.
import { useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';
import type { ChatMessage } from '../conversations/messages';
import type { PrivacyStore } from '../conversations/privacyStore';
import { ConversationControls } from '../conversations/views/ChatHeader';
import { chatTranscript, kPrivilegedHeader } from '../conversations/views/messageList';
import { kClearUnbuilt, useBuilt } from '../conversations/views/useBuilt';
import type { AgentStore } from './agentStore';
import { AgentAccountControl, AgentMcpIndicator, AgentUsageIndicator, type McpControlPorts } from './AgentSessionControls';
import { splitThinkTags } from './thinkTags';
import { kPairedTypes, type AgentMessage } from './types';
import { Icon } from '../frame/icons';
import { Menu, MenuItem } from '../frame/components/Menu';
import { Toolbar } from '../frame/components/Toolbar';

const kClearNoSession = 'There is no agent session to clear yet';

export interface HeaderPorts {
  confirm: (text: string, options: { title: string; kind?: 'warning' }) => Promise<boolean>;
  alert: (text: string) => void;
  mcp: McpControlPorts;
  preserveCount: () => number;
  copyText: (text: string) => Promise<void>;
  // The transcript with its heading, export line and rule, saved as a note (which then opens).
  saveToNotes: (transcript: string) => Promise<void>;
  // Absent where the chat area is not made: no Privacy Mode, no panel.
  privacy?: Pick<PrivacyStore, 'getConversationPrivacy' | 'setConversationPrivacy' | 'store'> | undefined;
  now?: () => Date;
  // Whether the backend can clear a history; without it Clear is offered.
  historyClearBuilt?: (() => Promise<boolean>) | undefined;
}

const kAgentHistoryHeading = '# Agent Chat History';
const kNotesRefusal = 'Cloud Notes export is disabled for Privacy Mode';
const kReviewAgentTypes = new Set(['codex', 'claude-code']);

export const kReviewScopes: readonly { label: string; hint: string; target: Record<string, unknown> }[] = [
  { label: 'Uncommitted changes', hint: 'Staged, unstaged, and untracked', target: { type: 'uncommittedChanges' } },
  { label: 'Against main', hint: 'Current branch compared with main', target: { type: 'baseBranch', branch: 'main' } },
  { label: 'Last commit', hint: 'Review only HEAD', target: { type: 'commit', sha: 'HEAD', title: 'Last commit' } },
];

// The agent transcript as the chat's exporter reads it: said text only, reasoning left out.
export function agentHistory(messages: readonly AgentMessage[], options: { privacyMode: boolean; exportedAt?: string }): string | null {
  const spoken = messages
    .filter((m) => m.type === 'user' || m.type === 'assistant')
    .map((m) => ({ ...m, content: m.type === 'assistant' ? splitThinkTags(m.content).content : m.content }) as unknown as ChatMessage);
  return chatTranscript(spoken, { ...options, heading: kAgentHistoryHeading });
}

const kNoPrivacy = createStore(() => ({}));

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

const kPairedTitles: Record<string, string> = { 'planner-runner': '🧭 Planner + Runner', 'claude-codex': '🤝 Claude + Codex' };

export function pairedStateText(paired: unknown): string {
  const record = (typeof paired === 'object' && paired !== null ? paired : {}) as {
    state?: string;
    planner?: { label?: string };
    executor?: { label?: string };
  };
  const planner = record.planner?.label || 'Claude';
  const executor = record.executor?.label || 'Codex';
  switch (record.state) {
    case 'planning':
      return `${planner} planning`;
    case 'executing':
      return `${executor} editing`;
    case 'reviewing':
      return `${planner} reviewing`;
    case 'waiting-approval':
      return 'Waiting for approval';
    default:
      return 'Idle';
  }
}

export function AgentThreadHeader(props: {
  agents: AgentStore;
  threadId: string;
  ports: HeaderPorts;
  // Filled by the areas that own them; each stays empty until then.
  connectedAccountSwitcher?: ReactNode;
  providerSwitcher?: ReactNode;
}) {
  const { agents, threadId, ports } = props;
  useStore(agents.store);
  useStore(ports.privacy?.store ?? kNoPrivacy);
  const [compacting, setCompacting] = useState(false);
  const [privacyOpen, setPrivacyOpen] = useState(false);
  const [reviewMenu, setReviewMenu] = useState(false);
  const [reviewStartError, setReviewStartError] = useState<string | null>(null);
  const session = agents.getSessionForConversation(threadId);
  const messages = agents.getMessagesForConversation(threadId);
  const agentType = session?.info.agentType ?? '';
  const paired = kPairedTypes.has(agentType);
  const busy = compacting || agents.isCompacting(threadId);
  const privacyMode = ports.privacy?.getConversationPrivacy(threadId).privileged === true;
  const reviewing = session?.isReviewing === true;
  const turnInFlight = session?.info.status === 'prompting' || agents.isTurnInFlight(threadId);
  const reviewBlocked = reviewing || turnInFlight;
  const compact = async () => {
    if (!session) return;
    const keep = ports.preserveCount();
    if (messages.length <= keep) {
      ports.alert('Not enough messages to compact');
      return;
    }
    if (!(await ports.confirm(`Compact older messages, preserving the most recent ${keep}?`, { title: 'Compact Conversation' }))) return;
    setCompacting(true);
    try {
      await agents.compactAgentConversation(session.info.id, keep, { mode: 'reactive' });
    } finally {
      setCompacting(false);
    }
  };
  const copy = async () => {
    const transcript = agentHistory(messages, { privacyMode });
    if (transcript === null) {
      ports.alert('No chat history to copy');
      return;
    }
    try {
      await ports.copyText(transcript);
      ports.alert('Chat history copied to clipboard!');
    } catch {
      ports.alert('Failed to copy chat history');
    }
  };
  const saveNote = async () => {
    if (privacyMode) {
      ports.alert(`${kNotesRefusal}.`);
      return;
    }
    const transcript = agentHistory(messages, { privacyMode, exportedAt: (ports.now ?? (() => new Date()))().toLocaleString() });
    if (transcript !== null) await ports.saveToNotes(transcript);
  };
  const clearBuilt = useBuilt(ports.historyClearBuilt);
  // Why Clear is off, shown beside it.
  const clearReason = !clearBuilt ? kClearUnbuilt : !session ? kClearNoSession : null;
  const clear = async () => {
    if (!session) return;
    if (!(await ports.confirm('Clear all agent chat history for this session?', { title: 'Clear Agent Chat', kind: 'warning' }))) return;
    try {
      await agents.clearSessionMessages(session.info.id);
    } catch (error) {
      ports.alert(`Failed to clear agent chat history: ${error instanceof Error ? error.message : String(error)}`);
    }
  };
  const review = async (target: Record<string, unknown>) => {
    setReviewMenu(false);
    if (!session || reviewBlocked) return;
    setReviewStartError(null);
    try {
      await agents.startCodeReview(target, session.info.id);
    } catch (error) {
      setReviewStartError(messageOf(error));
    }
  };
  const reviewError = reviewStartError ?? session?.reviewError ?? null;
  return (
    <>
      {paired ? (
        <div className="agent-paired-header" data-testid="agent-paired-header">
          <span>{kPairedTitles[agentType]}</span>
          <span>{pairedStateText(session?.paired)}</span>
        </div>
      ) : null}
      <div className="agent-chat-header" data-testid="agent-chat-account-header">
        <div className="agent-chat-header-left">
          {session ? <AgentUsageIndicator usage={session.usage} /> : null}
          {session ? <AgentMcpIndicator agents={agents} session={session} ports={ports.mcp} /> : null}
        </div>
        <div className="agent-chat-header-right">
          {session ? <AgentAccountControl agents={agents} threadId={threadId} agentType={agentType} hasMessages={messages.length > 0} /> : null}
          <Toolbar
            label="Thread actions"
            primary={
              session && kReviewAgentTypes.has(agentType) ? (
                <span className="agent-review-split">
                  <button
                    type="button"
                    className="btn btn-secondary"
                    data-testid="agent-review-changes"
                    title="Review staged, unstaged, and untracked changes"
                    disabled={reviewBlocked}
                    onClick={() => void review(kReviewScopes[0]!.target)}
                  >
                    {reviewing ? 'Reviewing…' : 'Review changes'}
                  </button>
                  <Menu
                    open={reviewMenu}
                    onOpenChange={setReviewMenu}
                    align="end"
                    className="agent-review-menu"
                    label="Code review scope"
                    trigger={
                      <button type="button" className="btn btn-secondary" aria-label="Choose code review scope" disabled={reviewBlocked}>
                        <Icon name="chevronDown" />
                      </button>
                    }
                  >
                    {kReviewScopes.map((scope) => (
                      <MenuItem key={scope.label} onSelect={() => void review(scope.target)}>
                        {scope.label} <small>{scope.hint}</small>
                      </MenuItem>
                    ))}
                  </Menu>
                </span>
              ) : null
            }
            actions={
              messages.length > 0
                ? [
                    ...(!paired
                      ? [
                          {
                            key: 'compact',
                            label: busy ? 'Compacting...' : 'Compact',
                            title: 'Compact older messages',
                            disabled: busy || !session,
                            testId: 'agent-compact',
                            onSelect: () => void compact(),
                          },
                        ]
                      : []),
                    { key: 'copy', label: 'Copy', title: 'Copy all chat history', testId: 'agent-copy-history', onSelect: () => void copy() },
                    {
                      key: 'notes',
                      label: 'Notes',
                      title: privacyMode ? kNotesRefusal : 'Download chat history',
                      ariaDisabled: privacyMode,
                      testId: 'agent-save-notes',
                      onSelect: () => void saveNote(),
                    },
                    { key: 'clear', label: 'Clear', title: clearReason ?? undefined, disabled: clearReason !== null, testId: 'agent-clear', onSelect: () => void clear() },
                    ...(ports.privacy
                      ? [{ key: 'privacy', label: 'Privacy', pressed: privacyOpen, testId: 'agent-privacy', onSelect: () => setPrivacyOpen(!privacyOpen) }]
                      : []),
                  ]
                : []
            }
          />
          {messages.length > 0 && clearReason !== null ? (
            <span className="control-reason" data-testid="agent-clear-reason">
              {clearReason}
            </span>
          ) : null}
          <span data-testid="oauth-account-switcher-slot">{props.connectedAccountSwitcher}</span>
          <span data-testid="thread-provider-switcher-slot">{props.providerSwitcher}</span>
        </div>
      </div>
      {privacyMode ? (
        <div className="privacy-banner" role="note" aria-label="Privacy Mode enabled">
          <strong>{kPrivilegedHeader}</strong>
          <span>Memory, history sync, cloud Notes export, local search indexing, and non-local providers are blocked for this conversation.</span>
        </div>
      ) : null}
      {privacyOpen && ports.privacy ? (
        <section className="privacy-panel" aria-label="Where this conversation can go">
          <ConversationControls privacy={ports.privacy} conversationId={threadId} />
        </section>
      ) : null}
      {reviewError ? (
        <div className="agent-review-error" data-testid="agent-review-error" role="alert">
          {reviewError}
        </div>
      ) : null}
    </>
  );
}
