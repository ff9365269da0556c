// Extra sign-ins for Claude Code, Codex and Antigravity, each with its own home folder in the
// runtime. The implicit "default" account is the machine's own sign-in and is never stored.
import type { AgentContext } from './context';

export interface AgentAccount {
  id: string;
  agentType: string;
  label: string;
  createdAt: number;
}

export interface AccountRegistryData {
  accounts: AgentAccount[];
  defaults: Record<string, string>;
}

export interface AccountIdentity {
  loggedIn: boolean;
  email: string | null;
  plan: string | null;
  homeDir: string | null;
  checkedAt: number;
  refreshing: boolean;
  // The last check failed with no earlier answer to fall back on: the state is not known.
  checkFailed?: boolean;
}

export const kAccountAgentTypes = ['claude-code', 'codex', 'gemini'] as const;
const kAccountLabels: Record<string, string> = { 'claude-code': 'Claude Code', codex: 'Codex', gemini: 'Antigravity' };
export const kSignInPollMs = 3_000;
export const kSignInLimitMs = 300_000;

// The agent types whose accounts a thread of this type binds.
export function boundAgentTypes(agentType: string): string[] {
  if (agentType === 'claude-code' || agentType === 'codex' || agentType === 'gemini') return [agentType];
  if (agentType === 'claude-codex' || agentType === 'planner-runner') return ['claude-code', 'codex'];
  return [];
}

export function readAccountRegistry(text: unknown): AccountRegistryData {
  let parsed: unknown = text;
  if (typeof text === 'string') {
    try {
      parsed = JSON.parse(text);
    } catch {
      return { accounts: [], defaults: {} };
    }
  }
  const fields = typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, unknown>) : {};
  const accounts: AgentAccount[] = [];
  for (const entry of Array.isArray(fields.accounts) ? fields.accounts : []) {
    if (typeof entry !== 'object' || entry === null) continue;
    const { id, agentType, label, createdAt } = entry as Record<string, unknown>;
    if (typeof id !== 'string' || id === '' || id === 'default' || typeof label !== 'string') continue;
    if (!(kAccountAgentTypes as readonly unknown[]).includes(agentType)) continue;
    accounts.push({ id, agentType: agentType as string, label, createdAt: typeof createdAt === 'number' ? createdAt : 0 });
  }
  const defaults: Record<string, string> = {};
  const rawDefaults = typeof fields.defaults === 'object' && fields.defaults !== null ? (fields.defaults as Record<string, unknown>) : {};
  for (const [agentType, id] of Object.entries(rawDefaults)) {
    if (typeof id === 'string' && accounts.some((a) => a.id === id && a.agentType === agentType)) defaults[agentType] = id;
  }
  return { accounts, defaults };
}

