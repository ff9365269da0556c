import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../../conversations/messages';
import { createTestBridge, deferred } from '../../test/testBridge';
import { createTestChatStores } from '../../conversations/testStores';
import { turnRefusal, type PrivateChatPolicy } from '../../providers/policy';
import { retryFailedReply, retryingText, retryKindOf, type RetryReplyDeps } from './retryReply';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

const row = (id: string, over: Partial<ChatMessage>): ChatMessage => ({
  id,
  type: 'assistant',
  role: 'assistant',
  content: '',
  timestamp: 1,
  status: 'complete',
  ...over,
});

function setup(selectedProvider: string | null = 'openai') {
  const fake = createTestBridge();
  fake.handlers.set('save_message', () => null);
  fake.handlers.set('get_messages', () => []);
  const { commands, conversations, chat } = createTestChatStores(fake.bridge, cleanups);
  conversations.upsertFromDb({
    id: 'c1',
    title: 'T',
    created_at: 1,
    selected_model: 'auto',
    selected_provider: selectedProvider,
    routing_preference: 'cheapest',
  });
  conversations.setMessages('c1', [
    row('u1', { type: 'user', role: 'user', content: 'first question' }),
    row('a1', { content: 'first answer' }),
    row('t1', { type: 'tool_call', content: 'read_file' }),
    row('e0', { status: 'error', error: 'an older failure' }),
    row('u2', { type: 'user', role: 'user', content: 'second question' }),
    row('a2', {
      status: 'error',
      error: 'Tavro request failed: 503',
      modelId: 'claude-y',
      request: { prompt: 'second question', context: { file: 'a.ts', content: 'let x = 1;' } },
    }),
    row('u3', { type: 'user', role: 'user', content: 'after' }),
  ]);
  const send = deferred<string>();
  const calls: unknown[][] = [];
  let onRetry: ((attempt: number) => void) | undefined;
  const deps: RetryReplyDeps = {
    conversations,
    chat,
    refusal: () => null,
    activeProvider: () => 'tavro',
    providerSort: (preference) => (preference === 'cheapest' ? 'price' : undefined),
    sendChatWithRetry: (...args) => {
      calls.push(args);
      onRetry = args[4];
      return send.promise;
    },
    now: () => 99,
  };
  const message = (id: string) => conversations.getMessagesFor('c1').find((m) => m.id === id)!;
  return { fake, conversations, chat, deps, send, calls, message, retry: (attempt: number) => onRetry!(attempt) };
}

describe('retrying a failed reply', () => {
  it('sends the request again with its model, provider, context, earlier turns and sort, counting attempts', async () => {
    const s = setup();
    const done = retryFailedReply(s.deps, 'c1', 'a2', { userStarted: true });
    expect(s.chat.retryingMessageId()).toBe('a2');
    expect(s.message('a2')).toMatchObject({ status: 'pending', attemptCount: 1 });
    expect(s.calls).toEqual([
      [
        'second question',
        'claude-y',
        'openai',
        { file: 'a.ts', content: 'let x = 1;' },
        expect.any(Function),
        [
          { role: 'user', content: 'first question' },
          { role: 'assistant', content: 'first answer' },
          { role: 'user', content: 'second question' },
        ],
        'price',
      ],
    ]);
    s.retry(1);
    expect(s.message('a2').attemptCount).toBe(2);
    s.send.resolve('the answer');
    await done;
    const after = s.message('a2');
    expect(after).toMatchObject({ content: 'the answer', status: 'complete', timestamp: 99, request: { prompt: 'second question' } });
    expect(after.error).toBeUndefined();
    expect(after.attemptCount).toBeUndefined();
    expect(s.chat.retryingMessageId()).toBeNull();
    expect(s.fake.callsOf('save_message')).toMatchObject([{ id: 'a2', conversationId: 'c1', content: 'the answer' }]);
  });

  it.each([
    ['a retry the user started', true, 'still down 503'],
    ['any other retry', false, null],
  ])('a failure puts the row back in error; %s also sets the store error', async (_name, userStarted, storeError) => {
    const s = setup(null);
    const done = retryFailedReply(s.deps, 'c1', 'a2', { userStarted });
    // Without a provider of its own the conversation's reply goes to the active provider.
    expect(s.calls[0]![2]).toBe('tavro');
    s.send.reject(new Error('still down 503'));
    await done;
    expect(s.message('a2')).toMatchObject({ status: 'error', error: 'still down 503' });
    expect(s.message('a2').attemptCount).toBeUndefined();
    expect(s.conversations.error()).toBe(storeError);
    expect(s.chat.retryingMessageId()).toBeNull();
    expect(s.fake.callsOf('save_message')).toEqual([]);
  });

  it.each<[string, string, boolean, PrivateChatPolicy | null, string]>([
    ['the organization disabled its provider', 'tavro-private', false, { allow_tavro_private_agent: false }, 'Your organization has disabled Tavro Agent (Private).'],
    ['its organization requires private routing', 'tavro', false, { mode: 'private_org_agent' }, 'Your organization requires private model routing for Tavro chat.'],
    [
      'Privacy Mode blocks its provider',
      'openai',
      true,
      null,
      'Privacy Mode blocks openai for conversation c1. Choose a local LM Studio endpoint instead.',
    ],
  ])('refuses a retry as a new turn would be when %s, and the failed row stays', async (_name, provider, privileged, policy, text) => {
    const s = setup(provider);
    const send = vi.fn();
    const refusal = (id: string) => turnRefusal(id, { provider, privileged, policy });
    await retryFailedReply({ ...s.deps, refusal, sendChatWithRetry: send }, 'c1', 'a2', { userStarted: false });
    expect(send).not.toHaveBeenCalled();
    expect(s.conversations.error()).toBe(text);
    expect(s.message('a2')).toMatchObject({ status: 'error', error: 'Tavro request failed: 503' });
    expect(s.chat.retryingMessageId()).toBeNull();
  });

  it('does nothing for a reply without its request', async () => {
    const s = setup();
    const send = vi.fn();
    await retryFailedReply({ ...s.deps, sendChatWithRetry: send }, 'c1', 'e0', { userStarted: true });
    expect(send).not.toHaveBeenCalled();
    expect(s.chat.retryingMessageId()).toBeNull();
  });

  it('offers the retry that fits the row, and counts attempts up to three', () => {
    expect(retryKindOf(row('x', { request: { prompt: 'p' } }))).toBe('request');
    expect(retryKindOf(row('x', { request: { prompt: 'p', employeeId: 'e1' } }))).toBe('employee');
    expect(retryKindOf(row('x', {}))).toBe('last-turn');
    expect([undefined, 1, 2, 3, 4].map(retryingText)).toEqual([
      'Retrying (1/3)…',
      'Retrying (1/3)…',
      'Retrying (2/3)…',
      'Retrying (3/3)…',
      'Retrying (3/3)…',
    ]);
  });
});
