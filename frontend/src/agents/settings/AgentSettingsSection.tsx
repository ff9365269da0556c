// The settings screen's "Agent" section: the sandbox mode and what the operating system can
// enforce of it, the approval policy and presets, search, network and read approvals, the Claude
// session limit, the agent accounts and the folder-access grants.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useStore } from 'zustand';
import type { StoreApi } from 'zustand/vanilla';
import type { AccountRegistry } from '../accounts';
import { AgentAccountsBlock } from './AgentAccountsBlock';
import { FolderAccessBlock } from './FolderAccessBlock';
import type { AgentSettingsStore, ApprovalPolicy, HostPlatform, SandboxMode } from './agentSettings';
import { clampClaudeSessionLimit } from '../sessionSettings';
import { Icon, type IconName } from '../../frame/icons';
import './agentSettings.css';

export interface AgentSandboxStatus {
  effective_mode: string;
  enforced_at_launch: boolean;
  spec_available: boolean;
  detail?: string | null;
}

export interface AgentSettingsDeps {
  settings: AgentSettingsStore;
  platform: HostPlatform;
  projectRoot: StoreApi<{ rootPath: string | null }>;
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  confirm: (text: string) => Promise<boolean>;
  applyClaudeSessionLimit: () => Promise<void>;
  accounts?: AccountRegistry;
}

const kModes: { id: SandboxMode; icon: IconName; label: string; description: string }[] = [
  { id: 'read-only', icon: 'lock', label: 'Read Only', description: 'Read project files; block file writes' },
  { id: 'workspace-write', icon: 'pencil', label: 'Workspace Write', description: 'Read and write inside the selected project' },
  { id: 'full-access', icon: 'warning', label: 'Full Access', description: 'Allow access outside the selected project' },
];

const kPolicies: { id: ApprovalPolicy; label: string; description: string; tooltip: string }[] = [
  {
    id: 'untrusted',
    label: 'Untrusted',
    description: 'Approve all untrusted commands',
    tooltip: 'Only run trusted commands (ls, cat, sed) without approval. Escalates for untrusted commands.',
  },
  {
    id: 'on-failure',
    label: 'On Failure',
    description: 'Approve only when commands fail',
    tooltip: 'Run all commands without approval. Only asks if a command fails to execute.',
  },
  { id: 'on-request', label: 'On Request', description: 'Model decides when to ask', tooltip: 'The model decides when to ask the user for approval.' },
  {
    id: 'never',
    label: 'Never',
    description: 'Fully autonomous, no approval',
    tooltip: 'Never ask for approval. Execution failures are returned directly to the model.',
  },
];

export function fullAccessQuestion(platform: HostPlatform): string {
  const mac = platform === 'macos' ? ' It does not bypass macOS Files & Folders privacy grants.' : '';
  return `Full Access lets agents read and write outside the selected project.${mac} Continue?`;
}

export function sandboxBadge(status: AgentSandboxStatus): string {
  if (status.effective_mode === 'full-access') return 'Unconfined';
  return status.enforced_at_launch ? 'Enforced at launch' : 'Unavailable';
}

type StatusView = { kind: 'checking' } | { kind: 'known'; status: AgentSandboxStatus } | { kind: 'failed'; error: string };

// Only the newest request's answer is applied.
function useSandboxStatus(deps: AgentSettingsDeps, mode: SandboxMode, folder: string | null, networkEnabled: boolean): StatusView {
  const [view, setView] = useState<StatusView>({ kind: 'checking' });
  const latest = useRef(0);
  useEffect(() => {
    const mine = ++latest.current;
    setView({ kind: 'checking' });
    Promise.resolve()
      .then(() => deps.invoke<AgentSandboxStatus>('agent_sandbox_status', { mode, projectRoot: folder ?? '', networkEnabled }))
      .then(
        (status) => {
          if (mine === latest.current) setView({ kind: 'known', status });
        },
        (error: unknown) => {
          if (mine === latest.current) setView({ kind: 'failed', error: error instanceof Error ? error.message : String(error) });
        },
      );
  }, [deps, mode, folder, networkEnabled]);
  return view;
}

