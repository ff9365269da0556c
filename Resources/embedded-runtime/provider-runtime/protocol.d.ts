// The agent runtime's WebSocket protocol: JSON-RPC 2.0, one object per text frame. The first
// request of every socket is `auth`; every other method is refused before it.

export interface RpcRequest<M extends keyof Methods = keyof Methods> {
  jsonrpc: '2.0';
  id: number;
  method: M;
  params: Methods[M]['params'];
}

export type RpcReply<R> =
  | { jsonrpc: '2.0'; id: number | null; result: R }
  | { jsonrpc: '2.0'; id: number | null; error: { code: number; message: string } };

export interface SessionRecord {
  id: string;
  agentType: AgentType;
  cwd: string;
  modelId: string | null;
  permissionMode: string;
  status: 'ready' | 'prompting';
  createdAt: string;
  // The agent's own session (Claude Code's session, Codex's thread, Gemini's ACP session), its
  // process, the running turn; null for "lmstudio", which runs no process.
  agentSessionId: string | null;
  pid: number | null;
  activeTurnId: string | null;
  // CLI agents only: the permission requests still waiting for an answer.
  pendingPermissions?: PermissionRequest[];
  // CLI agents only: sentences the thread shows at its start (Gemini's MCP servers off in a
  // folder it does not trust).
  launchNotices?: string[];
}

// "grok", "claude-codex" and "planner-runner" are listed, always unavailable with a reason.
export type AgentType = 'lmstudio' | 'claude-code' | 'codex' | 'gemini' | 'grok' | 'claude-codex' | 'planner-runner';

export interface AgentStatus {
  type: AgentType;
  available: boolean;
  authenticated: boolean;
  unavailableReason?: string;
}

export interface PermissionRequest {
  sessionId: string;
  requestId: string;
  toolCall: { name: string; title: string; input: unknown; toolCallId: string | null };
  options: { optionId: 'allow_once' | 'allow_session' | 'deny'; label: string }[];
  reason?: string | null;
}