export function createAccountRegistry(ctx: AgentContext) {
  let data: AccountRegistryData = { accounts: [], defaults: {} };
  let loading: Promise<void> | null = null;
  const identities = new Map<string, AccountIdentity>();
  const key = (agentType: string, id: string) => `${agentType}:${id}`;
  const runtimeId = (id: string) => (id === 'default' ? null : id);
  const kLocalKey = 'tavro_agent_accounts';

  const load = (): Promise<void> => {
    loading ??= (async () => {
      try {
        if (ctx.deps.backend.desktop()) {
          data = readAccountRegistry(await ctx.invoke('get_setting', { store: 'agent-accounts.json', key: 'registry' }));
        } else {
          data = readAccountRegistry(globalThis.localStorage?.getItem(kLocalKey) ?? null);
        }
      } catch (error) {
        console.warn('[AgentAccounts] Failed to load the account registry:', error);
        data = { accounts: [], defaults: {} };
      }
    })();
    return loading;
  };

  const save = async () => {
    const value = JSON.stringify(data);
    try {
      if (ctx.deps.backend.desktop()) await ctx.invoke('set_setting', { store: 'agent-accounts.json', key: 'registry', value });
      else globalThis.localStorage?.setItem(kLocalKey, value);
    } catch (error) {
      console.warn('[AgentAccounts] Failed to persist the account registry:', error);
    }
  };

  const defaultAccount = (agentType: string): AgentAccount => ({ id: 'default', agentType, label: 'Default sign-in', createdAt: 0 });
  const accountsFor = (agentType: string) => [
    defaultAccount(agentType),
    ...data.accounts.filter((a) => a.agentType === agentType).sort((a, b) => a.createdAt - b.createdAt),
  ];
  const account = (agentType: string, id: string) => accountsFor(agentType).find((a) => a.id === id);
  const defaultIdFor = (agentType: string) => data.defaults[agentType] ?? 'default';

  const resolveBinding = (agentType: string, overrides: Record<string, string> = {}) => {
    const binding: Record<string, string> = {};
    for (const type of boundAgentTypes(agentType)) {
      const id = overrides[type] ?? defaultIdFor(type);
      if (id !== 'default') binding[type] = id;
    }
    return binding;
  };

  // A thread bound here without an explicit account stays on the machine's sign-in.
  const resolveSpawnBinding = (agentType: string, threadBinding: Record<string, string> | null, overrides: Record<string, string> = {}) => {
    if (!threadBinding) return resolveBinding(agentType, overrides);
    const start: Record<string, string> = { ...threadBinding };
    for (const type of boundAgentTypes(agentType)) start[type] ??= 'default';
    const binding: Record<string, string> = {};
    for (const [type, id] of Object.entries({ ...start, ...overrides })) if (id !== 'default') binding[type] = id;
    return binding;
  };

  const refreshIdentity = async (agentType: string, id: string): Promise<AccountIdentity | undefined> => {
    const k = key(agentType, id);
    const before = identities.get(k);
    identities.set(k, { ...(before ?? { loggedIn: false, email: null, plan: null, homeDir: null, checkedAt: 0 }), refreshing: true });
    try {
      const reply = (await ctx.call('provider_agent_account_identity', { agentType, agentAccountId: runtimeId(id) }, { timeoutMs: 30_000 })) as Record<string, unknown> | null;
      identities.set(k, {
        loggedIn: reply?.loggedIn === true,
        email: typeof reply?.email === 'string' ? reply.email : null,
        plan: typeof reply?.plan === 'string' ? reply.plan : null,
        homeDir: typeof reply?.homeDir === 'string' ? reply.homeDir : null,
        checkedAt: ctx.now(),
        refreshing: false,
      });
    } catch (error) {
      console.warn('[AgentAccounts] Identity check failed:', error);
      if (before && !before.checkFailed && before.checkedAt > 0) identities.set(k, { ...before, refreshing: false });
      else identities.set(k, { loggedIn: false, email: null, plan: null, homeDir: null, checkedAt: 0, refreshing: false, checkFailed: true });
    }
    return identities.get(k);
  };

  const signOut = async (agentType: string, id: string) => {
    try {
      await ctx.call('provider_agent_account_sign_out', { agentType, agentAccountId: runtimeId(id) });
    } finally {
      await refreshIdentity(agentType, id);
    }
  };

  return {
    load,
    accountsFor,
    account,
    defaultIdFor,
    resolveBinding,
    resolveSpawnBinding,
    identity: (agentType: string, id: string) => identities.get(key(agentType, id)),
    displayName: (agentType: string, id: string) => {
      const found = account(agentType, id);
      if (!found) return 'Removed account';
      const email = identities.get(key(agentType, id))?.email;
      if (email) return email;
      return id === 'default' ? 'Default sign-in' : found.label;
    },
    sharesSignIn: (agentType: string, id: string) => {
      const email = identities.get(key(agentType, id))?.email;
      if (!email) return false;
      return accountsFor(agentType).some((a) => a.id !== id && identities.get(key(agentType, a.id))?.email === email);
    },
    refreshIdentity,
    refreshAll: async () => {
      await load();
      await Promise.all(kAccountAgentTypes.flatMap((type) => accountsFor(type).map((a) => refreshIdentity(type, a.id))));
    },
    add: async (agentType: string, label: string) => {
      await load();
      const id = ctx.uuid().replace(/-/g, '').slice(0, 16).toLowerCase();
      const created: AgentAccount = { id, agentType, label: label.trim() || `${kAccountLabels[agentType] ?? agentType} account`, createdAt: ctx.now() };
      await ctx.call('provider_agent_account_ensure_home', { agentType, agentAccountId: id });
      data = { ...data, accounts: [...data.accounts, created] };
      await save();
      await refreshIdentity(agentType, id);
      return created;
    },
    setDefault: async (agentType: string, id: string) => {
      const defaults = { ...data.defaults };
      if (id === 'default') delete defaults[agentType];
      else defaults[agentType] = id;
      data = { ...data, defaults };
      await save();
    },
    signOut,
    remove: async (agentType: string, id: string) => {
      if (id === 'default') {
        await signOut(agentType, id);
        return;
      }
      try {
        await ctx.call('provider_agent_account_sign_out', { agentType, agentAccountId: id });
      } catch (error) {
        console.warn('[AgentAccounts] Failed to sign the account out:', error);
      }
      const defaults = { ...data.defaults };
      if (defaults[agentType] === id) delete defaults[agentType];
      data = { accounts: data.accounts.filter((a) => !(a.id === id && a.agentType === agentType)), defaults };
      await save();
      // Another agent's account with the same id shares the home folder.
      if (!data.accounts.some((a) => a.id === id && a.agentType !== agentType)) {
        try {
          await ctx.call('provider_agent_account_remove_home', { agentAccountId: id });
        } catch (error) {
          console.warn('[AgentAccounts] Failed to delete the account folder:', error);
        }
      }
      identities.delete(key(agentType, id));
    },
    signIn: async (agentType: string, id: string) => {
      await ctx.call('provider_launch_login', { agentType, agentAccountId: runtimeId(id) });
      const started = ctx.now();
      let last = await refreshIdentity(agentType, id);
      while (!last?.loggedIn && ctx.now() - started < kSignInLimitMs) {
        await ctx.sleep(kSignInPollMs);
        last = await refreshIdentity(agentType, id);
      }
      return last;
    },
  };
}

export type AccountRegistry = ReturnType<typeof createAccountRegistry>;
