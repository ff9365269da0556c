// The small controls of an agent thread that show and change how its session runs: model,
// permission mode, fast mode and reasoning effort (per role for paired threads, with each role's
// agent), the account the thread runs under, the agent account's usage windows and the MCP
// connections. Every change goes through the agent store.
import { Fragment, useEffect, useRef, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import type { AgentStore } from './agentStore';
import {
  agentLabel,
  claudeMcpLoginCommand,
  fastToggleShown,
  filterModels,
  kMcpStatusText,
  kRoleLabels,
  largestPercent,
  mcpOverall,
  mcpServersOf,
  modeButtonText,
  modelButtonText,
  modelsOf,
  modesOf,
  optionText,
  pairedAgentChoices,
  resetText,
  selectOption,
  signInStateText,
  usageIndicatorShown,
  usageLevel,
  usageOf,
  usageSourceLine,
  windowTone,
  type McpServer,
  type ModelOption,
} from './sessionControlRules';
import { kPairedTypes, type AgentSessionState } from './types';
import { Icon } from '../frame/icons';
import { AlertDialog } from '../frame/components/Dialog';
import { AnchoredPopover } from '../frame/components/Popover';
import { Menu, MenuItem, MenuLabel, MenuRadioGroup, MenuRadioItem, MenuSeparator } from '../frame/components/Menu';

// ---- menus

// A popover just above its button, kept inside the window, for a surface that is no menu (a search
// field, status and actions): a dialog of buttons. Escape and a press outside both close it, and
// the arrow keys move between its choices. Choices alone are the page's `Menu`.
function FloatingMenu(props: {
  anchor: HTMLElement | null;
  onClose: () => void;
  testId?: string;
  label: string;
  children: ReactNode;
  menuRef: React.RefObject<HTMLDivElement | null>;
}) {
  const onKeyDown = (event: React.KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    const entries = [...event.currentTarget.querySelectorAll<HTMLElement>('button[aria-pressed]:not(:disabled)')];
    if (entries.length === 0) return;
    event.preventDefault();
    const at = entries.indexOf(document.activeElement as HTMLElement);
    const next = event.key === 'ArrowDown' ? (at + 1) % entries.length : at <= 0 ? entries.length - 1 : at - 1;
    entries[next]!.focus();
  };
  return (
    <AnchoredPopover anchor={props.anchor} onClose={props.onClose}>
      <div ref={props.menuRef} className="agent-control-menu" role="dialog" data-testid={props.testId} aria-label={props.label} onKeyDown={onKeyDown}>
        {props.children}
      </div>
    </AnchoredPopover>
  );
}

interface PickerItem {
  key: string;
  label: string;
  description?: string | undefined;
  badges?: { text: string; title: string }[];
  testId?: string;
}

function Picker(props: {
  buttonText: string;
  title: string;
  heading: string;
  items: PickerItem[];
  current: string | undefined;
  onChoose: (key: string) => void;
  menuTestId?: string;
  buttonTestId?: string;
  disabled?: boolean;
  notice?: string | undefined;
  search?: { filter: (query: string) => string[]; empty: (query: string) => string };
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const close = () => {
    setOpen(false);
    setQuery('');
  };
  const choice = (item: PickerItem) => (
    <>
      {item.label}
      {(item.badges ?? []).map((badge) => (
        <span key={badge.text} className="chip" title={badge.title}>
          {badge.text}
        </span>
      ))}
      {item.description ? <small>{item.description}</small> : null}
    </>
  );
  if (!props.search) {
    return (
      <Menu
        open={open}
        onOpenChange={setOpen}
        side="top"
        label={props.heading}
        {...(props.menuTestId ? { testId: props.menuTestId } : {})}
        trigger={
          <button type="button" className="agent-control" title={props.title} data-testid={props.buttonTestId} disabled={props.disabled}>
            {props.buttonText}
          </button>
        }
      >
        <MenuLabel>{props.heading}</MenuLabel>
        {props.notice ? <div className="agent-control-menu-notice">{props.notice}</div> : null}
        <MenuRadioGroup value={props.current ?? ''} onValueChange={(key) => props.onChoose(key)}>
          {props.items.map((item) => (
            <MenuRadioItem key={item.key} value={item.key} {...(item.testId ? { testId: item.testId } : {})}>
              {choice(item)}
            </MenuRadioItem>
          ))}
        </MenuRadioGroup>
      </Menu>
    );
  }
  const search = props.search;
  const shown = new Set(search.filter(query));
  const items = props.items.filter((item) => shown.has(item.key));
  return (
    <>
      <button
        ref={button}
        type="button"
        className="agent-control"
        title={props.title}
        data-testid={props.buttonTestId}
        disabled={props.disabled}
        aria-expanded={open}
        onClick={() => (open ? close() : setOpen(true))}
      >
        {props.buttonText}
      </button>
      {open ? (
        // A search field is no menu entry: the searchable picker is a dialog of choices.
        <FloatingMenu anchor={button.current} onClose={close} menuRef={menu} label={props.heading} {...(props.menuTestId ? { testId: props.menuTestId } : {})}>
          <div className="agent-control-menu-heading">{props.heading}</div>
          {props.notice ? <div className="agent-control-menu-notice">{props.notice}</div> : null}
          <input
            autoFocus
            aria-label="Search models"
            placeholder="Search models"
            value={query}
            onChange={(event) => setQuery(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Escape') close();
            }}
          />
          {items.length === 0 ? <p>{search.empty(query)}</p> : null}
          {items.map((item) => (
            <button
              key={item.key}
              type="button"
              aria-pressed={item.key === props.current}
              data-testid={item.testId}
              onClick={() => {
                close();
                props.onChoose(item.key);
              }}
            >
              {item.key === props.current ? <Icon name="check" /> : null}
              {choice(item)}
            </button>
          ))}
        </FloatingMenu>
      ) : null}
    </>
  );
}

const modelItems = (models: readonly ModelOption[]): PickerItem[] =>
  models.map((m) => ({
    key: m.modelId,
    label: m.name || m.modelId,
    description: m.description,
    badges: [
      ...(m.supportsFastMode ? [{ text: 'Fast', title: 'Supports fast mode' }] : []),
      ...(m.supportsAutoMode ? [{ text: 'Auto', title: 'Supports auto permission mode' }] : []),
      ...(m.supportsAdaptiveThinking ? [{ text: 'Adaptive', title: 'Supports adaptive thinking' }] : []),
    ],
  }));

function FastToggle(props: { on: boolean; label: string; onToggle: (next: 'on' | 'off') => void }) {
  return (
    <button
      type="button"
      className="agent-control"
      aria-pressed={props.on}
      title={props.on ? 'Disable fast mode' : 'Enable fast mode'}
      onClick={() => props.onToggle(props.on ? 'off' : 'on')}
    >
      {props.label}
    </button>
  );
}

// ---- composer controls

export function SingleSessionControls({ agents, session }: { agents: AgentStore; session: AgentSessionState }) {
  const id = session.info.id;
  const models = modelsOf(session.availableModels);
  const modes = modesOf(session.availableModes);
  const effort = selectOption(session.configOptions, 'reasoning_effort');
  const fast = selectOption(session.configOptions, 'fast_mode');
  const inUse = session.userSelectedModelId || session.currentModelId;
  return (
    <div className="agent-session-controls" data-testid="agent-session-controls">
      {models.length > 0 ? (
        <Picker
          buttonText={modelButtonText(models, session.userSelectedModelId, session.currentModelId)}
          title="Change model"
          heading="Agent Model"
          menuTestId="agent-model-menu"
          items={modelItems(models)}
          current={inUse}
          onChoose={(modelId) => void agents.setModel(modelId, id)}
        />
      ) : null}
      {modes.length > 0 ? (
        <Picker
          buttonText={modeButtonText(modes, session.currentModeId)}
          title="Change permission mode"
          heading="Permission Mode"
          items={modes.map((m) => ({ key: m.modeId, label: m.name || m.modeId, description: m.description }))}
          current={session.currentModeId}
          onChoose={(modeId) => void agents.setPermissionMode(modeId, id)}
        />
      ) : null}
      {fastToggleShown(models, session.configOptions, session.userSelectedModelId, session.currentModelId) ? (
        <FastToggle on={fast?.currentValue === 'on'} label="Fast" onToggle={(value) => void agents.setConfigOption('fast_mode', value, id)} />
      ) : null}
      {effort ? (
        <Picker
          buttonText={optionText(effort, 'Effort')}
          title="Change reasoning effort"
          heading="Reasoning Effort"
          items={(effort.options ?? []).map((o) => ({ key: o.value, label: o.name || o.value }))}
          current={effort.currentValue === undefined ? undefined : String(effort.currentValue)}
          onChoose={(value) => void agents.setConfigOption('reasoning_effort', value, id)}
        />
      ) : null}
    </div>
  );
}

interface PairedRole {
  agentType?: string;
  label?: string;
  models?: { availableModels?: unknown; currentModelId?: string };
  modes?: { availableModes?: unknown; currentModeId?: string };
  configOptions?: unknown;
  pinnedModelId?: string;
  defaultModelLabel?: string;
  notice?: string;
}
interface PairedRecord {
  agentType?: string;
  state?: string;
  planner?: PairedRole;
  executor?: PairedRole;
}

export interface PairedPolicy {
  allowed: (agentType: string) => boolean;
  lmStudioUnavailable: boolean;
  signedIn: boolean;
}

export function PairedSessionControls({ agents, session, policy }: { agents: AgentStore; session: AgentSessionState; policy: PairedPolicy }) {
  const id = session.info.id;
  const paired = (session.paired ?? {}) as PairedRecord;
  const idle = (paired.state ?? 'idle') === 'idle';
  const roles = ['planner', 'executor'] as const;
  const choices = pairedAgentChoices(policy);
  const role = (name: 'planner' | 'executor') => paired[name] ?? {};
  const modelControl = (name: 'planner' | 'executor') => {
    const r = role(name);
    const models = modelsOf(r.models?.availableModels);
    if (models.length === 0) return null;
    const label = kRoleLabels.model[name];
    const current = r.models?.currentModelId;
    const currentName = current ? (models.find((m) => m.modelId === current)?.name ?? current) : undefined;
    const defaultLabel = r.defaultModelLabel ?? 'Default';
    const text = r.pinnedModelId
      ? `${label} · ${currentName ?? r.pinnedModelId}`
      : currentName
        ? `${label} · ${defaultLabel} · ${currentName}`
        : `${label} · ${defaultLabel}`;
    return (
      <Picker
        key={`model-${name}`}
        buttonText={text}
        title={`Change ${name} model`}
        heading={`${label} Model · ${agentLabel(r.agentType)}`}
        notice={r.notice}
        items={modelItems(models)}
        current={current}
        search={{
          filter: (query) => filterModels(models, query).map((m) => m.modelId),
          empty: (query) => `No models match "${query}"`,
        }}
        onChoose={(modelId) => void agents.setPairedModel(name, modelId, id)}
      />
    );
  };
  const modeControl = (name: 'planner' | 'executor') => {
    const r = role(name);
    const modes = modesOf(r.modes?.availableModes);
    if (modes.length === 0) return null;
    const label = kRoleLabels.mode[name];
    return (
      <Picker
        key={`mode-${name}`}
        buttonText={`${label} · ${r.modes?.currentModeId ? modeButtonText(modes, r.modes.currentModeId) : 'default'}`}
        buttonTestId={`paired-mode-${name}`}
        title={`Change ${label.toLowerCase()}`}
        heading={`${label} · ${agentLabel(r.agentType)}`}
        items={modes.map((m) => ({ key: m.modeId, label: m.name || m.modeId, description: m.description }))}
        current={r.modes?.currentModeId}
        onChoose={(modeId) => void agents.setPairedPermissionMode(name, modeId, id)}
      />
    );
  };
  const effortControl = (name: 'planner' | 'executor') => {
    const effort = selectOption(role(name).configOptions, 'reasoning_effort');
    if (!effort) return null;
    const label = kRoleLabels.effort[name];
    return (
      <Picker
        key={`effort-${name}`}
        buttonText={`${label} · ${optionText(effort, 'default')}`}
        title={`Change ${label.toLowerCase()}`}
        heading={label}
        notice={name === 'planner' ? 'Applies from the next planning session Claude spawns.' : undefined}
        items={(effort.options ?? []).map((o) => ({ key: o.value, label: o.name || o.value }))}
        current={effort.currentValue === undefined ? undefined : String(effort.currentValue)}
        onChoose={(value) => void agents.setPairedConfigOption(name, 'reasoning_effort', value, id)}
      />
    );
  };
  const executor = role('executor');
  const executorModels = modelsOf(executor.models?.availableModels);
  const executorFast = selectOption(executor.configOptions, 'fast_mode');
  return (
    <div className="agent-session-controls" data-testid="agent-session-controls">
      {paired.agentType === 'planner-runner' || session.info.agentType === 'planner-runner'
        ? roles.map((name) => {
            const label = kRoleLabels.agent[name];
            const roleName = name === 'planner' ? 'planner' : 'runner';
            return (
              <Picker
                key={`agent-${name}`}
                buttonText={`${label} · ${role(name).agentType ? agentLabel(role(name).agentType) : 'Agent'}`}
                buttonTestId={`paired-agent-selector-${name}`}
                title={idle ? `Change ${roleName} agent` : 'Wait for the current turn to finish before changing agents'}
                disabled={!idle}
                heading={`${label} Agent`}
                items={choices.map((c) => ({ key: c.type, label: `${c.glyph} ${c.label}`, testId: `paired-agent-option-${name}-${c.type}` }))}
                current={role(name).agentType}
                onChoose={(agentType) => {
                  if (agentType !== role(name).agentType) void agents.setPairedAgent(name, agentType, id);
                }}
              />
            );
          })
        : null}
      {roles.map(modelControl)}
      {roles.map(modeControl)}
      {roles.map(effortControl)}
      {fastToggleShown(executorModels, executor.configOptions, undefined, executor.models?.currentModelId) ? (
        <FastToggle
          on={executorFast?.currentValue === 'on'}
          label={kRoleLabels.fast.executor}
          onToggle={(value) => void agents.setPairedConfigOption('executor', 'fast_mode', value, id)}
        />
      ) : null}
    </div>
  );
}

const kAllowAll: PairedPolicy = { allowed: () => true, lmStudioUnavailable: false, signedIn: true };

export function AgentSessionControls({ agents, threadId, policy = kAllowAll }: { agents: AgentStore; threadId: string; policy?: PairedPolicy }) {
  useStore(agents.store);
  const session = agents.getSessionForConversation(threadId);
  if (!session) return null;
  return kPairedTypes.has(session.info.agentType) ? (
    <PairedSessionControls agents={agents} session={session} policy={policy} />
  ) : (
    <SingleSessionControls agents={agents} session={session} />
  );
}

// ---- usage

export function AgentUsageIndicator({ usage: raw, now = Date.now }: { usage: unknown; now?: () => number }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);
  const usage = usageOf(raw);
  if (!usage || !usageIndicatorShown(usage)) return null;
  const level = usageLevel(usage);
  const badge = level === 'exhausted' ? 'Exhausted' : level === 'warning' ? 'Approaching limit' : 'Available';
  return (
    <>
      <button
        ref={button}
        type="button"
        className="agent-usage-indicator"
        data-testid="agent-usage-indicator"
        data-level={level}
        title="View account usage windows"
        onClick={() => setOpen(!open)}
      >
        <span className={`dot dot-${level}`} />
        {level === 'exhausted' ? 'Limit reached' : 'Usage'} {`${largestPercent(usage)}%`}
      </button>
      {open ? (
        <FloatingMenu anchor={button.current} onClose={() => setOpen(false)} menuRef={popover} testId="agent-usage-popover" label="Agent account usage">
          <div className="agent-control-menu-heading">Account usage</div>
          <div>{usageSourceLine(usage)}</div>
          <span className="chip" data-level={level}>
            {badge}
          </span>
          {(usage.windows ?? []).map((w) => {
            const percent = Math.round(w.usedPercent ?? 0);
            return (
              <div key={w.id} data-testid={`agent-usage-window-${w.id}`} data-tone={windowTone(w)}>
                <div>{w.label ?? w.id}</div>
                <div>{`${percent}% used`}</div>
                <div className="bar">
                  <div style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
                </div>
                <small title={typeof w.resetsAt === 'number' ? new Date(w.resetsAt).toLocaleString() : undefined}>{resetText(w.resetsAt, now())}</small>
              </div>
            );
          })}
          {level === 'exhausted' ? (
            <p>This provider reported an exhausted account limit. Tavro will preserve the thread and continue through Chat when possible.</p>
          ) : null}
        </FloatingMenu>
      ) : null}
    </>
  );
}

// ---- MCP connections

export interface McpControlPorts {
  // A terminal thread running the sign-in command in the session's folder.
  createTerminalThread: (options: { title: string; command: string; cwd: string; inferCliKind: false }) => Promise<void> | void;
  openUrl: (url: string) => Promise<void> | void;
  // The vendor's own MCP sign-in of a profile, its cancel, and whether the profile needs it.
  vendorMcpSignIn?: (profileId: string) => Promise<void>;
  cancelVendorMcpSignIn?: (profileId: string) => Promise<void>;
  vendorMcpNeedsSignIn?: (profileId: string) => Promise<boolean>;
  onVendorMcpSignInEnded?: (listener: () => void) => () => void;
}

const kActionFailed = "That action didn't complete. Refresh the status and try again.";
const kSignInFailed = "Sign-in didn't complete. Start it again when ready.";

// The sign-in of one server, by agent.
export async function signInMcpServer(agents: AgentStore, session: AgentSessionState, server: McpServer, ports: McpControlPorts) {
  if (server.managed) {
    if (!session.profileId) throw new Error('Sign-in requires an active profile.');
    await ports.vendorMcpSignIn?.(session.profileId);
    await agents.refreshMcpServers(session.info.id);
    return;
  }
  if (session.info.agentType === 'codex') {
    const reply = (await agents.loginMcpServer(session.info.id, server.name)) as { authorizationUrl?: unknown } | null;
    if (typeof reply?.authorizationUrl === 'string') await ports.openUrl(reply.authorizationUrl);
    return;
  }
  if (session.info.agentType === 'claude-code') {
    const command = claudeMcpLoginCommand(server.name);
    await ports.createTerminalThread({ title: `Sign in · ${server.displayName || server.name}`, command, cwd: session.cwd, inferCliKind: false });
    return;
  }
  throw new Error('MCP sign-in is unavailable for this agent.');
}

export function AgentMcpIndicator({ agents, session, ports }: { agents: AgentStore; session: AgentSessionState; ports: McpControlPorts }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [signingIn, setSigningIn] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [vendorNeedsSignIn, setVendorNeedsSignIn] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);
  const claude = session.info.agentType === 'claude-code';
  const servers = mcpServersOf(session.mcpServers ?? session.info.mcpServers);
  const overall = mcpOverall(servers);
  const connected = servers.filter((s) => s.status === 'connected').length;
  const fail = (text: string) => {
    setFailure(text);
    setTimeout(() => setFailure((current) => (current === text ? null : current)), 6_000);
  };
  const recheckVendor = async () => {
    if (!session.profileId || !ports.vendorMcpNeedsSignIn) return;
    setVendorNeedsSignIn(await ports.vendorMcpNeedsSignIn(session.profileId).catch(() => false));
  };
  const run = async (key: string, work: () => Promise<unknown>) => {
    if (busy !== null) return;
    setBusy(key);
    try {
      await work();
    } catch {
      fail(kActionFailed);
    } finally {
      setBusy(null);
    }
  };
  const refresh = () =>
    run('refresh', async () => {
      await agents.refreshMcpServers(session.info.id);
      await recheckVendor();
    });
  useEffect(() => ports.onVendorMcpSignInEnded?.(() => void recheckVendor()), [ports]); // eslint-disable-line react-hooks/exhaustive-deps
  if (session.info.agentType !== 'codex' && !claude) return null;
  const signIn = async (server: McpServer) => {
    if (signingIn === server.name) {
      if (session.profileId) await ports.cancelVendorMcpSignIn?.(session.profileId).catch(() => undefined);
      setSigningIn(null);
      return;
    }
    setSigningIn(server.name);
    try {
      await signInMcpServer(agents, session, server, ports);
    } catch {
      fail(kSignInFailed);
    } finally {
      setSigningIn((current) => (current === server.name ? null : current));
    }
  };
  return (
    <>
      <button
        ref={button}
        type="button"
        className="agent-mcp-indicator"
        data-testid="agent-mcp-indicator"
        data-state={overall}
        title="View MCP connections"
        onClick={() => {
          if (!open) void refresh();
          setOpen(!open);
        }}
      >
        <span className={`dot dot-${overall}`} />
        MCP{servers.length > 0 ? ` ${connected}/${servers.length}` : ''}
      </button>
      {open ? (
        <FloatingMenu anchor={button.current} onClose={() => setOpen(false)} menuRef={popover} testId="agent-mcp-popover" label="MCP connections">
          <div className="agent-control-menu-heading">MCP connections</div>
          <small>Live status for this thread</small>
          <button type="button" disabled={busy !== null} onClick={() => void refresh()}>
            {busy === 'refresh' ? 'Refreshing…' : 'Refresh'}
          </button>
          {servers.length === 0 ? <p>No MCP servers are configured for this thread.</p> : null}
          {servers.map((server) => {
            const status = server.status ?? 'pending';
            const needsSignIn = server.managed ? vendorNeedsSignIn : status === 'needs-auth';
            return (
              <div key={server.name} data-testid={`agent-mcp-server-${server.name}`}>
                <span className={`dot dot-${status}`} />
                {server.displayName || server.name}{' '}
                <small>
                  {kMcpStatusText[status] ?? status}
                  {status === 'connected' && (server.toolCount ?? 0) > 0 ? ` · ${server.toolCount} tool${server.toolCount === 1 ? '' : 's'}` : ''}
                  {server.scope ? ` · ${server.scope}` : ''}
                </small>
                {server.managed ? <span className="chip">Managed</span> : null}
                {claude && !server.managed && (status === 'failed' || status === 'needs-auth') ? (
                  <button type="button" disabled={busy !== null} onClick={() => void run(`reconnect-${server.name}`, () => agents.reconnectMcpServer(session.info.id, server.name))}>
                    {busy === `reconnect-${server.name}` ? 'Reconnecting…' : 'Reconnect'}
                  </button>
                ) : null}
                {claude && !server.managed ? (
                  <button
                    type="button"
                    disabled={busy !== null}
                    onClick={() => void run(`toggle-${server.name}`, () => agents.updateMcpServer(session.info.id, server.name, status === 'disabled'))}
                  >
                    {busy === `toggle-${server.name}` ? 'Updating…' : status === 'disabled' ? 'Enable' : 'Disable'}
                  </button>
                ) : null}
                {needsSignIn ? (
                  <button type="button" disabled={signingIn !== null && signingIn !== server.name} onClick={() => void signIn(server)}>
                    {signingIn === server.name ? 'Cancel sign-in' : server.loginPending ? 'Restart sign-in' : 'Sign in'}
                  </button>
                ) : null}
              </div>
            );
          })}
          {failure ? <p role="alert">{failure}</p> : null}
          {session.info.agentType === 'codex' && servers.length > 0 ? (
            <small>Codex connection settings come from your Codex configuration; Tavro does not rewrite them.</small>
          ) : null}
        </FloatingMenu>
      ) : null}
    </>
  );
}

