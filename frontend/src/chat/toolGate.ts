// Every gated tool call asks the backend's gate first; a "prompt" asks the user through an approval
// screen, backed by a continuation that is always settled. An unreachable gate denies.
import type { EventCallback } from '../bridge/invoke';
import type { ChatBridge } from '../conversations/commands';
import type { ToolResult } from './toolResults';

export type GateRoute = 'gateway' | 'tavro' | 'mcp' | 'web' | 'shell' | 'skill';

export interface AuthorizationDecision {
  decision: 'allow' | 'deny' | 'prompt';
  handle?: string | null;
  operationClass?: string;
  description?: string;
  isDestructive?: boolean;
  binding?: unknown;
  promptKind?: string | null;
}

const kUnreachable: AuthorizationDecision = {
  decision: 'deny',
  promptKind: null,
  operationClass: 'unclassified',
  description: '',
  isDestructive: false,
};

export interface GateRequest {
  toolCallId: string;
  route: GateRoute;
  publisher: string;
  tool: string;
  label: string;
  conversationId: string | undefined;
  // The conversation's owner: a call that ends after a profile switch is still judged as its owner's.
  profileId: string | undefined;
  context: Record<string, unknown>;
  args: Record<string, unknown>;
  // Shell and skill calls: what the shell approval shows, and the skill a task lease is scoped to.
  // `folder` is where a command runs (null: the home folder); a skill's runs in its own.
  shell?: { display: string; leaseCommand: string; timeoutSecs: number | null; skillSlug?: string; folder?: string | null };
}

export type GateOutcome =
  // `conversationId`: the conversation the handle was minted for, which its dispatch names.
  | { kind: 'proceed'; handle: string; connectionId: string | null; conversationId: string }
  | { kind: 'refused'; result: ToolResult };

type Action = 'denied' | 'expired' | 'skipped';

const kRefusalMessages: Record<Action, string> = {
  denied: 'The user denied this action. Do not retry it; continue the task without it or ask how to proceed.',
  expired:
    'The approval request lapsed before the user decided, so this action was not performed. Do not retry it automatically; tell the user it did not run and ask whether to run it again.',
  skipped: 'The user skipped this action. Continue with the rest of the task and do not retry it.',
};

export function refusalResult(toolCallId: string, action: Action, label: string, approvalId?: string): ToolResult {
  return {
    tool_call_id: toolCallId,
    is_error: true,
    content: JSON.stringify({
      status: `action_${action}`,
      capability: label,
      message: kRefusalMessages[action],
      ...(approvalId !== undefined ? { approvalId } : {}),
    }),
  };
}

interface ApprovalAnswer {
  approved: boolean;
  connectionId: string | null;
  skipped: boolean;
  expired: boolean;
}

export interface ToolGateDeps {
  bridge: Pick<ChatBridge, 'invoke' | 'listen'>;
  emit: (event: string, payload: unknown) => Promise<void>;
  activeConversationId: () => string | null;
  reportSupportError: (kind: string, message: string) => void;
  now?: () => number;
  randomText?: () => string;
  log?: (message: string, ...details: unknown[]) => void;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function createToolGate(deps: ToolGateDeps) {
  const now = deps.now ?? Date.now;
  const randomText = deps.randomText ?? (() => Math.random().toString(36).slice(2, 10));
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.warn(message, ...details));

  // Answers are matched by id, so several approvals can wait at once; there is no time limit here:
  // the approval screens answer `expired` themselves.
  const ask = async (requestEvent: string, responseEvent: string, payload: Record<string, unknown>): Promise<ApprovalAnswer> => {
    const notApproved: ApprovalAnswer = { approved: false, connectionId: null, skipped: false, expired: false };
    let unlisten: (() => void) | undefined;
    try {
      let deliver!: (answer: ApprovalAnswer) => void;
      const answer = new Promise<ApprovalAnswer>((resolve) => (deliver = resolve));
      const onAnswer: EventCallback = ({ payload: response }) => {
        if (!isRecord(response) || response.id !== payload.approvalId) return;
        deliver({
          approved: response.approved === true,
          connectionId: typeof response.connectionId === 'string' ? response.connectionId : null,
          skipped: response.skipped === true,
          expired: response.expired === true,
        });
      };
      // Listening before asking, so a screen that answers at once is heard.
      unlisten = await deps.bridge.listen(responseEvent, onAnswer);
      await deps.emit(requestEvent, payload);
      return await answer;
    } catch {
      return notApproved;
    } finally {
      unlisten?.();
    }
  };

  const settle = async (command: string, args: Record<string, unknown>) => {
    try {
      await deps.bridge.invoke(command, args);
    } catch (error) {
      log('[Tool Executor] Failed to settle approval continuation:', error);
    }
  };

