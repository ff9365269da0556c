// The heavy part of an agent thread's pane: the transcript with its header (markdown, tool and
// request cards, the highlighter they bring) and the session controls. It loads with the first agent
// pane shown; the pane's composer and the store it reads are there before it.
import type { AgentStore } from './agentStore';
import { AgentChat, SkillCommands, type AgentChatProps } from './AgentChat';
import { AgentSessionControls } from './AgentSessionControls';
import { AgentThreadHeader, type HeaderPorts } from './AgentThreadHeader';
import { AgentThreadSwitcher } from './AgentThreadSwitcher';
import { ToolSignInContext, type ToolSignInPorts } from './ToolSignInPrompt';
import './agentThread.css';

export interface AgentTranscriptPaneProps {
  agents: AgentStore;
  threadId: string;
  active: boolean;
  headerPorts: HeaderPorts;
  toolSignIn: ToolSignInPorts | null;
  skillCommands: ReadonlyMap<string, string>;
  projectRoot: string | null;
  onForked?: (id: string) => void;
  messageScroll?: AgentChatProps['messageScroll'];
  openFile?: (path: string) => void;
}

export function AgentTranscriptPane(props: AgentTranscriptPaneProps) {
  const { agents, threadId } = props;
  return (
    <ToolSignInContext.Provider value={props.toolSignIn}>
      <SkillCommands.Provider value={props.skillCommands}>
        <AgentChat
          agents={agents}
          threadId={threadId}
          active={props.active}
          header={
            <AgentThreadHeader
              agents={agents}
              threadId={threadId}
              ports={props.headerPorts}
              providerSwitcher={<AgentThreadSwitcher threadId={threadId} />}
            />
          }
          projectRoot={props.projectRoot}
          {...(props.onForked ? { onForked: props.onForked } : {})}
          {...(props.messageScroll ? { messageScroll: props.messageScroll } : {})}
          {...(props.openFile ? { openFile: props.openFile } : {})}
        />
        <AgentSessionControls agents={agents} threadId={threadId} />
      </SkillCommands.Provider>
    </ToolSignInContext.Provider>
  );
}
