// Tool calls the backend parks for the page. Every running send hears every request (they are not
// addressed to a conversation), so one page-wide set makes each call run once while it runs.
import type { ChatBridge } from '../conversations/commands';
import type { ToolResult } from './toolResults';

export interface ToolRequestPayload {
  tool_call_id: string;
  name: string;
  arguments: string;
  conversation_id: string;
  profile_id?: string | null;
}

export interface ExecutableToolCall {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}

// The tool executor's single-call entry; its result has already been through result capture.
export type ExecuteTool = (call: ExecutableToolCall, conversationId?: string, profileId?: string) => Promise<ToolResult>;

export interface PausableWatchdog {
  pause: () => void;
  resume: () => void;
}

export interface ToolRequestDeps {
  bridge: Pick<ChatBridge, 'invoke'>;
  executeTool: ExecuteTool;
  log?: (message: string, ...details: unknown[]) => void;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function createToolRequestRunner(deps: ToolRequestDeps) {
  const inFlight = new Set<string>();
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.warn(message, ...details));

  const submit = (toolCallId: string, content: string, isError: boolean) =>
    deps.bridge.invoke('submit_tool_result', { toolCallId, content, isError });

  const run = async (request: ToolRequestPayload) => {
    const id = request.tool_call_id;
    if (inFlight.has(id)) return;
    inFlight.add(id);
    console.info(`[orchestrator] Tool request: ${request.name} (id: ${id})`);
    try {
      const call: ExecutableToolCall = { id, type: 'function', function: { name: request.name, arguments: request.arguments } };
      const result = await deps.executeTool(call, request.conversation_id, request.profile_id ?? undefined);
      await submit(id, result.content, result.is_error);
    } catch (error) {
      try {
        await submit(id, `Tool execution error: ${errorText(error)}`, true);
      } catch (submitError) {
        log('[orchestrator] Failed to submit tool-error result; the worker may stall until Stop:', submitError);
      }
    } finally {
      inFlight.delete(id);
    }
  };

  return {
    // Only the receiving send's watchdog stops counting while the tool runs.
    handle: async (request: ToolRequestPayload, watchdog: PausableWatchdog) => {
      watchdog.pause();
      try {
        await run(request);
      } finally {
        watchdog.resume();
      }
    },
    inFlight: () => new Set(inFlight),
  };
}

export type ToolRequestRunner = ReturnType<typeof createToolRequestRunner>;
