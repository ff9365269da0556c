// What the user changes on a running agent session (model, permission mode, options), the
// connected-account routing sent into it, its MCP servers, the Claude slot limit, and the agent
// command-line tools' held-back updates.
import { messageOf, type AgentContext } from './context';
import { contextWindowFor, readAgentMetadata, writeAgentMetadata } from './transcript';
import type { AgentSessionState, CliUpdateAction } from './types';

// The official documentation origin of each command-line tool the runtime may update.
export const kCliPackages: Record<string, { packageName: string; origin: string }> = {
  claude: { packageName: '@anthropic-ai/claude-code', origin: 'https://docs.anthropic.com' },
  codex: { packageName: '@openai/codex', origin: 'https://developers.openai.com' },
  grok: { packageName: '@xai-official/grok', origin: 'https://docs.x.ai' },
};

// Parsed, never prefix-matched: "https://docs.x.ai.evil.com" and "https://docs.x.ai@evil.com"
// are other hosts, and plain http is refused.
export function isOfficialInstructionsUrl(url: unknown, bareCommand?: string): boolean {
  if (typeof url !== 'string') return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  // The origin carries the scheme, so http fails there; user info has no business in a docs link.
  if (parsed.username !== '' || parsed.password !== '') return false;
  const origins = bareCommand === undefined ? Object.values(kCliPackages) : [kCliPackages[bareCommand]].filter((p) => p !== undefined);
  return origins.some((entry) => parsed.origin === entry!.origin);
}

export function clampClaudeSessionLimit(value: unknown): number {
  const number = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(number)) return 10;
  return Math.min(20, Math.max(1, Math.round(number)));
}

const text = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);

