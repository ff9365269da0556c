// When a local agent hits its rate limit or fills its context window, its conversation moves
// into a chat conversation on a comparable hosted model, so the user can carry on.
import { modelDisplayName } from '../providers/catalog';
import type { ChatMessage } from '../conversations/messages';

const includesAny = (text: string, markers: string[]) => {
  const lower = text.toLowerCase();
  return markers.some((marker) => lower.includes(marker));
};

export function isRateLimitError(text: string): boolean {
  return includesAny(text, [
    '429',
    'rate limit',
    'rate_limit',
    'too many requests',
    'overloaded',
    'limit exceeded',
    'hit your limit',
    'hit the limit',
    'exceeded your',
    'capacity',
    'try again later',
  ]);
}

export function isUsageLimitReached(usage: unknown): boolean {
  if (typeof usage !== 'object' || usage === null) return false;
  const record = usage as Record<string, unknown>;
  if (record.rateLimitReachedType !== undefined && record.rateLimitReachedType !== null) return true;
  if (record.spendControlReached === true) return true;
  const windows = Object.values(record).flatMap((value) => (Array.isArray(value) ? value : [value]));
  return windows.some((w) => typeof w === 'object' && w !== null && (w as { status?: unknown }).status === 'rejected');
}

export function isPromptTooLongError(text: string): boolean {
  const lower = text.toLowerCase();
  return (
    includesAny(lower, [
      'prompt is too long',
      'prompt too long',
      'context length exceeded',
      'context_length_exceeded',
      'maximum context length',
      'token limit',
      'max_tokens',
      'input too long',
      'request too large',
      'content too large',
      'exceeds the model',
      'ran out of room',
      'too many tokens',
      'exceeds the maximum',
      'number of input tokens',
      'reduce your prompt',
      'reduce the number of messages',
    ]) ||
    (lower.includes('api error: 400') && lower.includes('invalid_request_error'))
  );
}

export function isTimeoutError(text: string): boolean {
  return includesAny(text, ['request timed out', 'timeout', 'timed out', 'deadline exceeded', 'operation timeout']);
}

const kModelMap: [string, string][] = [
  ['opus-4', 'anthropic/claude-opus-4.5'],
  ['opus', 'anthropic/claude-opus-4.5'],
  ['sonnet-4', 'anthropic/claude-sonnet-4'],
  ['sonnet', 'anthropic/claude-sonnet-4'],
  ['haiku', 'anthropic/claude-haiku-4.5'],
  ['gpt-5', 'openai/gpt-5'],
  ['gpt-4o-mini', 'openai/gpt-4o-mini'],
  ['gpt-4o', 'openai/gpt-4o'],
  ['o1-mini', 'openai/gpt-4o-mini'],
  ['o1', 'openai/gpt-4o'],
  ['gemini-2.5-pro', 'google/gemini-2.5-pro'],
  ['gemini-2.5-flash', 'google/gemini-2.5-flash'],
  ['gemini-3', 'google/gemini-3-flash-preview'],
  ['gemini', 'google/gemini-2.5-pro'],
];

export function chatModelForAgent(agentModel: string | null | undefined, agentType: string): string {
  const lower = (agentModel ?? '').toLowerCase();
  if (lower !== '') for (const [key, model] of kModelMap) if (lower.includes(key)) return model;
  return agentType === 'gemini' ? 'google/gemini-2.5-pro' : 'arcee-ai/trinity-large-thinking';
}

const kAgentLabels: Record<string, string> = {
  codex: 'Codex',
  gemini: 'Gemini',
  grok: 'Grok',
  'claude-codex': 'Claude + Codex',
  'planner-runner': 'Planner + Runner',
  lmstudio: 'LM Studio',
};

export { modelDisplayName };

export interface AgentMessage {
  id: string;
  role: string;
  content: string;
  timestamp: number;
  duration?: number;
  cost?: number;
}

export interface AgentFallbackDeps {
  createConversation: (title: string, model: string) => Promise<{ id: string }>;
  addMessage: (message: ChatMessage, conversationId: string) => void;
  persistMessage: (message: ChatMessage, conversationId: string) => Promise<void>;
  setActiveConversation: (id: string) => void;
  setActiveProvider: (provider: string) => Promise<void>;
  setActiveModel: (model: string) => Promise<void>;
  selectChatThread: (id: string) => void;
  setAgentMode: (enabled: boolean) => void;
  newId?: () => string;
  now?: () => number;
  log?: (message: string, error?: unknown) => void;
}

export function createAgentFallback(deps: AgentFallbackDeps) {
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const now = deps.now ?? Date.now;
  const log = deps.log ?? ((message: string, error?: unknown) => (error === undefined ? console.info(message) : console.error(message, error)));

  return async function fallbackAgentToChat(
    agentType: string,
    agentMessages: AgentMessage[],
    agentModel?: string | null,
    title?: string,
    reason = 'rate_limit',
  ): Promise<string | null> {
    try {
      const model = chatModelForAgent(agentModel, agentType);
      const label = kAgentLabels[agentType] ?? 'Claude';
      const conversation = await deps.createConversation(title || `${label} Agent (continued)`, model);
      const noticeLabel = kAgentLabels[agentType] ?? 'Claude Code';
      const moved = agentMessages.flatMap((m): ChatMessage[] => {
        if (m.role !== 'user' && m.role !== 'assistant') return [];
        return [
          {
            id: m.id,
            type: m.role,
            role: m.role,
            content: m.content,
            timestamp: m.timestamp,
            status: 'complete',
            workerType: 'local_agent',
            ...(m.role === 'assistant' && m.duration !== undefined ? { duration: m.duration } : {}),
            ...(m.role === 'assistant' && m.cost !== undefined ? { cost: m.cost } : {}),
          },
        ];
      });
      const why = reason === 'prompt_too_long' ? `${noticeLabel} agent's context window is full.` : `${noticeLabel} agent hit its rate limit.`;
      moved.push({
        id: newId(),
        type: 'reroute',
        role: 'system',
        content: `${why} Your conversation has been moved here so you can continue in Chat with ${modelDisplayName(model)}. Pick up where you left off — your full history is preserved above.`,
        timestamp: now(),
        status: 'complete',
        workerType: 'orchestrator',
      });
      for (const message of moved) {
        deps.addMessage(message, conversation.id);
        await deps.persistMessage(message, conversation.id);
      }
      deps.setActiveConversation(conversation.id);
      await deps.setActiveProvider('tavro');
      await deps.setActiveModel(model);
      deps.selectChatThread(conversation.id);
      deps.setAgentMode(false);
      log(
        `[AgentFallback] Switched to chat: conversation=${conversation.id}, model=${model}, reason=${reason} (from agent model ${agentModel || 'unknown'})`,
      );
      return conversation.id;
    } catch (error) {
      log('[AgentFallback] Failed to perform fallback:', error);
      return null;
    }
  };
}
