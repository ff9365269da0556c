// Runs a model's tool call on the route its name names. Never throws: every failure becomes an
// error result the model reads, and every result goes through retention.
import type { ChatBridge } from '../conversations/commands';
import type { ToolRouteTable } from './toolCatalog';
import type { ExecutableToolCall } from './toolRequests';
import { retainLargeToolResult, retentionErrorContent, type CaptureToolResult, type ToolResult } from './toolResults';

export interface ExecutionContext {
  toolsetPublishers?: string[] | null;
  workspaceRoot?: string;
  runId?: string;
  taskId?: string;
}

export interface RouteCall {
  call: ExecutableToolCall;
  args: Record<string, unknown>;
  conversationId: string | undefined;
  // The conversation's owner, else the active profile: the gate judges a call by who owns it.
  profileId: string | undefined;
  context: ExecutionContext | undefined;
}

export interface GatewayRouteCall extends RouteCall {
  publisher: string;
  tool: string;
  toolArgs: Record<string, unknown>;
}

export interface McpRouteCall extends RouteCall {
  server: string;
  tool: string;
}

// The gated routes; each answers the finished result (refusals included).
export interface ToolRoutes {
  gateway: (call: GatewayRouteCall) => Promise<ToolResult>;
  tavro: (call: RouteCall & { tool: string }) => Promise<ToolResult>;
  mcp: (call: McpRouteCall) => Promise<ToolResult>;
  webFetch: (call: RouteCall) => Promise<ToolResult>;
  shell: (call: RouteCall) => Promise<ToolResult>;
  skill: (call: RouteCall) => Promise<ToolResult>;
}

export interface ToolExecutorDeps {
  bridge: Pick<ChatBridge, 'invoke'>;
  capture: CaptureToolResult;
  routes: ToolRoutes;
  activeConversationId: () => string | null;
  activeProfileId: () => string | null;
  profileIdOwning: (conversationId: string) => string | null;
  // The names the tool catalog made: a sanitized name goes back to the raw server and tool.
  catalog?: Pick<ToolRouteTable, 'resolve'>;
  warn?: (message: string, error: unknown) => void;
}

const kProtectedLocalTools = new Set([
  'read_file',
  'read_file_base64',
  'list_directory',
  'write_file',
  'write_pdf_from_html',
  'path_exists',
  'create_directory',
]);

class ToolError extends Error {}

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

// "{prefix}{first}__{rest}"; null when the second separator is missing.
function splitPrefixed(name: string, prefix: string): [string, string] | null {
  const rest = name.slice(prefix.length);
  const at = rest.indexOf('__');
  if (at <= 0 || at + 2 >= rest.length) return null;
  return [rest.slice(0, at), rest.slice(at + 2)];
}

function parseArguments(text: string): Record<string, unknown> {
  if (text.trim() === '') return {};
  const parsed: unknown = JSON.parse(text);
  return isPlainObject(parsed) ? parsed : {};
}

export function createToolExecutor(deps: ToolExecutorDeps) {
  const warn = deps.warn ?? ((message: string, error: unknown) => console.warn(message, error));

  const dispatch = async (base: RouteCall): Promise<ToolResult> => {
    const { call } = base;
    const name = call.function.name;
    const ok = (content: unknown): ToolResult => ({
      tool_call_id: call.id,
      content: typeof content === 'string' ? content : JSON.stringify(content, null, 2),
      is_error: false,
    });
    const args = parseArguments(call.function.arguments);
    const routed = { ...base, args };

    if (name === 'read_tool_result') {
      if (!base.conversationId) throw new ToolError('No conversation scope');
      try {
        const text = await deps.bridge.invoke<string>('read_tool_result', {
          conversationId: base.conversationId,
          toolCallId: call.id,
          request: args,
        });
        return ok(text);
      } catch (error) {
        return { tool_call_id: call.id, content: retentionErrorContent(error), is_error: true };
      }
    }
    if (name.startsWith('tavro__')) {
      const tool = name.slice('tavro__'.length);
      if (tool !== 'call_publisher') return deps.routes.tavro({ ...routed, tool });
      const { publisher, tool: publisherTool } = args;
      if (typeof publisher !== 'string' || typeof publisherTool !== 'string') {
        throw new ToolError('call_publisher requires string `publisher` and `tool` arguments');
      }
      const toolArgs = isPlainObject(args.tool_args) ? { ...args.tool_args } : {};
      if (nonBlank(args.connection_id) && !nonBlank(toolArgs.connection_id)) toolArgs.connection_id = args.connection_id.trim();
      return deps.routes.gateway({ ...routed, publisher, tool: publisherTool, toolArgs });
    }
    const route = deps.catalog?.resolve(name) ?? null;
    if (route?.kind === 'gateway' && name.startsWith('gateway__')) {
      return deps.routes.gateway({ ...routed, publisher: route.source, tool: route.tool, toolArgs: args });
    }
    if (route?.kind === 'mcp' && name.startsWith('mcp__')) return deps.routes.mcp({ ...routed, server: route.source, tool: route.tool });
    // A name the catalog did not make this session (an older conversation's) is split as written.
    if (name.startsWith('gateway__')) {
      const parts = splitPrefixed(name, 'gateway__');
      if (parts) return deps.routes.gateway({ ...routed, publisher: parts[0], tool: parts[1], toolArgs: args });
    }
    if (name.startsWith('mcp__')) {
      const parts = splitPrefixed(name, 'mcp__');
      if (parts) return deps.routes.mcp({ ...routed, server: parts[0], tool: parts[1] });
    }
    if (kProtectedLocalTools.has(name)) throw new ToolError('Local file tools must execute through the protected backend worker');
    if (name === 'tavro_web_fetch') return deps.routes.webFetch(routed);
    if (name === 'execute_command') return deps.routes.shell(routed);
    if (name === 'run_skill_script') return deps.routes.skill(routed);
    throw new ToolError(`Unknown tool: ${name}`);
  };

  const executeTool = async (
    call: ExecutableToolCall,
    conversationId?: string,
    profileId?: string,
    context?: ExecutionContext,
  ): Promise<ToolResult> => {
    const conversation = conversationId ?? deps.activeConversationId() ?? undefined;
    const owner = profileId ?? (conversation ? deps.profileIdOwning(conversation) : null) ?? deps.activeProfileId() ?? undefined;
    let result: ToolResult;
    try {
      result = await dispatch({ call, args: {}, conversationId: conversation, profileId: owner, context });
    } catch (error) {
      warn(`[Tool Executor] Tool "${call.function.name}" failed:`, error);
      result = { tool_call_id: call.id, content: `Error: ${error instanceof Error ? error.message : String(error)}`, is_error: true };
    }
    return retainLargeToolResult(deps.capture, result, conversation);
  };

  return {
    executeTool,
    executeTools: (calls: ExecutableToolCall[], conversationId?: string, profileId?: string, context?: ExecutionContext) =>
      Promise.all(calls.map((call) => executeTool(call, conversationId, profileId, context))),
  };
}

export type ToolExecutor = ReturnType<typeof createToolExecutor>;
