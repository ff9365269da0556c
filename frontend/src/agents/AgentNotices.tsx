// The notices under an agent thread's transcript: a prompt held back for folder access, the move
// to a chat, the wait for a Claude slot, Codex's safe copy, the session's error, the step after a
// sign-in, and the working folder.
import { useState } from 'react';
import type { AgentStore } from './agentStore';
import { isBroadAuthFailure } from './threadView';
import { agentDisplayName } from './transcript';
import { Icon } from '../frame/icons';

export function folderList(labels: readonly string[]): string {
  if (labels.length === 0) return 'protected folders';
  if (labels.length === 1) return labels[0]!;
  if (labels.length === 2) return `${labels[0]} and ${labels[1]}`;
  return `${labels.slice(0, -1).join(', ')}, and ${labels[labels.length - 1]}`;
}

export interface NoticePorts {
  // The runtime's sign-in for the agent; without it no Login is offered.
  onLogin?: (() => void) | undefined;
  openPermissionSettings: () => Promise<void>;
}

function FolderAccessRecovery({ agents, threadId, ports }: { agents: AgentStore; threadId: string; ports: NoticePorts }) {
  const recovery = agents.getFolderAccessRecovery(threadId);
  const [opening, setOpening] = useState(false);
  const [openFailed, setOpenFailed] = useState(false);
  if (!recovery) return null;
  const denied = recovery.kind === 'denied';
  const open = async () => {
    setOpening(true);
    setOpenFailed(false);
    try {
      await ports.openPermissionSettings();
    } catch {
      setOpenFailed(true);
    } finally {
      setOpening(false);
    }
  };
  return (
    <div className="agent-notice warning" data-testid="folder-access-recovery" role="alert">
      <strong>{denied ? `Allow access to ${folderList(recovery.folderLabels)}` : 'Folder access could not be verified'}</strong>
      <p>
        {denied
          ? 'macOS stopped Tavro before this message reached the agent. Full Access controls the agent sandbox, but cannot override macOS privacy. Grant Files & Folders access, then retry the message.'
          : 'Tavro stopped before sending this message because macOS Files & Folders access could not be checked. Retry the check before continuing.'}
      </p>
      <button type="button" disabled={opening} onClick={() => void open()}>
        {opening ? 'Opening…' : 'Open System Settings'}
      </button>
      <button type="button" disabled={recovery.checking} onClick={() => void agents.retryLastPrompt(threadId)}>
        {recovery.checking ? 'Checking access…' : 'Retry message'}
      </button>
      {openFailed ? <p>System Settings could not be opened automatically. Open Privacy & Security → Files & Folders in macOS settings.</p> : null}
    </div>
  );
}

export function AgentNotices({ agents, threadId, ports }: { agents: AgentStore; threadId: string; ports: NoticePorts }) {
  const [awaitingLogin, setAwaitingLogin] = useState(false);
  const session = agents.getSessionForConversation(threadId);
  const state = agents.getState();
  const agentName = agentDisplayName(session?.info.agentType ?? state.selectedAgentType);
  const error = session?.error ?? state.error;
  const recovery = session?.info.resumeRecovery as { reason?: unknown; strategy?: unknown } | undefined;
  const activeHere = session !== undefined && session.info.id === state.activeSessionId;
  const fallbackReason = activeHere ? agents.agentFallbackReason() : null;

  const startSession = () =>
    void agents.resumeAgentConversation(threadId, null, { initiatedByUser: true }).catch((failure: unknown) => console.warn('[AgentChat] Failed to resume session:', failure));
  // The sign-in opens; the session that failed goes, and a new one starts once the user says so.
  const login = ports.onLogin
    ? () => {
        ports.onLogin?.();
        if (session) void agents.terminateSession(session.info.id);
        agents.clearError();
        setAwaitingLogin(true);
      }
    : undefined;
  const restart = async () => {
    if (session) await agents.terminateSession(session.info.id);
    agents.clearError();
    startSession();
  };

  return (
    <div className="agent-notices">
      <FolderAccessRecovery agents={agents} threadId={threadId} ports={ports} />
      {fallbackReason ? (
        <div className="agent-notice" data-testid="agent-fallback-notice">
          <strong>{fallbackReason === 'prompt_too_long' ? `${agentName}'s context window is full` : `${agentName} hit its rate limit`}</strong>
          <p>Automatically switching to Chat mode with {agents.agentFallbackModelName()}. Your conversation history will be preserved.</p>
          <button type="button" title="Dismiss" aria-label="Dismiss" onClick={() => agents.dismissRateLimitPrompt()}>
            <Icon name="close" />
          </button>
        </div>
      ) : null}
      {state.claudeQueueNotice ? (
        <div className="agent-notice warning" data-testid="agent-claude-queue">
          {state.claudeQueueNotice}
        </div>
      ) : null}
      {session && recovery?.reason === 'active-writer' && recovery.strategy === 'fork' ? (
        <div className="agent-notice" data-testid="codex-active-writer-recovery">
          <strong>Continued in a safe copy</strong>
          <p>
            Codex found this saved conversation open in another window or process. Tavro copied its saved history into a new Codex session, so you can keep working here.
          </p>
          <p>Thread {session.title || 'Untitled conversation'}</p>
          <p>Folder {session.cwd}</p>
          <button type="button" aria-label="Dismiss Codex recovery notice" onClick={() => agents.dismissResumeRecovery(session.info.id)}>
            <Icon name="close" />
          </button>
        </div>
      ) : null}
      {error ? (
        isBroadAuthFailure(error) ? (
          <div className="agent-notice warning" data-testid="agent-session-auth-error">
            <strong>Authentication expired. Please log in again to continue.</strong>
            {login ? (
              <>
                <button type="button" onClick={login}>
                  Login
                </button>
                <p>Click "Login" to open authentication. Once complete, click "Start Session" to continue.</p>
              </>
            ) : null}
            <button type="button" onClick={() => agents.clearError()}>
              Dismiss
            </button>
          </div>
        ) : (
          <div className="agent-notice error" data-testid="agent-session-error">
            {/* It scrolls in a narrow pane: the keyboard can take it and scroll. */}
            <pre tabIndex={0} style={{ whiteSpace: 'pre-wrap', maxHeight: '8rem', overflowY: 'auto' }}>
              {error}
            </pre>
            {session?.info.status === 'error' ? (
              <button type="button" onClick={() => void restart().catch((failure: unknown) => console.warn('[AgentChat] Failed to resume session:', failure))}>
                Restart Session
              </button>
            ) : null}
            <button type="button" onClick={() => agents.clearError()}>
              Dismiss
            </button>
          </div>
        )
      ) : null}
      {awaitingLogin && !session ? (
        <div className="agent-notice" data-testid="agent-after-login">
          <p>Complete authentication in the opened window, then start a new session.</p>
          <button
            type="button"
            onClick={() => {
              setAwaitingLogin(false);
              startSession();
            }}
          >
            Start Session
          </button>
          <button type="button" onClick={() => setAwaitingLogin(false)}>
            Dismiss
          </button>
        </div>
      ) : null}
      {session ? (
        <div className="agent-cwd" data-testid="agent-cwd" title={session.cwd}>
          <Icon name="folder" /> {session.cwd}
        </div>
      ) : null}
    </div>
  );
}