export interface Methods {
  auth: { params: { token: string }; result: { ok: true } };
  provider_spawn: {
    params: {
      agentType: AgentType;
      cwd: string;
      localSessionId: string;
      sandboxMode?: string;
      networkEnabled?: boolean;
      approvalPolicy?: string;
      mcpServers?: unknown[];
      timeoutSecs?: number;
      initialModelId?: string;
      lmStudioBaseUrl?: string;
      lmStudioApiKey?: string;
      tavroCapability?: unknown;
    };
    result: SessionRecord;
  };
  provider_prompt: {
    params: { sessionId: string; prompt: string; context: { type: 'text'; text: string }[] | null };
    result: { stopReason: string };
  };
  provider_cancel: { params: { sessionId: string }; result: Record<string, never> };
  provider_terminate: { params: { sessionId: string }; result: Record<string, never> };
  provider_list_sessions: { params: Record<string, never>; result: SessionRecord[] };
  provider_get_available_agents: { params: { lmStudioBaseUrl?: string }; result: AgentStatus[] };
  provider_check_agent_available: { params: { agentType: string; lmStudioBaseUrl?: string }; result: { available: boolean } };
  provider_ensure_agent_cli: { params: { agentType: string }; result: Record<string, never> };
  provider_get_pending_cli_update_action: { params: Record<string, never>; result: null };
  // Claude Code sessions hold a slot each; a spawn past the limit waits (session-status "queued").
  provider_claude_capacity: {
    params: Record<string, never>;
    result: { active: { sessionId: string }[]; pending: { sessionId: string; position: number }[]; limit: number };
  };
  provider_set_claude_session_limit: { params: { limit: number }; result: { limit: number } };
  provider_set_permission_mode: { params: { sessionId: string; mode: string }; result: Record<string, never> };
  provider_set_session_model: { params: { sessionId: string; modelId: string }; result: Record<string, never> };
  // CLI agents. A method an agent's own interface does not offer answers
  // "<method> is not offered by the <agent> agent".
  provider_respond_to_permission: {
    params: { sessionId: string; requestId: string; optionId: string };
    result: Record<string, never>;
  };
  // A malformed answer is refused and the request stays pending; one no longer pending answers
  // "<Question request|MCP request|Plan review> not found: <requestId>".
  provider_respond_to_question: {
    params: { sessionId: string; requestId: string; answers: Record<string, string[]>; response?: string | null };
    result: Record<string, never>;
  };
  provider_respond_to_elicitation: {
    params: { sessionId: string; requestId: string; response: { action: 'accept'; content?: Record<string, unknown> } | { action: 'decline' | 'cancel' } };
    result: Record<string, never>;
  };
  provider_respond_to_plan_review: {
    params: { sessionId: string; requestId: string; response: { decision: 'approve'; modeId?: string } | { decision: 'revise'; feedback: string } };
    result: Record<string, never>;
  };
  // The page's answer to a "memory-recall-request" of Claude Code's `tavro-memory` tool.
  provider_respond_to_memory_recall: {
    params: { sessionId: string; requestId: string; memory?: Record<string, unknown> | null; error?: string };
    result: Record<string, never>;
  };
  // Read once per agent type and account from a short session of the CLI's own.
  provider_get_model_catalog: {
    params: { agentType: string; cwd?: string | null; agentAccountId?: string | null };
    result: { modelId: string; name: string; description: string }[];
  };
  // Read from the CLI's own sign-in files in the account's folder; no token leaves the runtime.
  provider_agent_account_identity: {
    params: { agentType: string; agentAccountId: string | null };
    result: { loggedIn: boolean; email: string | null; plan: string | null; homeDir: string };
  };
  // The account's folder under ~/.tavro/agent-accounts/<id>/, made private; a link there is refused.
  provider_agent_account_ensure_home: { params: { agentType: string; agentAccountId: string }; result: { homeDir: string } };
  // Deletes ~/.tavro/agent-accounts/<id>; links inside go as links, what they point to stays.
  provider_agent_account_remove_home: { params: { agentAccountId: string }; result: { removed: boolean } };
  // The CLI's own sign-out in the account's folder; answers the identity afterwards.
  provider_agent_account_sign_out: {
    params: { agentType: string; agentAccountId: string | null };
    result: { loggedIn: boolean; email: string | null; plan: string | null; homeDir: string };
  };
  // Opens the CLI's own sign-in in a terminal window, with the account's folder.
  provider_launch_login: { params: { agentType: string; agentAccountId: string | null }; result: { launched: true; homeDir: string } };
  provider_steer_turn: {
    params: { sessionId: string; prompt: string; expectedTurnId: string; context: unknown[] | null };
    result: { delivery: 'steered'; turnId: string };
  };
  provider_start_review: { params: { sessionId: string; target: unknown; delivery?: 'inline' }; result: { reviewId: string | null } };
  // Claude Code (all four) and Codex (the list only); `name` as the session's mcpServers give it.
  provider_refresh_mcp_servers: { params: { sessionId: string }; result: { mcpServers: McpServerRecord[] } };
  provider_update_mcp_server: { params: { sessionId: string; name: string; enabled: boolean }; result: { mcpServers: McpServerRecord[] } };
  provider_reconnect_mcp_server: { params: { sessionId: string; name: string }; result: { mcpServers: McpServerRecord[] } };
  provider_mcp_oauth_login: { params: { sessionId: string; name: string }; result: { authorizationUrl: string | null } };
  provider_rewind_files: {
    params: { sessionId: string; userMessageId: string; dryRun?: boolean };
    result: { canRewind: boolean; filesChanged: string[]; insertions: number; deletions: number; error: string | null };
  };
}

export interface McpServerRecord {
  name: string;
  displayName: string;
  status: 'pending' | 'connected' | 'failed' | 'needs-auth' | 'disabled' | string;
  scope: 'user';
  managed: false;
}

// Pushed to every authenticated socket; no id.
export interface Notifications {
  'provider://message-chunk': { sessionId: string; text: string; isThought?: boolean };
  'provider://tool-call': { sessionId: string; toolCallId: string; title: string; kind: string; parameters: unknown };
  'provider://error': { sessionId: string; error: string };
  'provider://prompt-complete': { sessionId: string; stopReason: string };
  'provider://session-status': {
    sessionId: string;
    status: 'initializing' | 'queued' | 'ready' | 'prompting' | 'terminated';
    queuePosition?: number; // with "queued": 1 is next
    mcpServers?: McpServerRecord[];
    activeTurnId?: string | null;
    agentSessionId?: string | null;
    reason?: string;
  };
  'provider://prompt-accepted': { sessionId: string };
  'provider://tool-result': { sessionId: string; toolCallId: string; status: string; result: string; error?: string };
  'provider://diff': { sessionId: string; toolCallId: string; path: string; oldText: string; newText: string };
  'provider://permission-request': PermissionRequest;
  'provider://permission-resolved': { sessionId: string; requestId: string; optionId: string };
  'provider://file-checkpoint': { sessionId: string; messageId: string; checkpointId: string };
  'provider://review-update': { sessionId: string; status: string; reviewId: string | null; provider: string };
  'provider://cli-install-progress': { message: string };
  // Tavro's own server failed, or listed no tools, after `attempts` reconnects.
  'provider://mcp-degraded': { sessionId: string; serverName: 'tavro-mcp'; lastStatus: string; attempts: number };
}