// ---- account

const kAccountAgents: Record<string, string> = { 'claude-code': 'Claude Code', codex: 'Codex', gemini: 'Antigravity' };

export function AgentAccountControl({ agents, threadId, agentType, hasMessages }: { agents: AgentStore; threadId: string; agentType: string; hasMessages: boolean }) {
  const registry = agents.accounts;
  const [, setTick] = useState(0);
  const rerender = () => setTick((n) => n + 1);
  const [open, setOpen] = useState(false);
  const [confirm, setConfirm] = useState<string | null>(null);
  const [switching, setSwitching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const binding = agents.agentAccountsForConversation(threadId)[agentType] ?? 'default';
  useEffect(() => {
    if (!(agentType in kAccountAgents)) return;
    void registry
      .load()
      .then(() => registry.refreshIdentity(agentType, binding))
      .then(rerender, () => undefined);
  }, [registry, agentType, binding]);
  if (!(agentType in kAccountAgents)) return null;
  const identity = registry.identity(agentType, binding);
  const name = registry.displayName(agentType, binding);
  const accounts = registry.accountsFor(agentType);
  const defaultId = registry.defaultIdFor(agentType);
  const openMenu = () => {
    setOpen(true);
    void Promise.all(accounts.map((a) => registry.refreshIdentity(agentType, a.id))).then(rerender, () => undefined);
  };
  const target = confirm ? registry.displayName(agentType, confirm) : '';
  return (
    <>
      <Menu
        open={open}
        onOpenChange={(next) => (next ? openMenu() : setOpen(false))}
        testId="agent-account-menu"
        label={`${kAccountAgents[agentType]} accounts`}
        trigger={
          <button type="button" className="agent-account-control" data-testid="agent-account-control" title="The sign-in this thread runs under">
            Account {name}
            {identity?.plan ? ` · ${identity.plan}` : ''} <Icon name={open ? 'chevronUp' : 'chevronDown'} />
          </button>
        }
      >
        <MenuLabel>{`${kAccountAgents[agentType]} accounts · this thread`}</MenuLabel>
        <MenuRadioGroup
          value={binding}
          onValueChange={(id) => {
            if (id !== binding) setConfirm(id);
          }}
        >
          {accounts.map((account) => {
            const id = registry.identity(agentType, account.id);
            return (
              <Fragment key={account.id}>
                <MenuRadioItem value={account.id} testId={`agent-account-option-${account.id}`}>
                  {registry.displayName(agentType, account.id)}
                  {account.id === defaultId ? <small> default</small> : null}
                  <small> {signInStateText(id)}</small>
                  {registry.sharesSignIn(agentType, account.id) ? <small> Same account as another entry here</small> : null}
                </MenuRadioItem>
                {id?.loggedIn === false ? (
                  <MenuItem keepOpen onSelect={() => void registry.signIn(agentType, account.id).then(rerender, () => undefined)}>
                    Sign in…
                  </MenuItem>
                ) : null}
              </Fragment>
            );
          })}
        </MenuRadioGroup>
        <MenuSeparator />
        <MenuItem
          onSelect={() => {
            window.dispatchEvent(new Event('tavro:open-settings'));
            window.dispatchEvent(new CustomEvent('tavro:open-settings-section', { detail: 'agent' }));
          }}
        >
          Manage accounts in Settings…
        </MenuItem>
      </Menu>
      {confirm ? (
        <AlertDialog
          title={hasMessages ? 'Switch this thread to another account?' : 'Restart this thread under another account?'}
          heading="h3"
          dismissible={!switching}
          onClose={() => setConfirm(null)}
          className="modal agent-account-confirm"
        >
          <p>{`This thread will run as ${target}.`}</p>
          {hasMessages ? (
            <>
              <p>{`The agent's session belongs to ${name}: its transcript and working memory live in that account's folder. Switching starts a new session under the account you picked. Tavro replays this thread's history to it, but the agent's own memory does not carry over.`}</p>
              <p>To keep this session intact, start a new thread under the other account instead.</p>
            </>
          ) : null}
          {error ? <p role="alert">{error}</p> : null}
          <button type="button" onClick={() => setConfirm(null)}>{`Keep ${name}`}</button>
          <button
            type="button"
            data-testid="agent-account-switch-confirm"
            disabled={switching}
            onClick={() => {
              setSwitching(true);
              setError(null);
              agents
                .switchAgentAccount(threadId, agentType, confirm)
                .then(() => setConfirm(null))
                .catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)))
                .finally(() => setSwitching(false));
            }}
          >
            {switching ? 'Switching…' : 'Switch and restart session'}
          </button>
        </AlertDialog>
      ) : null}
    </>
  );
}
