// An agent thread as a workspace pane shows it: the thread view and its composer over the shell's
// agent store, with drafts and input history kept by the chat area's commands.
import { useMemo } from 'react';
import { useServices } from '../shell/services';
import { AgentChat } from './AgentChat';
import { AgentThreadSwitcher } from './AgentThreadSwitcher';
import { AgentComposer, type ComposerPorts } from './AgentComposer';

export function AgentPane({ threadId, active = true }: { threadId: string; active?: boolean }) {
  const services = useServices();
  const agents = services.agents?.agents;
  const commands = services.chat?.commands;
  const ports = useMemo<ComposerPorts | null>(
    () =>
      commands
        ? {
            getThreadDraft: commands.getThreadDraft,
            setThreadDraft: commands.setThreadDraft,
            getInputHistory: commands.getInputHistory,
            appendInputHistory: commands.appendInputHistory,
          }
        : null,
    [commands],
  );
  if (!agents) return null;
  const agentType = agents.getSessionForConversation(threadId)?.info.agentType ?? agents.getState().selectedAgentType;
  // The thread's own folder first; else the one open in the window.
  const row = agents.getState().recentAgentConversations.find((r) => r.id === threadId);
  const projectRoot = row?.project_root ?? services.chat?.projectRoot.getState().rootPath ?? null;
  return (
    <div className="agent-pane" data-testid="agent-pane">
      <AgentThreadSwitcher threadId={threadId} />
      <AgentChat agents={agents} threadId={threadId} active={active} />
      {ports ? <AgentComposer agents={agents} threadId={threadId} agentType={String(agentType)} ports={ports} projectRoot={projectRoot} active={active} /> : null}
    </div>
  );
}
