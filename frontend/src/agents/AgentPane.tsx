// An agent thread as a workspace pane shows it: the thread view and its composer over the shell's
// agent store, with drafts and input history kept by the chat area's commands. The composer is drawn
// at once; the transcript, its header and the session controls load with the first agent pane shown,
// a loading line holding their place, so what the pane shows never waits on that load.
import type { VoicePorts } from '../dictation/voiceInput';
import { useEffect, useMemo, useRef, useState } from 'react';
import type { ChatSettingsReader } from '../core/chatSettings';
import type { ProjectRootStore } from '../core/projectRoot';
import type { ChatCommands } from '../conversations/commands';
import type { PrivacyStore } from '../conversations/privacyStore';
import { usePageServices } from '../frame/services';
import type { TerminalArea } from '../terminals/area';
import type { ThreadList } from '../threads/threadList';
import type { AgentStore } from './agentStore';
import { AgentComposer, type ComposerPorts } from './AgentComposer';
import type { HeaderPorts } from './AgentThreadHeader';
import { emit as emitBackend } from '../bridge/invoke';
import { openExternal } from '../bridge/opener';
import type { AuthStore } from '../auth/authStore';
import { agentSlashContext, runAgentCommand } from './slashCommands';
import { apiFetch } from '../api/apiFetch';
import { kVendorApiBase } from '../api/apiBase';
import { confirm as confirmDialog, message as messageDialog } from '../bridge/dialog';
import { kNotesWebBase, saveToNotes } from '../conversations/views/saveToNotes';
import type { ThreadSkillsPort } from '../conversations/views/SkillLauncher';
import type { SkillEntry } from '../conversations/views/composer';
import { createDocumentReader } from './documentReader';
import type { ToolSignInPorts } from './ToolSignInPrompt';
import { lazyView } from '../frame/components/Loading';
import type { HostedMcpSignIn } from '../auth/hostedMcp';
import type { Attachment } from './composerRules';
import './agents.css';

const AgentTranscriptPane = lazyView(async () => (await import('./AgentTranscriptPane')).AgentTranscriptPane, {
  label: 'Loading agent thread...',
});

// The skills area's part for the composer (bound by the shell).
interface AgentSkills extends ThreadSkillsPort {
  resolve: (name: string) => Promise<{ slug: string; content: string | null } | null>;
}

// What the pane reads of the page's services.
export interface AgentPaneServices {
  agents?: { agents: AgentStore };
  auth?: Pick<AuthStore, 'requestSignIn'>;
  chat?: {
    commands: ChatCommands;
    threadList: ThreadList;
    settings: ChatSettingsReader;
    voice?: VoicePorts;
    privacy: PrivacyStore;
    projectRoot: ProjectRootStore;
    attachments?: { pick: () => Promise<Attachment[]>; pickBuilt: () => Promise<boolean> };
    vendor?: {
      apiBase: string;
      fetch: (input: string, init?: RequestInit) => Promise<Response>;
      isProxied: (url: string) => boolean;
      getToken: (profileId: string | null) => Promise<string | null>;
      // A 402's balance in atomic units, for the wallet.
      updateBalance?: (availableBalanceAtomic: string) => void;
    };
  };
  skills?: { threads: AgentSkills };
  // The vendor's hosted MCP sign-in, for a tool card that needs it, and whose profile it is for.
  account?: { hostedMcp: Pick<HostedMcpSignIn, 'signInToHostedMcp' | 'cancelHostedMcpAuthorization'> };
  profiles?: { store: { get: () => { activeProfileId: string | null } } };
  terminals?: TerminalArea;
  editor?: { openLink: (link: string, cwd?: string | null) => Promise<void> };
  // Why a panel does not open in this build; null when it opens.
  panelUnavailable?: (panel: string) => string | null;
}