// What the sandbox holds and leaves open is the backend's to say (its detail); the page adds none of
// its own.
function SandboxStatusBlock({ deps, mode, networkEnabled }: { deps: AgentSettingsDeps; mode: SandboxMode; networkEnabled: boolean }) {
  const folder = useStore(deps.projectRoot, (state) => state.rootPath);
  const view = useSandboxStatus(deps, mode, folder, networkEnabled);
  const mac = deps.platform === 'macos';
  return (
    <div className="settings-block" data-testid="agent-sandbox-status">
      <h3>Effective agent sandbox</h3>
      <p className="settings-hint">Whether the OS sandbox can protect agent filesystem access with your current mode.</p>
      {view.kind === 'checking' ? <p>Checking…</p> : null}
      {view.kind === 'failed' ? <p role="alert">Could not verify the effective sandbox: {view.error}</p> : null}
      {view.kind === 'known' ? (
        <>
          <span className="settings-badge" data-testid="agent-sandbox-badge">
            {sandboxBadge(view.status)}
          </span>
          {view.status.effective_mode === 'full-access' ? (
            <div role="alert">
              <p>
                The agent is not sandboxed. It can read and change any file on your computer and won't ask before acting.
                {mac ? ' macOS Files & Folders privacy grants still apply.' : ''}
              </p>
              <button type="button" onClick={() => void deps.settings.set('agentSandboxMode', 'workspace-write')}>
                Confine to the project (Workspace Write)
              </button>
            </div>
          ) : view.status.enforced_at_launch ? (
            <>
              <p>Agent sessions are confined by the OS sandbox before they start.</p>
              {view.status.detail ? (
                <p className="settings-hint" data-testid="agent-sandbox-detail">
                  {view.status.detail}
                </p>
              ) : null}
            </>
          ) : !view.status.spec_available ? (
            <p role="alert">
              The OS sandbox couldn't be prepared, so agent sessions are blocked until it can start. {view.status.detail ?? ''}
            </p>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

export function AgentSettingsSection({ deps }: { deps: AgentSettingsDeps }) {
  const values = useStore(deps.settings.store);
  const [limitText, setLimitText] = useState(String(values.claudeSessionLimit));
  const cards = useRef<(HTMLButtonElement | null)[]>([]);
  const mac = deps.platform === 'macos';
  useEffect(() => setLimitText(String(values.claudeSessionLimit)), [values.claudeSessionLimit]);

  const chooseMode = async (mode: SandboxMode) => {
    if (mode === 'full-access' && values.agentSandboxMode !== 'full-access' && !(await deps.confirm(fullAccessQuestion(deps.platform)))) return;
    await deps.settings.set('agentSandboxMode', mode);
  };
  const onModeKey = (event: KeyboardEvent, index: number) => {
    const last = kModes.length - 1;
    const next =
      event.key === 'ArrowRight' || event.key === 'ArrowDown'
        ? (index + 1) % kModes.length
        : event.key === 'ArrowLeft' || event.key === 'ArrowUp'
          ? (index + last) % kModes.length
          : event.key === 'Home'
            ? 0
            : event.key === 'End'
              ? last
              : null;
    if (next === null) return;
    event.preventDefault();
    cards.current[next]?.focus();
    void chooseMode(kModes[next]!.id);
  };
  const recommended = values.agentSandboxMode === 'workspace-write' && values.agentApprovalPolicy === 'on-request';
  const bypass = values.agentSandboxMode === 'full-access' && values.agentApprovalPolicy === 'never';
  const storeLimit = (text: string) => {
    setLimitText(text);
    if (text.trim() === '') return;
    const limit = clampClaudeSessionLimit(text);
    void deps.settings.set('claudeSessionLimit', limit).then(() => deps.applyClaudeSessionLimit());
  };

  return (
    <section className="agent-settings" data-testid="agent-settings">
      <p className="settings-hint">Configure sandbox security and permissions for AI agent sessions.</p>
      {deps.accounts !== undefined ? <AgentAccountsBlock accounts={deps.accounts} /> : null}

      <div className="settings-block">
        <h3>Sandbox Mode</h3>
        <p className="settings-hint">Controls what the agent can access on your system</p>
        <div role="radiogroup" aria-label="Sandbox Mode">
          {kModes.map((mode, index) => {
            const checked = values.agentSandboxMode === mode.id;
            return (
              <button
                key={mode.id}
                ref={(element) => {
                  cards.current[index] = element;
                }}
                type="button"
                role="radio"
                aria-checked={checked}
                tabIndex={checked ? 0 : -1}
                className={checked ? 'settings-card selected' : 'settings-card'}
                data-testid={`agent-sandbox-mode-${mode.id}`}
                onClick={() => void chooseMode(mode.id)}
                onKeyDown={(event) => onModeKey(event, index)}
              >
                <Icon name={mode.icon} /> <strong>{mode.label}</strong>{' '}
                <span>{mode.id === 'full-access' && mac ? "Remove Tavro's sandbox; macOS privacy still applies" : mode.description}</span>
              </button>
            );
          })}
        </div>
      </div>

      <SandboxStatusBlock deps={deps} mode={values.agentSandboxMode} networkEnabled={values.agentNetworkEnabled} />

      {deps.platform === 'windows' && values.agentSandboxMode !== 'full-access' ? (
        <p role="alert">
          Bounded Claude Code sessions are blocked on native Windows. The current Windows backend cannot prevent reads outside the selected
          project. Full Access remains available only as an explicit, unconfined choice.
        </p>
      ) : null}

      <div className="settings-block">
        <h3>Approval Policy</h3>
        <p className="settings-hint">How exceptional operations outside the selected project are handled. Normal project work stays automatic.</p>
        {kPolicies.map((policy) => (
          <button
            key={policy.id}
            type="button"
            title={policy.tooltip}
            aria-pressed={values.agentApprovalPolicy === policy.id}
            className={values.agentApprovalPolicy === policy.id ? 'settings-card selected' : 'settings-card'}
            onClick={() => void deps.settings.set('agentApprovalPolicy', policy.id)}
          >
            <strong>{policy.label}</strong> <span>{policy.description}</span>
          </button>
        ))}
      </div>

      <div className="settings-block">
        <h3>Quick Presets</h3>
        <p className="settings-hint">Apply common sandbox + approval combinations</p>
        <button
          type="button"
          title="Convenience preset: workspace-write sandbox + on-request approval"
          aria-pressed={recommended}
          onClick={() => void deps.settings.set('agentSandboxMode', 'workspace-write').then(() => deps.settings.set('agentApprovalPolicy', 'on-request'))}
        >
          Recommended
        </button>
        <button
          type="button"
          title="DANGEROUS: Removes all sandbox restrictions and approval requirements"
          aria-pressed={bypass}
          onClick={async () => {
            if (values.agentSandboxMode !== 'full-access' && !(await deps.confirm(fullAccessQuestion(deps.platform)))) return;
            await deps.settings.set('agentSandboxMode', 'full-access');
            await deps.settings.set('agentApprovalPolicy', 'never');
          }}
        >
          Bypass All Safety
        </button>
      </div>

      <div className="settings-block">
        {(
          [
            ['agentSearchEnabled', 'Enable Web Search', 'Allow the agent to search the web during sessions'],
            [
              'agentNetworkEnabled',
              'Enable Network Access',
              'Allow web tools and sandboxed commands to make network requests. The model provider connection stays online.',
            ],
            ['agentAutoApproveReads', 'Auto-approve read operations', 'Automatically approve reads inside the selected project'],
          ] as const
        ).map(([key, label, hint]) => (
          <label key={key} className="settings-check">
            <input type="checkbox" checked={values[key]} onChange={(event) => void deps.settings.set(key, event.currentTarget.checked)} /> {label}
            <span className="settings-hint">{hint}</span>
          </label>
        ))}
      </div>

      <div className="settings-block">
        <label>
          Claude sessions at once
          <input
            type="number"
            min={1}
            max={20}
            step={1}
            data-testid="claude-session-limit"
            value={limitText}
            onChange={(event) => storeLimit(event.currentTarget.value)}
            onBlur={() => setLimitText(String(deps.settings.get().claudeSessionLimit))}
          />
        </label>
        <p className="settings-hint">
          How many Claude Code threads may run at the same time; further threads wait for a free session. Each running session uses roughly
          half a gigabyte of memory. Takes effect immediately.
        </p>
      </div>

      <FolderAccessBlock invoke={deps.invoke} />
    </section>
  );
}
