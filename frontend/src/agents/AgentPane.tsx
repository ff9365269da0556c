// An agent thread as a workspace pane shows it: the thread view and its composer over the shell's
// agent store, with drafts and input history kept by the chat area's commands.
import { useMemo } from 'react';
import type { ChatSettingsReader } from '../core/chatSettings';
import type { ProjectRootStore } from '../core/projectRoot';
import type { ChatCommands } from '../conversations/commands';
import type { PrivacyStore } from '../conversations/privacyStore';
import { usePageServices } from '../frame/services';
import type { TerminalArea } from '../terminals/area';
import type { ThreadList } from '../threads/threadList';
import type { AgentStore } from './agentStore';
import { AgentChat } from './AgentChat';
import { AgentThreadSwitcher } from './AgentThreadSwitcher';
import { AgentComposer, type ComposerPorts } from './AgentComposer';
import { AgentSessionControls } from './AgentSessionControls';
import { AgentThreadHeader, type HeaderPorts } from './AgentThreadHeader';
import { openExternal } from '../bridge/invoke';
import { apiFetch } from '../api/apiFetch';
import { kVendorApiBase } from '../api/apiBase';
import { confirm as confirmDialog, message as messageDialog } from '../bridge/dialog';
import { kNotesWebBase, saveToNotes } from '../conversations/views/saveToNotes';
import './agents.css';

// What the pane reads of the page's services.
export interface AgentPaneServices {
  agents?: { agents: AgentStore };
  chat?: {
    commands: ChatCommands;
    threadList: ThreadList;
    settings: ChatSettingsReader;
    privacy: PrivacyStore;
    projectRoot: ProjectRootStore;
  };
  terminals?: TerminalArea;
  editor?: { openLink: (link: string, cwd?: string | null) => Promise<void> };
}

export function AgentPane({ threadId, active = true }: { threadId: string; active?: boolean }) {
  const services = usePageServices<AgentPaneServices>();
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
  const terminals = services.terminals;
  const editor = services.editor;
  const threadList = services.chat?.threadList;
  const headerPorts = useMemo<HeaderPorts>(
    () => ({
      confirm: (text, options) => confirmDialog(text, { ...options, kind: options.kind ?? 'warning' }),
      alert: (text) => void messageDialog(text).catch(() => undefined),
      preserveCount: () => services.chat?.settings.get('autoCompactPreserveMessages') ?? 10,
      copyText: (text) => navigator.clipboard.writeText(text),
      saveToNotes: (transcript) =>
        saveToNotes(
          {
            fetch: (url, init) => apiFetch(url, init),
            apiBase: kVendorApiBase,
            notesWebBase: kNotesWebBase,
            openUrl: openExternal,
            alert: (text) => void messageDialog(text).catch(() => undefined),
          },
          transcript,
          new Date(),
          'Agent Chat History',
        ),
      privacy: services.chat?.privacy,
      historyClearBuilt: commands?.historyClearBuilt,
      mcp: {
        createTerminalThread: async (options) => {
          if (!terminals) throw new Error('Terminals are not available here.');
          await terminals.createTerminalThread(options);
        },
        openUrl: (url) => openExternal(url),
      },
    }),
    [terminals, services.chat, commands],
  );
  if (!agents) return null;
  const agentType = agents.getSessionForConversation(threadId)?.info.agentType ?? agents.getState().selectedAgentType;
  // The thread's own folder first; else the one open in the window.
  const row = agents.getState().recentAgentConversations.find((r) => r.id === threadId);
  const projectRoot = row?.project_root ?? services.chat?.projectRoot.getState().rootPath ?? null;
  return (
    <div className="agent-pane" data-testid="agent-pane">
      <AgentChat
        agents={agents}
        threadId={threadId}
        active={active}
        header={
          <AgentThreadHeader
            agents={agents}
            threadId={threadId}
            ports={headerPorts}
            providerSwitcher={<AgentThreadSwitcher threadId={threadId} />}
          />
        }
        onForked={(id) => void threadList?.selectThread(id, 'agent', { initiatedByUser: true })}
        projectRoot={projectRoot}
        {...(editor
          ? {
              openFile: (path: string) =>
                void editor.openLink(path, projectRoot).catch((error: unknown) => console.warn('[AgentChat] Opening the file failed:', error)),
            }
          : {})}
      />
      <AgentSessionControls agents={agents} threadId={threadId} />
      {ports ? <AgentComposer agents={agents} threadId={threadId} agentType={String(agentType)} ports={ports} projectRoot={projectRoot} active={active} /> : null}
    </div>
  );
}
