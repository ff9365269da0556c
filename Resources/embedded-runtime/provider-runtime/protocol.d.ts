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
  agentSessionId: null;
  pid: null;
  activeTurnId: null;
}

export type AgentType = 'lmstudio';

export interface AgentStatus {
  type: AgentType;
  available: boolean;
  authenticated: boolean;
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
  provider_claude_capacity: { params: Record<string, never>; result: { active: []; pending: []; limit: number } };
  provider_set_claude_session_limit: { params: { limit: number }; result: { limit: number } };
  provider_set_permission_mode: { params: { sessionId: string; mode: string }; result: Record<string, never> };
  provider_set_session_model: { params: { sessionId: string; modelId: string }; result: Record<string, never> };
}

// Pushed to every authenticated socket; no id.
export interface Notifications {
  'provider://message-chunk': { sessionId: string; text: string; isThought?: boolean };
  'provider://tool-call': { sessionId: string; toolCallId: string; title: string; kind: string; parameters: unknown };
  'provider://error': { sessionId: string; error: string };
  'provider://prompt-complete': { sessionId: string; stopReason: string };
  'provider://session-status': { sessionId: string; status: 'ready' };
}
