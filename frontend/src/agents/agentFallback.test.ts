import { describe, expect, it } from 'vitest';
import {
  chatModelForAgent,
  createAgentFallback,
  isPromptTooLongError,
  isRateLimitError,
  isTimeoutError,
  isUsageLimitReached,
} from './agentFallback';
import type { ChatMessage } from '../conversations/messages';

describe('agent fallback', () => {
  it.each([
    ['claude-opus-4-20250514', 'claude-code', 'anthropic/claude-opus-4.5'],
    ['Claude-OPUS-4.1', 'codex', 'anthropic/claude-opus-4.5'],
    ['claude-sonnet-4-5', 'claude-code', 'anthropic/claude-sonnet-4'],
    ['claude-3-5-haiku', 'claude-code', 'anthropic/claude-haiku-4.5'],
    ['gpt-4o-mini-2024', 'codex', 'openai/gpt-4o-mini'],
    ['o1-mini', 'codex', 'openai/gpt-4o-mini'],
    ['o1-preview', 'codex', 'openai/gpt-4o'],
    ['gemini-2.5-flash', 'gemini', 'google/gemini-2.5-flash'],
    ['gemini-3-pro', 'gemini', 'google/gemini-3-flash-preview'],
    [null, 'gemini', 'google/gemini-2.5-pro'],
    ['qwen', 'lmstudio', 'arcee-ai/trinity-large-thinking'],
  ])('%s (%s) → %s', (model, type, expected) => {
    expect(chatModelForAgent(model, type)).toBe(expected);
  });

  it.each([
    [isRateLimitError, 'Error 429: Too Many Requests', true],
    [isRateLimitError, 'You have hit your limit', true],
    [isRateLimitError, 'bad request', false],
    [isPromptTooLongError, 'API Error: 400 {"type":"invalid_request_error"}', true],
    [isPromptTooLongError, 'prompt is too long: 210000 tokens', true],
    [isPromptTooLongError, 'API Error: 400 other', false],
    [isTimeoutError, 'Deadline exceeded', true],
  ] as const)('%o(%s) → %s', (classify, text, expected) => {
    expect(classify(text)).toBe(expected);
  });

  it.each([
    [{ rateLimitReachedType: 'five_hour' }, true],
    [{ spendControlReached: true }, true],
    [{ windows: [{ status: 'allowed' }, { status: 'rejected' }] }, true],
    [{ five_hour: { status: 'allowed' } }, false],
  ])('usage %j → %s', (usage, expected) => {
    expect(isUsageLimitReached(usage)).toBe(expected);
  });

  it('moves the messages with the notice, switches to chat and answers the id', async () => {
    const added: [ChatMessage, string][] = [];
    const steps: string[] = [];
    const logs: string[] = [];
    const fallback = createAgentFallback({
      createConversation: async (title, model) => {
        steps.push(`create ${title} ${model}`);
        return { id: 'new' };
      },
      addMessage: (message, id) => added.push([message, id]),
      persistMessage: async (message) => void steps.push(`persist ${message.id}`),
      setActiveConversation: (id) => steps.push(`active ${id}`),
      setActiveProvider: async (p) => void steps.push(`provider ${p}`),
      setActiveModel: async (m) => void steps.push(`model ${m}`),
      selectChatThread: (id) => steps.push(`thread ${id}`),
      setAgentMode: (on) => steps.push(`agent ${on}`),
      newId: () => 'notice',
      now: () => 9,
      log: (text) => logs.push(text),
    });
    const id = await fallback(
      'unknown-agent',
      [
        { id: 'u', role: 'user', content: 'q', timestamp: 1, cost: 3 },
        { id: 't', role: 'tool', content: 'x', timestamp: 2 },
        { id: 'a', role: 'assistant', content: 'r', timestamp: 3, duration: 5, cost: 0.1 },
      ],
      'claude-opus-4',
      undefined,
      'prompt_too_long',
    );
    expect(id).toBe('new');
    expect(added.map(([m]) => m.id)).toEqual(['u', 'a', 'notice']);
    expect(added[0]![0]).not.toHaveProperty('cost');
    expect(added[1]![0]).toMatchObject({ workerType: 'local_agent', status: 'complete', duration: 5, cost: 0.1 });
    expect(added[2]![0]).toMatchObject({
      role: 'system',
      workerType: 'orchestrator',
      content:
        "Claude Code agent's context window is full. Your conversation has been moved here so you can continue in Chat with Claude Opus 4.5. Pick up where you left off — your full history is preserved above.",
    });
    expect(steps).toEqual([
      'create Claude Agent (continued) anthropic/claude-opus-4.5',
      'persist u',
      'persist a',
      'persist notice',
      'active new',
      'provider tavro',
      'model anthropic/claude-opus-4.5',
      'thread new',
      'agent false',
    ]);
    expect(logs).toEqual([
      '[AgentFallback] Switched to chat: conversation=new, model=anthropic/claude-opus-4.5, reason=prompt_too_long (from agent model claude-opus-4)',
    ]);
  });

  it('a failure answers null', async () => {
    const fallback = createAgentFallback({
      createConversation: async () => {
        throw new Error('db down');
      },
      addMessage: () => {},
      persistMessage: async () => {},
      setActiveConversation: () => {},
      setActiveProvider: async () => {},
      setActiveModel: async () => {},
      selectChatThread: () => {},
      setAgentMode: () => {},
      log: () => {},
    });
    expect(await fallback('codex', [])).toBeNull();
  });
});
