// The New menu's coding-agent section and the notice that an agent's CLI could not be updated.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import type { AgentStore } from './agentStore';
import { cliReasonText, launchEntries, rosterState, type AgentPolicy } from './launcherRules';
import { Icon } from '../frame/icons';
import { MenuItem, MenuLabel } from '../frame/components/Menu';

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
    startFailed: state.runtimeStatus === 'failed',
  });
  const entries = launchEntries(state.availableAgents, policy);
  const localOn = policy?.disable_local_agents !== true;
  // Only the runtime knows which agents this machine has: the menu that lists them is a use of it,
  // and opening it again after a failed start is the next try.
  const wantsRoster = agents.supportsAgents() && localOn && state.availableAgents.length === 0 && !state.providerRuntimeFailed;
  useEffect(() => {
    if (wantsRoster) void agents.startRuntime();
    // Once per opening of the menu.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const retry = async () => {
    if (retrying) return;
    setRetrying(true);
    try {
      await agents.startRuntime();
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
        <>
          <div className="agent-launch-error" data-testid="agent-launch-error" aria-live="assertive">
            {state.error}
          </div>
          <MenuItem keepOpen onSelect={() => agents.clearError()}>
            <Icon name="close" /> Dismiss agent launch error
          </MenuItem>
        </>
      ) : null}
      {entries.length > 0 || roster !== 'ready' ? <MenuLabel>Coding agents</MenuLabel> : null}
      {roster === 'pending' ? (
        <MenuItem disabled testId="native-agent-roster-pending">
          <span>Detecting local agents…</span> <small>Waiting for the local agent runtime</small>
        </MenuItem>
      ) : null}
      {roster === 'failed' ? (
        <MenuItem
          keepOpen
          testId="native-agent-roster-failed"
          title={
            state.providerRuntimeFailed || state.runtimeError === null
              ? 'The agent runtime crashed and could not be restarted. Retry to relaunch it, or restart Tavro if this keeps happening.'
              : `The agent runtime did not start: ${state.runtimeError}. Retry to start it again.`
          }
          onSelect={() => void retry()}
        >
          <Icon name="warning" /> <span>Local agents unavailable</span>{' '}
          <small>{state.providerRuntimeFailed || state.runtimeError === null ? 'The agent runtime failed to start' : state.runtimeError}</small>{' '}
          <span className="chip">Retry</span>
        </MenuItem>
      ) : null}
      {entries.map((entry) => (
        <MenuItem key={entry.type} testId={entry.testId} onSelect={() => void launch(entry.type)}>
          <span className="new-menu-glyph" aria-hidden="true">
            {entry.glyph}
          </span>{' '}
          <span>{entry.label}</span> <small>{entry.description}</small> <span className={`chip chip-${entry.chipStyle}`}>{entry.chip}</span>
        </MenuItem>
      ))}
      {localOn ? (
        <>
          <MenuLabel>Command line</MenuLabel>
          <MenuItem testId="new-claude-cli" onSelect={() => ports.createTerminalThread({ cliKind: 'claude' })}>
            <span>Claude Code</span> <small>Runs claude in a terminal pane</small> <span className="chip">CLI</span>
          </MenuItem>
          <MenuItem testId="new-codex-cli" onSelect={() => ports.createTerminalThread({ cliKind: 'codex' })}>
            <span>Codex</span> <small>Runs codex in a terminal pane</small> <span className="chip">CLI</span>
          </MenuItem>
        </>
      ) : null}
      <MenuLabel>Shell</MenuLabel>
      <MenuItem testId="new-terminal" onSelect={() => ports.createTerminalThread({ title: 'Terminal' })}>
        <span>Terminal</span> <small>Plain shell at project root</small>
      </MenuItem>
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