export function AgentPane({ threadId, active = true }: { threadId: string; active?: boolean }) {
  const services = usePageServices<AgentPaneServices>();
  const agents = services.agents?.agents;
  const commands = services.chat?.commands;
  const auth = services.auth;
  // Read when a command runs: the composer's ports stay the same while the page's services change.
  const servicesNow = useRef(services);
  servicesNow.current = services;
  const ports = useMemo<ComposerPorts | null>(() => {
    if (!commands || !agents) return null;
    const slash = agentSlashContext(agents, threadId, {
      copyText: (text) => navigator.clipboard.writeText(text),
      emit: (event, detail) => window.dispatchEvent(new CustomEvent(event, { detail })),
      emitBackend: (event) => void emitBackend(event, null),
      requestSignIn: () => auth?.requestSignIn(),
      panelUnavailable: (panel) => servicesNow.current.panelUnavailable?.(panel) ?? null,
    });
    return {
      getThreadDraft: commands.getThreadDraft,
      setThreadDraft: commands.setThreadDraft,
      getInputHistory: commands.getInputHistory,
      appendInputHistory: commands.appendInputHistory,
      runCommand: (name, args) => runAgentCommand(slash, name, args),
    };
  }, [commands, agents, threadId, auth]);
  const skillPort = services.skills?.threads;
  const [skillEntries, setSkillEntries] = useState<SkillEntry[]>(() => skillPort?.entries() ?? []);
  useEffect(() => {
    if (skillPort === undefined) return;
    setSkillEntries(skillPort.entries());
    return skillPort.subscribe(() => setSkillEntries(skillPort.entries()));
  }, [skillPort]);
  const vendor = services.chat?.vendor;
  const readDocument = useMemo(
    () =>
      vendor === undefined
        ? undefined
        : createDocumentReader({
            ...vendor,
            activeProfileId: () => null,
            ...(vendor.updateBalance !== undefined ? { noteBalance: vendor.updateBalance } : {}),
          }),
    [vendor],
  );
  const attachments = services.chat?.attachments;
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
  const messageScroll = useMemo(
    () =>
      threadList
        ? {
            subscribe: (listener: () => void) => threadList.scoped.view.subscribe(listener),
            pending: () => threadList.pendingMessageScroll(),
            clear: () => threadList.clearMessageScroll(),
          }
        : undefined,
    [threadList],
  );
  const hostedMcp = services.account?.hostedMcp;
  const profileStore = services.profiles?.store;
  const toolSignIn = useMemo<ToolSignInPorts | null>(() => {
    if (!hostedMcp) return null;
    const profileId = () => profileStore?.get().activeProfileId ?? null;
    return {
      vendorMcpSignIn: async () => {
        const id = profileId();
        if (id === null) throw new Error('Sign in to Tavro first, then retry the tool.');
        await hostedMcp.signInToHostedMcp(id);
      },
      cancelVendorMcpSignIn: async () => {
        const id = profileId();
        if (id !== null) await hostedMcp.cancelHostedMcpAuthorization(id);
      },
    };
  }, [hostedMcp, profileStore]);
  const skillCommands = useMemo(() => new Map(skillEntries.map((skill) => [skill.commandName.toLowerCase(), skill.slug])), [skillEntries]);
  if (!agents) return null;
  const agentType = agents.getSessionForConversation(threadId)?.info.agentType ?? agents.getState().selectedAgentType;
  // The thread's own folder first; else the one open in the window.
  const row = agents.getState().recentAgentConversations.find((r) => r.id === threadId);
  const projectRoot = row?.project_root ?? services.chat?.projectRoot.getState().rootPath ?? null;
  return (
    <div className="agent-pane" data-testid="agent-pane">
      <div className="agent-transcript-slot">
        <AgentTranscriptPane
          agents={agents}
          threadId={threadId}
          active={active}
          headerPorts={headerPorts}
          toolSignIn={toolSignIn}
          skillCommands={skillCommands}
          projectRoot={projectRoot}
          onForked={(id) => void threadList?.selectThread(id, 'agent', { initiatedByUser: true })}
          {...(messageScroll ? { messageScroll } : {})}
          {...(editor
            ? {
                openFile: (path: string) =>
                  void editor.openLink(path, projectRoot).catch((error: unknown) => console.warn('[AgentChat] Opening the file failed:', error)),
              }
            : {})}
        />
      </div>
      {ports ? (
        <AgentComposer
          agents={agents}
          threadId={threadId}
          agentType={String(agentType)}
          ports={ports}
          projectRoot={projectRoot}
          active={active}
          dialogs={{ message: (text, options) => messageDialog(text, options).catch(() => undefined) }}
          {...(skillPort !== undefined ? { skills: skillEntries, skillPort, resolveSkill: skillPort.resolve } : {})}
          {...(attachments !== undefined ? { pickAttachments: attachments.pick, pickBuilt: attachments.pickBuilt } : {})}
          {...(readDocument !== undefined ? { readDocument } : {})}
          {...(services.chat?.voice !== undefined ? { voice: services.chat.voice } : {})}
        />
      ) : null}
    </div>
  );
}