  const authorize = async (request: GateRequest): Promise<GateOutcome> => {
    const refuse = (action: Action, approvalId?: string): GateOutcome => ({
      kind: 'refused',
      result: refusalResult(request.toolCallId, action, request.label, approvalId),
    });
    const conversationId = request.conversationId ?? deps.activeConversationId() ?? 'session-without-conversation';
    const shellLike = request.route === 'shell' || request.route === 'skill';

    let decision: AuthorizationDecision;
    try {
      if (!request.profileId) throw new Error('No profile for the gate');
      decision = await deps.bridge.invoke<AuthorizationDecision>('authorize_tool_operation', {
        profileId: request.profileId,
        route: request.route,
        publisherSlug: request.publisher,
        toolName: request.tool,
        conversationId,
        context: request.context,
        callArgs: request.args,
      });
    } catch (error) {
      log('[Tool Executor] Authorization gate unavailable:', error);
      decision = kUnreachable;
    }

    if (decision.decision === 'allow') {
      if (decision.handle) return { kind: 'proceed', handle: decision.handle, connectionId: null, conversationId };
      deps.reportSupportError('ToolDispatchHandleMissing', `Host allowed ${request.label} but minted no dispatch handle`);
      return refuse('denied');
    }
    if (decision.decision !== 'prompt') {
      log(`[Tool Executor] Host denied ${request.publisher}/${request.tool}`);
      return refuse('denied');
    }

    let continuation: { approvalId: string; resumeToken?: string };
    try {
      continuation = await deps.bridge.invoke('register_approval_continuation', {
        conversationId,
        requested: {
          route: request.route,
          publisherSlug: request.publisher,
          toolName: request.tool,
          operationClass: decision.operationClass ?? null,
          description: decision.description ?? null,
          isDestructive: decision.isDestructive ?? false,
          command: request.context.command ?? null,
          host: request.context.host ?? null,
          target: request.context.target ?? null,
          binding: decision.binding ?? null,
          // A skill run's lease is scoped to its skill.
          skillSlug: request.route === 'skill' && typeof request.args.skill_slug === 'string' ? request.args.skill_slug : null,
        },
        scope: 'linear',
        ttlSecs: 604_800,
      });
    } catch (error) {
      log('[Tool Executor] Failed to register approval continuation:', error);
      return refuse('denied');
    }
    const continuationId = continuation.approvalId;
    const token = { approvalId: continuationId, resumeToken: continuation.resumeToken ?? '' };

    let answer: ApprovalAnswer;
    if (shellLike) {
      const approvalId = `shell-${now()}-${randomText()}`;
      console.info(`[Tool Executor] Requesting shell approval (ID: ${approvalId}): ${request.shell?.display ?? ''}`);
      answer = await ask('shell-command-approval-request', 'shell-command-approval-response', {
        approvalId,
        command: request.shell?.display ?? '',
        leaseCommand: request.shell?.leaseCommand || request.shell?.display || '',
        timeoutSecs: request.shell?.timeoutSecs ?? null,
        ...(request.shell?.folder !== undefined ? { folder: request.shell.folder } : {}),
        threadId: conversationId,
        continuationId,
        ...(request.shell?.skillSlug !== undefined ? { skillSlug: request.shell.skillSlug } : {}),
      });
    } else {
      const approvalId = `gateway-${now()}-${randomText()}`;
      console.info(`[Tool Executor] Requesting approval for ${request.publisher}/${request.tool} (ID: ${approvalId})`);
      answer = await ask('gateway-tool-approval-request', 'gateway-tool-approval-response', {
        approvalId,
        publisherSlug: request.publisher,
        toolName: request.tool,
        args: request.args,
        threadId: conversationId,
        description: decision.description || 'Execute operation',
        isDestructive: decision.isDestructive ?? false,
        operationClass: decision.operationClass ?? null,
        continuationId,
      });
    }

    if (!shellLike && !answer.skipped && !answer.expired) {
      try {
        await deps.bridge.invoke('record_tool_operation_decision', {
          route: request.route,
          publisherSlug: request.publisher,
          toolName: request.tool,
          conversationId,
          approved: answer.approved,
        });
      } catch (error) {
        log('[Tool Executor] Failed to record the decision:', error);
      }
    }

    if (answer.approved) {
      let settled: { state?: string; dispatchHandle?: string | null } | null = null;
      try {
        settled = await deps.bridge.invoke('resolve_approval_continuation', { ...token, decision: 'approve' });
      } catch (error) {
        log('[Tool Executor] Failed to settle approval continuation:', error);
      }
      if (settled?.dispatchHandle) {
        return { kind: 'proceed', handle: settled.dispatchHandle, connectionId: answer.connectionId, conversationId };
      }
      return refuse(settled?.state === 'expired' ? 'expired' : 'denied', continuationId);
    }
    if (answer.expired) {
      await settle('expire_approval_continuation', token);
      return refuse('expired', continuationId);
    }
    const action = answer.skipped ? 'skipped' : 'denied';
    await settle('resolve_approval_continuation', { ...token, decision: answer.skipped ? 'skip' : 'deny' });
    return refuse(action, continuationId);
  };

  return { authorize };
}

export type ToolGate = ReturnType<typeof createToolGate>;
