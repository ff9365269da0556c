// The "Plugins" settings section: the native plugins the runtime finds for one agent and one of
// its accounts or configurations, switched on or off for new conversations, with their details.
// Every reply is applied only while the scope (agent, folder, account) it was asked for is shown.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import type { AccountRegistry } from '../accounts';
import { agentAllowed, type AgentPolicy } from '../launcherRules';
import {
  filterPlugins,
  kPluginAgents,
  pluginAgentOf,
  pluginComponents,
  pluginInitials,
  pluginManagedText,
  pluginStatus,
  pluginSwitchable,
  searchPlugins,
  type PluginAgent,
  type PluginCatalog,
  type PluginFilter,
  type PluginRecord,
} from './pluginRules';
import { Icon } from '../../frame/icons';
import { Dialog } from '../../frame/components/Dialog';
import { Listbox, ListboxOption, useListbox } from '../../frame/components/Listbox';
import './agentSettings.css';

export interface PluginSettingsDeps {
  callRuntime: (method: string, params: Record<string, unknown>) => Promise<unknown>;
  accounts: AccountRegistry;
  policy: () => AgentPolicy | null;
  // The active agent session's type, folder and account binding, if there is one.
  activeSession: () => { agentType: string; cwd: string | null; agentAccounts: Record<string, string> } | null;
  projectRoot: () => string | null;
  openUrl: (url: string) => void;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
// The runtime's refusal for an agent it has no plugin manager for: not a failure to show as one.
const isNotOffered = (text: string) => /is not offered by this runtime|has no plugin reader here/.test(text);
const kRefreshFailed = "Couldn't refresh plugins. Try again.";
const hasAccounts = (agent: PluginAgent['id']) => agent === 'codex' || agent === 'claude-code';

function initialChoice(deps: PluginSettingsDeps, allowed: PluginAgent[]): { agent: PluginAgent['id']; account: string } {
  const session = deps.activeSession();
  let agent: PluginAgent['id'] = pluginAgentOf(session?.agentType) ?? 'codex';
  let account = 'default';
  if (session && hasAccounts(agent)) account = session.agentAccounts[agent] ?? 'default';
  if (!allowed.some((a) => a.id === agent)) agent = allowed[0]?.id ?? 'codex';
  return { agent, account };
}

export function PluginSettings({ deps }: { deps: PluginSettingsDeps }) {
  const allowed = useMemo(() => kPluginAgents.filter((agent) => agentAllowed(agent.id, deps.policy())), [deps]);
  const [choice, setChoice] = useState(() => initialChoice(deps, allowed));
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [catalog, setCatalog] = useState<PluginCatalog | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [saving, setSaving] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState<PluginFilter>('all');
  const [details, setDetails] = useState<{ plugin: PluginRecord; text: string | null; error: string | null } | null>(null);
  const [accountListOpen, setAccountListOpen] = useState(false);
  const [refreshes, setRefreshes] = useState(0);
  const requestNumber = useRef(0);
  const detailsButton = useRef<HTMLButtonElement | null>(null);

  const agent = kPluginAgents.find((a) => a.id === choice.agent)!;
  // An account the registry no longer has falls back to the built-in sign-in.
  const accountId = hasAccounts(agent.id) && deps.accounts.account(agent.id, choice.account) ? choice.account : 'default';
  const session = deps.activeSession();
  const cwd = session?.cwd ?? deps.projectRoot() ?? '.';
  const scope = useMemo(
    () => ({ runtimeId: agent.id, cwd, agentAccountId: hasAccounts(agent.id) && accountId !== 'default' ? accountId : null }),
    [agent.id, cwd, accountId],
  );
  const scopeKey = JSON.stringify(scope);
  const currentScope = useRef(scopeKey);
  currentScope.current = scopeKey;

  useEffect(() => {
    void deps.accounts.load().then(rerender);
  }, [deps]);

  useEffect(() => {
    const mine = ++requestNumber.current;
    setCatalog(null);
    setMessage(null);
    setLoadError(null);
    setDetails(null);
    setLoading(true);
    deps
      .callRuntime('provider_plugin_catalog', { ...scope, forceRefresh: refreshes > 0 })
      .then(
        (reply) => {
          if (mine !== requestNumber.current) return;
          const fields = (reply ?? {}) as Partial<PluginCatalog>;
          setCatalog({ items: Array.isArray(fields.items) ? fields.items : [], complete: fields.complete !== false, note: fields.note ?? null });
        },
        (error: unknown) => {
          if (mine !== requestNumber.current) return;
          const text = messageOf(error);
          console.warn('[Plugins] catalog failed:', text);
          setLoadError(text);
        },
      )
      .finally(() => {
        if (mine === requestNumber.current) setLoading(false);
      });
  }, [deps, scope, refreshes]);

  const refresh = useCallback(() => {
    setRefreshes((n) => n + 1);
    if (hasAccounts(agent.id)) void deps.accounts.refreshIdentity(agent.id, accountId).then(rerender);
  }, [deps, agent.id, accountId]);

  const options = hasAccounts(agent.id)
    ? deps.accounts.accountsFor(agent.id).map((account) => ({
        id: account.id,
        title: deps.accounts.displayName(agent.id, account.id),
        subtitle: account.id === 'default' ? 'Default sign-in' : `${account.label} · added account`,
      }))
    : [{ id: 'local', title: agent.localName ?? '', subtitle: agent.localSubtitle ?? '' }];
  const chosen = options.find((o) => o.id === (hasAccounts(agent.id) ? accountId : 'local')) ?? options[0]!;
  const identity = hasAccounts(agent.id) ? deps.accounts.identity(agent.id, accountId) : undefined;
  const accountState = !hasAccounts(agent.id)
    ? 'Local configuration'
    : identity === undefined || identity.refreshing
      ? 'Checking sign-in'
      : identity.loggedIn
        ? 'Signed in'
        : 'Sign-in needed';

  const toggle = async (plugin: PluginRecord) => {
    if (saving !== null) return;
    const asked = scopeKey;
    // A plugin installed in two scopes has one native id and two records: the record id tells them apart.
    setSaving(plugin.id);
    setMessage(null);
    try {
      const updated = (await deps.callRuntime('provider_plugin_change', {
        ...scope,
        nativeId: plugin.nativeId,
        action: plugin.enabled ? 'disable' : 'enable',
        scope: plugin.scope ?? 'user',
      })) as PluginRecord;
      if (asked !== currentScope.current) return;
      setCatalog((current) => current && { ...current, items: current.items.map((p) => (p.id === plugin.id ? updated : p)) });
      setDetails((open) => (open && open.plugin.id === plugin.id ? { ...open, plugin: updated } : open));
      setMessage(`${plugin.name} is ${updated.enabled ? 'on' : 'off'} for new conversations.`);
    } catch (error) {
      if (asked !== currentScope.current) return;
      console.warn(`[Plugins] changing ${plugin.nativeId} failed:`, messageOf(error));
      setMessage(`Couldn't change ${plugin.name}. Try again.`);
    } finally {
      setSaving(null);
    }
  };

  const openDetails = (plugin: PluginRecord, button: HTMLButtonElement) => {
    detailsButton.current = button;
    const asked = scopeKey;
    setDetails({ plugin, text: null, error: null });
    deps.callRuntime('provider_plugin_details', { ...scope, nativeId: plugin.nativeId }).then(
      (reply) => {
        const text = typeof (reply as { text?: unknown } | null)?.text === 'string' ? (reply as { text: string }).text : '';
        if (asked === currentScope.current) setDetails((open) => (open && open.plugin.id === plugin.id ? { ...open, text } : open));
      },
      (error: unknown) => {
        if (asked !== currentScope.current) return;
        console.warn(`[Plugins] details of ${plugin.nativeId} failed:`, messageOf(error));
        setDetails((open) => (open && open.plugin.id === plugin.id ? { ...open, error: "Couldn't load this plugin's details. Try again." } : open));
      },
    );
  };
  const closeDetails = () => {
    setDetails(null);
    detailsButton.current?.focus();
  };

  const searched = searchPlugins(catalog?.items ?? [], query);
  const shown = filterPlugins(searched, filter);
  const needsSignIn = hasAccounts(agent.id) && identity !== undefined && !identity.refreshing && !identity.loggedIn;

  return (
    <section className="plugin-settings" data-testid="plugins-settings">
      <p className="settings-hint">Your agents. Your tools.</p>
      <h2>Plugins</h2>
      <p className="settings-hint">Find and manage the tools each agent can use.</p>
      <button type="button" disabled={loading} onClick={refresh}>
        <Icon name="refresh" /> Refresh
      </button>
      {allowed.length === 0 ? (
        <p>Your organization's policy doesn't allow any agent with native plugins.</p>
      ) : (
        <>
          <div role="group" aria-label="Agent">
            {allowed.map((a) => (
              <button
                key={a.id}
                type="button"
                data-testid={`plugin-runtime-${a.id}`}
                aria-pressed={a.id === agent.id}
                onClick={() => setChoice({ agent: a.id, account: hasAccounts(a.id) ? deps.accounts.defaultIdFor(a.id) : 'default' })}
              >
                <Icon name={a.icon} /> {a.label}
              </button>
            ))}
          </div>
          <div className="plugin-account-card" data-testid="plugin-account-card">
            <h3>{agent.accountHeading}</h3>
            <button type="button" disabled={options.length < 2} aria-expanded={accountListOpen} onClick={() => setAccountListOpen((open) => !open)}>
              <strong>{chosen.title}</strong> <span>{chosen.subtitle}</span>
            </button>
            <span data-testid="plugin-account-state">{accountState}</span>
            {accountListOpen && options.length > 1 ? (
              <AccountList
                label={`Choose ${agent.accountHeading.toLowerCase()}`}
                options={options}
                chosen={chosen.id}
                onChoose={(id) => {
                  setChoice({ agent: agent.id, account: id });
                  setAccountListOpen(false);
                }}
                onClose={() => setAccountListOpen(false)}
              />
            ) : null}
            <p className="settings-hint">
              Managing {agent.label} plugins for {hasAccounts(agent.id) ? chosen.title : 'this device'}. Changes apply to new conversations in this scope.
            </p>
          </div>
          <p className="settings-hint">{agent.note}</p>
          {catalog !== null && !catalog.complete && catalog.note ? <p data-testid="plugins-incomplete">{catalog.note}</p> : null}
          {loadError !== null && isNotOffered(loadError) ? (
            <p className="settings-hint" data-testid="plugins-not-offered">
              Plugins for {agent.label} are not available in this build.
            </p>
          ) : loadError !== null ? (
            <div role="alert" data-testid="plugins-load-error">
              {needsSignIn ? (
                <>
                  <strong>Sign in to load this account's plugins</strong>
                  <p>Reconnect the selected account. Other accounts and configurations remain available.</p>
                  <button type="button" onClick={() => void deps.accounts.signIn(agent.id, accountId).then(refresh)}>
                    Reconnect account
                  </button>
                </>
              ) : (
                <>
                  <strong>{kRefreshFailed}</strong>
                  <p>No settings were changed.</p>
                  <button type="button" onClick={refresh}>
                    Try again
                  </button>
                </>
              )}
            </div>
          ) : null}
          <input type="search" placeholder="Search plugins by name or task" value={query} onChange={(event) => setQuery(event.currentTarget.value)} />
          <div role="group" aria-label="Filter">
            {(
              [
                ['all', 'All plugins', searched.length],
                ['enabled', 'Enabled', filterPlugins(searched, 'enabled').length],
                ['attention', 'Needs attention', filterPlugins(searched, 'attention').length],
              ] as const
            ).map(([id, label, count]) => (
              <button key={id} type="button" aria-pressed={filter === id} onClick={() => setFilter(id)}>
                {label} {count}
              </button>
            ))}
          </div>
          <p>
            {shown.length} {shown.length === 1 ? 'plugin' : 'plugins'}
          </p>
          {message !== null ? <p role="status">{message}</p> : null}
          {shown.length === 0 && loadError === null ? (
            <div data-testid="plugins-empty">
              {loading || catalog === null ? (
                <p>Loading {agent.label} plugins…</p>
              ) : catalog.items.length === 0 ? (
                <>
                  <strong>No {agent.label} plugins installed</strong>
                  <p>{agent.emptyHint}</p>
                </>
              ) : (
                <>
                  <strong>No plugins match</strong>
                  <p>Try another search or filter.</p>
                </>
              )}
            </div>
          ) : null}
          {shown.map((plugin) => (
            <PluginCard key={plugin.id} plugin={plugin} saving={saving} onToggle={toggle} onDetails={openDetails} />
          ))}
          {details !== null ? (
            <PluginDetails agent={agent} optionTitle={chosen.title} open={details} saving={saving} onToggle={toggle} onClose={closeDetails} openUrl={deps.openUrl} />
          ) : null}
          <p className="settings-hint">{agent.footer}</p>
        </>
      )}
    </section>
  );
}

function PluginSwitch({ plugin, saving, onToggle }: { plugin: PluginRecord; saving: string | null; onToggle: (plugin: PluginRecord) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={plugin.enabled === true}
      aria-label={`${plugin.name} for new conversations`}
      disabled={saving !== null}
      onClick={() => onToggle(plugin)}
    >
      {saving === plugin.id ? 'Saving…' : plugin.enabled ? 'On' : 'Off'}
    </button>
  );
}

function PluginCard({
  plugin,
  saving,
  onToggle,
  onDetails,
}: {
  plugin: PluginRecord;
  saving: string | null;
  onToggle: (plugin: PluginRecord) => void;
  onDetails: (plugin: PluginRecord, button: HTMLButtonElement) => void;
}) {
  const [showNative, setShowNative] = useState(false);
  const nativeManager = (plugin.actions ?? []).includes('native-manager');
  return (
    <article className="plugin-card" data-testid="plugin-card" data-plugin-id={plugin.nativeId}>
      <span aria-hidden="true">{pluginInitials(plugin.name)}</span> <strong>{plugin.name}</strong> <span>{plugin.provenance}</span>{' '}
      <span data-testid="plugin-status">{pluginStatus(plugin)}</span>
      {plugin.description ? <p>{plugin.description}</p> : null}
      {(plugin.notes ?? []).map((note) => (
        <p key={note} role="note">
          {note}
        </p>
      ))}
      <p>
        {pluginComponents(plugin)}
        {plugin.scope ? ` · ${plugin.scope}` : ''}
      </p>
      <button type="button" aria-label={`View details for ${plugin.name}`} onClick={(event) => onDetails(plugin, event.currentTarget)}>
        View details
      </button>
      {pluginSwitchable(plugin) ? (
        <PluginSwitch plugin={plugin} saving={saving} onToggle={onToggle} />
      ) : nativeManager ? (
        <>
          <button type="button" onClick={() => setShowNative(true)}>
            Manage in Antigravity
          </button>
          {showNative ? <p>Open Antigravity in this project and enter /plugin to browse and change its plugins. Return here and refresh afterward.</p> : null}
        </>
      ) : pluginManagedText(plugin) !== null ? (
        <span>{pluginManagedText(plugin)}</span>
      ) : null}
    </article>
  );
}

function PluginDetails({
  agent,
  optionTitle,
  open,
  saving,
  onToggle,
  onClose,
  openUrl,
}: {
  agent: PluginAgent;
  optionTitle: string;
  open: { plugin: PluginRecord; text: string | null; error: string | null };
  saving: string | null;
  onToggle: (plugin: PluginRecord) => void;
  onClose: () => void;
  openUrl: (url: string) => void;
}) {
  const { plugin } = open;
  let host: string | null = null;
  try {
    host = plugin.website ? new URL(plugin.website).host : null;
  } catch {
    host = null;
  }
  const inventory = open.text !== null && open.text.trim() !== (plugin.description ?? '').trim() ? open.text : null;
  return (
    <Dialog title="Plugin details" heading="h3" onClose={onClose} className="modal plugin-details" overlayClassName="modal-layer plugin-details-backdrop" testId="plugin-details">
      <button type="button" aria-label="Close plugin details" onClick={onClose}>
        <Icon name="close" />
      </button>
      <span aria-hidden="true">{pluginInitials(plugin.name)}</span> <strong>{plugin.name}</strong>
      <p>
        {plugin.provenance} · {pluginComponents(plugin)}
      </p>
      {plugin.description ? <p>{plugin.description}</p> : null}
      <h4>
        {agent.label} · {agent.accountHeading}
      </h4>
      <p>{optionTitle}</p>
      <dl>
        <dt>Status</dt>
        <dd>{pluginStatus(plugin)}</dd>
        <dt>Version</dt>
        <dd>{plugin.version ?? ''}</dd>
        <dt>Developer</dt>
        <dd>{plugin.developer ?? ''}</dd>
        <dt>Plugin id</dt>
        <dd>{plugin.id}</dd>
        <dt>Website</dt>
        <dd>
          {host !== null ? (
            <button type="button" onClick={() => openUrl(plugin.website!)}>
              {host}
            </button>
          ) : null}
        </dd>
      </dl>
      {open.error !== null ? (
        <p role="alert">Couldn't read details: {open.error}</p>
      ) : open.text === null ? (
        <p>Reading the plugin's component inventory…</p>
      ) : inventory !== null ? (
        <pre>{inventory}</pre>
      ) : null}
      <footer>
        <span>{pluginManagedText(plugin) ?? 'Selected scope only'}</span>
        {pluginSwitchable(plugin) ? <PluginSwitch plugin={plugin} saving={saving} onToggle={onToggle} /> : null}
      </footer>
    </Dialog>
  );
}

// The accounts to manage plugins for, taking the focus as it opens: arrows move, Enter chooses,
// Escape closes it without a choice.
function AccountList({
  label,
  options,
  chosen,
  onChoose,
  onClose,
}: {
  label: string;
  options: readonly { id: string; title: string; subtitle: string }[];
  chosen: string;
  onChoose: (id: string) => void;
  onClose: () => void;
}) {
  const listbox = useListbox({
    entries: options.map((option) => ({ value: option.id })),
    onChoose,
    onOtherKey: (event) => {
      if (event.key !== 'Escape') return false;
      onClose();
      return true;
    },
  });
  return (
    <>
      <p className="settings-hint">This view does not switch a conversation's agent, account, or model.</p>
      <Listbox state={listbox} label={label} focusable autoFocus className="plugin-account-list">
        {options.map((option) => (
          <ListboxOption key={option.id} value={option.id} selected={option.id === chosen}>
            <strong>{option.title}</strong> <span>{option.subtitle}</span>
          </ListboxOption>
        ))}
      </Listbox>
    </>
  );
}
