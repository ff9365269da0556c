// The MCP and web-fetch routes: each passes the gate, then spends its single-use handle on the call.
import type { ChatBridge } from '../conversations/commands';
import type { McpRouteCall, RouteCall } from './toolExecutor';
import type { ToolGate } from './toolGate';
import type { ToolResult } from './toolResults';

export interface GatedRouteDeps {
  bridge: Pick<ChatBridge, 'invoke'>;
  gate: ToolGate;
  warn?: (message: string, error: unknown) => void;
}

interface McpContentPart {
  type?: string;
  text?: string;
  mimeType?: string;
  resource?: { uri?: string; text?: string };
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function mcpContent(parts: McpContentPart[]): string {
  const text = parts
    .map((part) => {
      if (part.type === 'image') return `[Image: ${part.mimeType ?? ''}]`;
      if (part.type === 'resource') return part.resource?.text ?? `[Resource: ${part.resource?.uri ?? ''}]`;
      return part.text ?? '';
    })
    .join('');
  return text === '' ? 'Tool executed successfully' : text;
}

function hostOf(url: unknown): Record<string, unknown> {
  if (typeof url !== 'string') return {};
  try {
    return { host: new URL(url).host };
  } catch {
    return {};
  }
}

export function createGatedRoutes(deps: GatedRouteDeps) {
  const warn = deps.warn ?? ((message: string, error: unknown) => console.warn(message, error));

  const mcp = async (route: McpRouteCall): Promise<ToolResult> => {
    const id = route.call.id;
    const connection = route.args.connection_id;
    const gated = await deps.gate.authorize({
      toolCallId: id,
      route: 'mcp',
      publisher: route.server,
      tool: route.tool,
      label: `${route.server}/${route.tool}`,
      conversationId: route.conversationId,
      profileId: route.profileId,
      context: typeof connection === 'string' && connection !== '' ? { target: connection } : {},
      args: route.args,
    });
    if (gated.kind === 'refused') return gated.result;
    try {
      const result = await deps.bridge.invoke<{ content?: McpContentPart[]; isError?: boolean }>('mcp_call_tool', {
        serverName: route.server,
        toolName: route.tool,
        arguments: route.args,
        authHandle: gated.handle,
        conversationId: gated.conversationId,
      });
      return { tool_call_id: id, content: mcpContent(result.content ?? []), is_error: result.isError ?? false };
    } catch (error) {
      warn(`[Tool Executor] MCP tool "${route.server}/${route.tool}" failed:`, error);
      return { tool_call_id: id, content: `MCP tool error: ${errorText(error)}`, is_error: true };
    }
  };

  // An HTTP error page is still an answer the model reads, so it is not an error result.
  const webFetch = async (route: RouteCall): Promise<ToolResult> => {
    const id = route.call.id;
    const gated = await deps.gate.authorize({
      toolCallId: id,
      route: 'web',
      publisher: 'tavro',
      tool: 'web_fetch',
      label: 'tavro/web_fetch',
      conversationId: route.conversationId,
      profileId: route.profileId,
      context: hostOf(route.args.url),
      args: route.args,
    });
    if (gated.kind === 'refused') return gated.result;
    const fetched = await deps.bridge.invoke<{ content: string; url: string; status: number }>('web_fetch', {
      url: route.args.url,
      ...(route.args.timeout_ms !== undefined ? { timeoutMs: route.args.timeout_ms } : {}),
      authHandle: gated.handle,
      // The handle is bound to its conversation, and the backend checks it against this.
      conversationId: gated.conversationId,
    });
    const content = fetched.status >= 400 ? `Error: HTTP ${fetched.status} for ${fetched.url}` : fetched.content;
    return { tool_call_id: id, content, is_error: false };
  };

  return { mcp, webFetch };
}