export function createSessionSettings(ctx: AgentContext) {
  const setModel = async (modelId: string, sessionId = ctx.get().activeSessionId) => {
    const session = ctx.session(sessionId);
    if (!session || !sessionId) return;
    ctx.updateSession(sessionId, {
      pendingModelId: modelId,
      userSelectedModelId: modelId,
      currentModelId: modelId,
      contextWindowSize: contextWindowFor(session.info.agentType, modelId),
    });
    try {
      await ctx.call('provider_set_session_model', { sessionId, modelId, role: null });
    } catch (error) {
      console.warn('[AgentStore] Failed to set model:', error);
    }
    try {
      await ctx.invoke('set_agent_conversation_model_id', { id: session.conversationId, agentType: session.info.agentType, agentModelId: modelId });
    } catch (error) {
      console.warn('Failed to persist agent model selection', error);
    }
  };

  // A status report moves the current model; a chosen model stays until a report names it.
  const applyReportedModel = (sessionId: string, reported: string | undefined) => {
    const session = ctx.session(sessionId);
    if (!session || !reported) return;
    if (session.pendingModelId && session.pendingModelId !== reported) return;
    ctx.updateSession(sessionId, { currentModelId: reported, pendingModelId: undefined });
  };

  const setPermissionMode = async (mode: string, sessionId = ctx.get().activeSessionId): Promise<string | undefined> => {
    const session = ctx.session(sessionId);
    if (!session || !sessionId) return undefined;
    try {
      const reply = (await ctx.call('provider_set_permission_mode', { sessionId, mode, role: null })) as { effectiveMode?: unknown } | null;
      const effective = text(reply?.effectiveMode) || mode;
      ctx.updateSession(sessionId, { currentModeId: effective });
      try {
        await ctx.invoke('set_agent_conversation_permission_mode', {
          id: session.conversationId,
          agentType: session.info.agentType,
          agentPermissionMode: effective,
        });
      } catch (error) {
        console.warn('[AgentStore] Failed to persist the permission mode:', error);
      }
      return effective;
    } catch (error) {
      console.warn(`[AgentStore] Failed to set permission mode to "${mode}":`, error);
      return undefined;
    }
  };

  const setConfigOption = async (configId: string, valueId: string, sessionId = ctx.get().activeSessionId) => {
    if (!sessionId || !ctx.session(sessionId)) return;
    try {
      await ctx.call('provider_update_session_config_option', { sessionId, configId, valueId, role: null });
      ctx.updateSession(sessionId, (s) => ({
        configOptions: (s.configOptions ?? []).map((option) => (option.id === configId ? { ...option, currentValue: valueId } : option)),
      }));
    } catch (error) {
      console.warn('[AgentStore] Failed to set a configuration option:', error);
    }
  };

  // A replacement session takes the old one's mode, model and options, in that order.
  const restoreSessionSettings = async (from: AgentSessionState, toSessionId: string) => {
    if (from.currentModeId) await setPermissionMode(from.currentModeId, toSessionId);
    if (from.currentModelId) await setModel(from.currentModelId, toSessionId);
    const options = (from.configOptions ?? []).filter((o) => o.type === 'select' && o.currentValue !== undefined && o.currentValue !== null);
    ctx.updateSession(toSessionId, { pendingConfigRestore: options });
    for (const option of options) await setConfigOption(String(option.id), String(option.currentValue), toSessionId);
  };

  const pairedCall = async (sessionId: string, method: string, params: Record<string, unknown>, options?: { timeoutMs: number }) => {
    try {
      await ctx.call(method, { sessionId, ...params }, options);
    } catch (error) {
      ctx.updateSession(sessionId, { error: messageOf(error) });
    }
  };
  const kInstallable = new Set(['claude-code', 'codex', 'gemini', 'grok', 'lmstudio']);

  const lastPairedSignature = new Map<string, string>();
  // The paired record of a status report, written into the thread's metadata when it changed.
  const persistPairedConfig = async (sessionId: string, paired: unknown) => {
    const session = ctx.session(sessionId);
    if (!session || typeof paired !== 'object' || paired === null) return;
    const config: Record<string, unknown> = {};
    for (const role of ['planner', 'executor']) {
      const record = (paired as Record<string, Record<string, unknown> | undefined>)[role];
      if (!record) continue;
      const entry: Record<string, unknown> = {};
      if (session.info.agentType === 'planner-runner' && record.agentType) entry.agentType = record.agentType;
      if (record.pinnedModelId) entry.modelId = record.pinnedModelId;
      if (record.pinnedEffort) entry.effort = record.pinnedEffort;
      if (record.pinnedServiceTier) entry.serviceTier = record.pinnedServiceTier;
      if (record.pinnedPermissionMode) entry.permissionMode = record.pinnedPermissionMode;
      if (Object.keys(entry).length > 0) config[role] = entry;
    }
    const signature = JSON.stringify(config);
    if (lastPairedSignature.get(session.conversationId) === signature) return;
    lastPairedSignature.set(session.conversationId, signature);
    try {
      const row = await ctx.invoke<{ agent_metadata?: string | null } | null>('get_agent_conversation', {
        profileId: session.profileId ?? ctx.deps.activeProfileId(),
        id: session.conversationId,
      });
      const metadata = readAgentMetadata(row?.agent_metadata);
      await ctx.invoke('set_agent_conversation_metadata', {
        id: session.conversationId,
        agentMetadata: writeAgentMetadata({ ...metadata, pairedConfig: Object.keys(config).length > 0 ? config : undefined }),
      });
    } catch (error) {
      lastPairedSignature.delete(session.conversationId);
      console.warn('[AgentStore] Failed to persist the paired configuration:', error);
    }
  };

  const refreshAgentOAuthRouting = async (sessionId: string, conversationId: string, profileId: string | null): Promise<boolean> => {
    const known = ctx.reg.routing.get(sessionId);
    if (profileId !== ctx.deps.activeProfileId()) return (known?.available ?? false) && (known?.success ?? false);
    try {
      const routing = await ctx.ports.discoverAccountRouting(conversationId, profileId ?? '');
      if (routing === null) {
        ctx.reg.routing.set(sessionId, { available: false, success: true, conversationId, gone: false });
        return true;
      }
      await ctx.call('provider_set_oauth_routing', { sessionId, routing });
      ctx.reg.routing.set(sessionId, { available: routing.available !== false, success: true, conversationId, gone: false });
      return true;
    } catch (error) {
      const gone = /session not found/i.test(messageOf(error));
      ctx.reg.routing.set(sessionId, { available: false, success: false, conversationId, gone });
      console.warn(`[AgentStore] Failed to refresh OAuth routing for ${conversationId}:`, error);
      return false;
    }
  };

  const applyClaudeSessionLimit = async () => {
    if (!ctx.deps.agentsCapability()) return;
    try {
      const reply = (await ctx.call('provider_set_claude_session_limit', {
        limit: clampClaudeSessionLimit(ctx.deps.settings().claudeSessionLimit),
      })) as { limit?: unknown } | null;
      console.info('[AgentStore] Claude session limit applied:', reply?.limit);
    } catch (error) {
      console.warn('[AgentStore] Could not apply the Claude session limit:', error);
    }
  };

  const acceptCliUpdateAction = (record: unknown, options: { notify: boolean }) => {
    if (typeof record !== 'object' || record === null) return;
    const fields = record as Record<string, unknown>;
    const bareCommand = text(fields.bareCommand);
    const known = kCliPackages[bareCommand];
    if (!known || fields.packageName !== known.packageName) return;
    if (!isOfficialInstructionsUrl(fields.officialInstructionsUrl, bareCommand)) return;
    const reason = text(fields.reason) || 'verification_required';
    const current = ctx.get().cliUpdateActionRequired;
    if (current && current.bareCommand === bareCommand && current.to === text(fields.to) && current.reason === reason) return;
    const action: CliUpdateAction = {
      label: text(fields.label, bareCommand),
      bareCommand,
      packageName: known.packageName,
      from: text(fields.from),
      to: text(fields.to),
      reason,
      officialInstructionsUrl: fields.officialInstructionsUrl as string,
      retrying: false,
      at: typeof fields.at === 'number' ? fields.at : ctx.now(),
    };
    ctx.set({ cliUpdateActionRequired: action });
    console.info(`[cli-updater] action required for ${known.packageName}; reason=${reason}`);
    if (options.notify) {
      ctx.ports.notify(
        `${action.label} needs attention`,
        'Tavro kept the previous verified version. Retry or review the official installation instructions in Tavro.',
      );
    }
  };

  const fetchPendingCliUpdateAction = async () => {
    try {
      acceptCliUpdateAction(await ctx.call('provider_get_pending_cli_update_action'), { notify: false });
    } catch (error) {
      console.warn('[cli-updater] Could not read the pending CLI update action:', error);
    }
  };

  const retryCliUpdate = async () => {
    const current = ctx.get().cliUpdateActionRequired;
    if (!current || current.retrying) return;
    ctx.set({ cliUpdateActionRequired: { ...current, retrying: true } });
    try {
      const reply = (await ctx.call('provider_retry_cli_update', { bareCommand: current.bareCommand })) as Record<string, unknown> | null;
      const outcome = text(reply?.outcome);
      if (outcome === 'success' || outcome === 'skipped:up_to_date') {
        ctx.set({ cliUpdateActionRequired: null });
        return;
      }
      const latest = ctx.get().cliUpdateActionRequired ?? current;
      ctx.set({
        cliUpdateActionRequired: {
          ...latest,
          reason: outcome.replace(/^skipped:/, ''),
          from: text(reply?.from, latest.from),
          to: text(reply?.to, latest.to),
          retrying: false,
        },
      });
    } catch (error) {
      const latest = ctx.get().cliUpdateActionRequired;
      if (latest) ctx.set({ cliUpdateActionRequired: { ...latest, retrying: false } });
      ctx.set({ error: messageOf(error) || 'CLI update retry failed.' });
    }
  };

  const handleScanRejection = (params: unknown) => {
    const fields = (params ?? {}) as Record<string, unknown>;
    const packageName = text(fields.packageName);
    const to = text(fields.to);
    if (!packageName || !to) return;
    const flags = Array.isArray(fields.flags) ? fields.flags.map(String) : [];
    ctx.set({ cliScanRejection: { ...fields, at: ctx.now() } });
    console.info(`[cli-updater] scan rejected for ${packageName} v${to}; flags=${flags.join(',')}`);
    ctx.ports.notify(
      'Tavro blocked a CLI update',
      `${text(fields.label, packageName)} ${to} was rejected by the local supply-chain scanner. You stay on your previous version.`,
    );
  };

  const mcpCall = async (method: string, sessionId: string, extra: Record<string, unknown> = {}) => {
    const reply = await ctx.call(method, { sessionId, ...extra });
    if (Array.isArray(reply)) {
      ctx.updateSession(sessionId, (s) => ({ mcpServers: reply, info: { ...s.info, mcpServers: reply } }));
    }
    return reply;
  };

  return {
    setModel,
    applyReportedModel,
    setPermissionMode,
    setConfigOption,
    refreshAgentOAuthRouting,
    restoreSessionSettings,
    setPairedModel: (role: string, modelId: string, sessionId: string) => pairedCall(sessionId, 'provider_set_session_model', { modelId, role }),
    setPairedAgent: async (role: string, agentType: string, sessionId: string) => {
      try {
        if (kInstallable.has(agentType)) await ctx.call('provider_ensure_agent_cli', { agentType });
      } catch (error) {
        ctx.updateSession(sessionId, { error: messageOf(error) });
        return;
      }
      await pairedCall(sessionId, 'provider_set_role_agent', { role, agentType }, { timeoutMs: 120_000 });
    },
    setPairedConfigOption: (role: string, configId: string, valueId: string, sessionId: string) =>
      pairedCall(sessionId, 'provider_update_session_config_option', { configId, valueId, role }),
    setPairedPermissionMode: (role: string, mode: string, sessionId: string) => pairedCall(sessionId, 'provider_set_permission_mode', { mode, role }),
    persistPairedConfig,
    applyClaudeSessionLimit,
    acceptCliUpdateAction,
    fetchPendingCliUpdateAction,
    retryCliUpdate,
    openCliUpdateInstructions: async () => {
      const url = ctx.get().cliUpdateActionRequired?.officialInstructionsUrl;
      if (isOfficialInstructionsUrl(url)) await ctx.ports.openUrl(url!);
    },
    dismissCliUpdateActionRequired: () => ctx.set({ cliUpdateActionRequired: null }),
    handleScanRejection,
    refreshMcpServers: (sessionId: string) => mcpCall('provider_refresh_mcp_servers', sessionId),
    updateMcpServer: (sessionId: string, name: string, enabled: boolean) => mcpCall('provider_update_mcp_server', sessionId, { name, enabled }),
    reconnectMcpServer: (sessionId: string, name: string) => mcpCall('provider_reconnect_mcp_server', sessionId, { name }),
    loginMcpServer: (sessionId: string, name: string) => ctx.call('provider_mcp_oauth_login', { sessionId, name }, { timeoutMs: 30_000 }),
  };
}

export type SessionSettings = ReturnType<typeof createSessionSettings>;
