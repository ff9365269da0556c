// The New menu's coding-agent section and the notice that an agent's CLI could not be updated.
import { useState } from 'react';
import { useStore } from 'zustand';
import type { AgentStore } from './agentStore';
import { cliReasonText, launchEntries, rosterState, type AgentPolicy } from './launcherRules';
import { Icon } from '../frame/icons';

export const kSilentLaunchFailure = 'The agent session did not start and no error was reported. Try again; if this repeats, check the logs.';

export interface LauncherPorts {
  projectRoot: () => string | null;
  createAgentThread: (agentType: string, folder: string) => Promise<boolean>;
  createTerminalThread: (options: { cliKind?: 'claude' | 'codex'; title?: string }) => void;
  closeMenu: () => void;
  reopenMenu: () => void;
  // The New button shows this text while a launch runs, and null after.
  onLaunching: (text: string | null) => void;
}

export function AgentLaunchSection({ agents, policy, ports }: { agents: AgentStore; policy: AgentPolicy | null; ports: LauncherPorts }) {
  const state = useStore(agents.store);
  const [retrying, setRetrying] = useState(false);
  const roster = rosterState({
    supportsAgents: agents.supportsAgents(),
    policy,
    runtimeFailed: state.providerRuntimeFailed,
    retrying,
    agentCount: state.availableAgents.length,
  });
  const entries = launchEntries(state.availableAgents, policy);
  const localOn = policy?.disable_local_agents !== true;

  const retry = async () => {
    if (retrying) return;
    setRetrying(true);
    try {
      await agents.initialize();
    } finally {
      setRetrying(false);
    }
  };
  const launch = async (agentType: string) => {
    agents.clearError();
    ports.closeMenu();
    const folder = ports.projectRoot();
    if (folder === null) return;
    ports.onLaunching(agents.getState().installStatus ?? 'Starting...');
    try {
      const started = await ports.createAgentThread(agentType, folder);
      if (!started) {
        if (!agents.getState().error) agents.setLaunchError(kSilentLaunchFailure);
        ports.reopenMenu();
      }
    } catch (error) {
      agents.setLaunchError(error instanceof Error ? error.message : String(error));
      ports.reopenMenu();
    } finally {
      ports.onLaunching(null);
    }
  };

  return (
    <div className="new-menu-agents">
      {state.error ? (
        <div className="agent-launch-error" data-testid="agent-launch-error" role="alert">
          {state.error}
          <button type="button" aria-label="Dismiss agent launch error" onClick={() => agents.clearError()}>
            <Icon name="close" />
          </button>
        </div>
      ) : null}
      {entries.length > 0 || roster !== 'ready' ? <h4>Coding agents</h4> : null}
      {roster === 'pending' ? (
        <button type="button" disabled data-testid="native-agent-roster-pending">
          Detecting local agents… <small>Waiting for the local agent runtime</small>
        </button>
      ) : null}
      {roster === 'failed' ? (
        <button
          type="button"
          data-testid="native-agent-roster-failed"
          title="The agent runtime crashed and could not be restarted. Retry to relaunch it, or restart Tavro if this keeps happening."
          onClick={() => void retry()}
        >
          <Icon name="warning" /> Local agents unavailable <small>The agent runtime failed to start</small> <span className="chip">Retry</span>
        </button>
      ) : null}
      {entries.map((entry) => (
        <button key={entry.type} type="button" data-testid={entry.testId} onClick={() => void launch(entry.type)}>
          <span>{entry.glyph}</span> {entry.label} <small>{entry.description}</small> <span className={`chip chip-${entry.chipStyle}`}>{entry.chip}</span>
        </button>
      ))}
      {localOn ? (
        <>
          <h4>Command line</h4>
          <button type="button" data-testid="new-claude-cli" onClick={() => ports.createTerminalThread({ cliKind: 'claude' })}>
            Claude Code <small>Runs claude in a terminal pane</small> <span className="chip">CLI</span>
          </button>
          <button type="button" data-testid="new-codex-cli" onClick={() => ports.createTerminalThread({ cliKind: 'codex' })}>
            Codex <small>Runs codex in a terminal pane</small> <span className="chip">CLI</span>
          </button>
        </>
      ) : null}
      <h4>Shell</h4>
      <button type="button" data-testid="new-terminal" onClick={() => ports.createTerminalThread({ title: 'Terminal' })}>
        Terminal <small>Plain shell at project root</small>
      </button>
    </div>
  );
}

export function CliUpdateNotice({ agents }: { agents: AgentStore }) {
  const action = useStore(agents.store, (s) => s.cliUpdateActionRequired);
  if (!action) return null;
  return (
    <div className="cli-update-action-required" data-testid="cli-update-action-required" role="alert">
      <strong>{`${action.label} needs attention`}</strong>
      <p>{`${cliReasonText(action.reason)}. Tavro kept the previous verified version.`}</p>
      <button type="button" aria-label="Dismiss CLI update action" onClick={() => agents.dismissCliUpdateActionRequired()}>
        <Icon name="close" />
      </button>
      <button type="button" disabled={action.retrying} onClick={() => void agents.retryCliUpdate()}>
        {action.retrying ? 'Retrying…' : 'Retry'}
      </button>
      <button type="button" onClick={() => void agents.openCliUpdateInstructions()}>
        Install instructions
      </button>
    </div>
  );
}

export interface LauncherGroupDeps {
  agents: AgentStore;
  policy: () => AgentPolicy | null;
  projectRoot: () => string | null;
  createAgentThread: (agentType: string, folder: string) => Promise<boolean>;
  createTerminalThread: (options: { cliKind?: 'claude' | 'codex'; title?: string }) => void;
}

// The coding-agent group of the sidebar's New menu, over the menu's own controls.
export function createAgentLauncherGroup(deps: LauncherGroupDeps) {
  return function AgentLauncherEntries({ menu }: { menu: { close: () => void; reopen: () => void; setLaunching: (text: string | null) => void } }) {
    const ports: LauncherPorts = {
      projectRoot: deps.projectRoot,
      createAgentThread: deps.createAgentThread,
      createTerminalThread: (options) => {
        menu.close();
        deps.createTerminalThread(options);
      },
      closeMenu: menu.close,
      reopenMenu: menu.reopen,
      onLaunching: menu.setLaunching,
    };
    return <AgentLaunchSection agents={deps.agents} policy={deps.policy()} ports={ports} />;
  };
}

export const createCliUpdateNotice = (agents: AgentStore) =>
  function AgentCliUpdateNotice() {
    return <CliUpdateNotice agents={agents} />;
  };
