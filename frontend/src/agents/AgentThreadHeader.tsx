// The head of an agent thread: the paired line, then the row with the usage and MCP indicators
// on the left and, on the right, the account control, "Compact", the connected-account switcher
// and the thread provider switcher (each of the last two mounted where its area gives it).
import { useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import type { AgentStore } from './agentStore';
import { AgentAccountControl, AgentMcpIndicator, AgentUsageIndicator, type McpControlPorts } from './AgentSessionControls';
import { kPairedTypes } from './types';

export interface HeaderPorts {
  confirm: (text: string, options: { title: string }) => Promise<boolean>;
  alert: (text: string) => void;
  mcp: McpControlPorts;
  preserveCount: () => number;
}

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
  const [compacting, setCompacting] = useState(false);
  const session = agents.getSessionForConversation(threadId);
  const messages = agents.getMessagesForConversation(threadId);
  const agentType = session?.info.agentType ?? '';
  const paired = kPairedTypes.has(agentType);
  const busy = compacting || agents.isCompacting(threadId);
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
          {messages.length > 0 && !paired ? (
            <button type="button" title="Compact older messages" disabled={busy || !session} onClick={() => void compact()} data-testid="agent-compact">
              {busy ? 'Compacting...' : 'Compact'}
            </button>
          ) : null}
          <span data-testid="oauth-account-switcher-slot">{props.connectedAccountSwitcher}</span>
          <span data-testid="thread-provider-switcher-slot">{props.providerSwitcher}</span>
        </div>
      </div>
    </>
  );
}
