import { afterEach, describe, expect, it, vi } from 'vitest';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import {
  createChatCompaction,
  estimateChatContext,
  isSummarizerAuthError,
  kCompactionPausedText,
  kDefaultSystemPromptEstimateText,
  type SummaryRequest,
} from './chatCompaction';
import { createChatStore } from './chatStore';
import { createChatCommands } from './commands';
import { fnv1aHex } from './compaction';
import { createConversationStore, type Conversation } from './conversationStore';
import type { ChatMessage } from './messages';
import { createTestBridge } from '../test/testBridge';

const cleanups: (() => void)[] = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

const conversation: Conversation = {
  id: 'c1',
  title: 'T',
  createdAt: 1,
  selectedModel: 'openai/gpt-4',
  selectedProvider: 'tavro',
  projectRoot: null,
  isArchived: false,
  employeeId: null,
  privileged: false,
  routingPreference: 'cheapest',
};

const message = (i: number, size: number): ChatMessage => ({
  id: `m${i}`,
  type: i % 2 === 0 ? 'user' : 'assistant',
  role: i % 2 === 0 ? 'user' : 'assistant',
  content: `${i}:${'x'.repeat(size)}`,
  timestamp: i,
  status: 'complete',
});

function setup(count: number, size: number, summarize: (request: SummaryRequest) => Promise<string>) {
  const fake = createTestBridge();
  const commands = createChatCommands(fake.bridge);
  const scope = { activeProfileId: () => fake.profile.activeProfileId, routingPreference: () => 'fastest' as const };
  const conversations = createConversationStore({
    commands,
    ...scope,
    profileInitialized: () => true,
    hydratePrivilege: () => {},
    listen: (event, callback) => fake.bridge.listen(event, callback),
  });
  const chat = createChatStore({ commands, ...scope });
  cleanups.push(() => {
    unregisterProfileScopedStore(conversations.scoped);
    unregisterProfileScopedStore(chat.scoped);
  });
  const list = Array.from({ length: count }, (_, i) => message(i, size));
  conversations.scoped.active().setState({ conversations: [conversation], activeConversationId: 'c1', messages: { c1: list } });
  let clock = 1_000;
  const sendSummaryRequest = vi.fn(summarize);
  const logs: string[] = [];
  const compaction = createChatCompaction({
    conversations,
    chat,
    providerFor: (selected) => selected ?? 'tavro',
    providerSort: (preference) => (preference === 'cheapest' ? 'price' : undefined),
    sendSummaryRequest,
    refreshAuth: async () => false,
    estimateInputs: () => ({ toolSchemas: [], skills: [], memoryEnabled: false, signedIn: false }),
    now: () => clock,
    log: (text) => logs.push(text),
  });
  return {
    fake,
    conversations,
    chat,
    compaction,
    sendSummaryRequest,
    logs,
    list,
    advance: (ms: number) => (clock += ms),
  };
}

describe('chat context estimate', () => {
  it('adds every part, with the stand-in prompt and the reserves', () => {
    expect(kDefaultSystemPromptEstimateText).toHaveLength(819);
    const estimate = estimateChatContext({
      messages: [{ content: 'abcd', imageCount: 1 }],
      toolSchemas: [],
      skills: [{ slug: 's', name: 'n' }],
      summary: 'S',
      memoryEnabled: true,
      signedIn: true,
      projectRoot: '/p',
    });
    expect(estimate).toEqual({
      messageTokens: 1_601,
      systemPromptTokens: 205,
      toolSchemaTokens: 1,
      skillTokens: Math.ceil(JSON.stringify([{ slug: 's', name: 'n', description: '', tags: [], path: '' }]).length / 4),
      compactedSummaryTokens: Math.ceil(('Here is a summary of the earlier part of this conversation:\n\nS'.length) / 4),
      dynamicContextReserveTokens: 4_096,
      totalTokens: expect.any(Number),
    });
    const { totalTokens, ...parts } = estimate;
    expect(totalTokens).toBe(Object.values(parts).reduce((a, b) => a + b, 0));
  });
});

describe('chat compaction', () => {
  it('ten messages with preserve 10 stay untouched', async () => {
    const { compaction, conversations, sendSummaryRequest, list } = setup(10, 8_000, async () => 'S');
    await compaction.compactConversation(10);
    expect(sendSummaryRequest).not.toHaveBeenCalled();
    expect(conversations.getMessagesFor('c1')).toEqual(list);
  });

  it('summarizes the prefix, keeps the tail in memory and stores only the summary; the second round is generation 2', async () => {
    // gpt-4: 8,192 tokens → a tail budget of 2,867; each message is about 1,000 tokens.
    const { compaction, conversations, chat, sendSummaryRequest, fake, logs, advance } = setup(12, 4_000, async (r) =>
      r.prompt.includes('PREVIOUS SUMMARY') ? 'SECOND' : 'FIRST',
    );
    expect(compaction.contextLimit()).toBe(100_000);
    await compaction.compactConversation(10);
    const request = sendSummaryRequest.mock.calls[0]![0];
    expect(request).toMatchObject({ model: 'openai/gpt-4', provider: 'tavro', providerSort: 'price' });
    expect(request.prompt).toContain('\nUSER: 0:xxx');
    expect(conversations.getMessagesFor('c1').map((m) => m.id)).toEqual(['m10', 'm11']);
    const first = chat.compactedSummaryRecord('c1')!;
    expect(first).toMatchObject({ content: 'FIRST', originalMessageCount: 10, compactedAt: 1_000, lineage: { generation: 1, iterative: false } });
    expect(first.preCompactionMessages[1]).toEqual({ id: 'm1', type: 'assistant', content: expect.stringMatching(/^1:x/), timestamp: 1 });
    expect(chat.compactedSummary('c1')).toBe('FIRST');
    expect(logs).toContain('[chatStore] Compacted 10 messages, preserved 2');
    // No message is saved again: one summary row names what a reload leaves out.
    expect(fake.calls.map((call) => [call.command, call.args.id])).toEqual([['save_message', 'c1:compacted-summary']]);
    expect(JSON.parse(String(fake.calls[0]!.args.metadata))).toMatchObject({
      v: 1,
      compacted_summary: { content: 'FIRST', originalMessageCount: 10 },
      compacted_ids: Array.from({ length: 10 }, (_, i) => `m${i}`),
    });

    conversations.setMessages('c1', [...conversations.getMessagesFor('c1'), message(12, 4_000), message(13, 4_000)]);
    advance(5);
    await compaction.compactConversation(1);
    expect(chat.compactedSummaryRecord('c1')).toMatchObject({
      content: 'SECOND',
      lineage: { generation: 2, iterative: true, previousSummaryHash: fnv1aHex('FIRST'), compactedAt: 1_005 },
    });
    expect(chat.isCompacting()).toBe(false);
  });

  it('a failing summarizer falls back to the local summary and pauses auto-compaction for 60 s', async () => {
    const { compaction, chat, conversations, sendSummaryRequest, advance, logs } = setup(12, 40_000, async () => {
      throw new Error('Tavro request failed: 503 down');
    });
    conversations.scoped.active().setState({ conversations: [{ ...conversation, selectedModel: 'openai/gpt-4o' }] });
    chat.scoped.active().setState({ selectedModel: 'openai/gpt-4' });
    expect(compaction.shouldCompact(85)).toBe(true);
    await compaction.checkAutoCompact(true, 85, 2);
    expect(chat.compactedSummary('c1')!.startsWith('[FALLBACK SUMMARY')).toBe(true);
    expect(logs).toContain('[chatStore] using deterministic local summary: Tavro request failed: 503 down');
    expect(sendSummaryRequest).toHaveBeenCalledTimes(1);

    const more = () => conversations.setMessages('c1', [...conversations.getMessagesFor('c1'), message(20, 40_000), message(21, 40_000)]);
    more();
    await compaction.checkAutoCompact(true, 85, 2);
    advance(59_999);
    await compaction.checkAutoCompact(true, 85, 2);
    expect(sendSummaryRequest).toHaveBeenCalledTimes(1);
    advance(1);
    await compaction.checkAutoCompact(true, 85, 2);
    expect(sendSummaryRequest).toHaveBeenCalledTimes(2);
  });

  it('an aborted summary leaves the messages as they were, saves nothing and pauses', async () => {
    const { chat, conversations, list, fake } = setup(12, 4_000, async () => 'S');
    const logs: string[] = [];
    const aborting = createChatCompaction({
      conversations,
      chat,
      providerFor: () => 'tavro',
      providerSort: () => undefined,
      sendSummaryRequest: async () => 'S',
      refreshAuth: async () => false,
      estimateInputs: () => ({ toolSchemas: [], skills: [], memoryEnabled: false, signedIn: false }),
      summarize: async () => ({ status: 'aborted', reason: 'no model' }),
      now: () => 0,
      log: (text) => logs.push(text),
    });
    await aborting.compactConversation(2);
    expect(conversations.getMessagesFor('c1')).toEqual(list);
    expect(chat.compactedSummary('c1')).toBeNull();
    expect(chat.scoped.active().state.error).toBe(kCompactionPausedText);
    expect(logs).toEqual(['[chatStore] compaction aborted (no-drop): no model']);
    expect(fake.calls).toEqual([]);
  });

  it('a failure of the store itself keeps the list and sets the error', async () => {
    const { compaction, chat, conversations, list } = setup(12, 4_000, async () => 'S');
    const original = chat.setCompactedSummary;
    chat.setCompactedSummary = () => {
      throw new Error('boom');
    };
    await compaction.compactConversation(2);
    chat.setCompactedSummary = original;
    expect(conversations.getMessagesFor('c1')).toEqual(list);
    expect(chat.scoped.active().state.error).toBe('Failed to compact conversation');
    expect(chat.isCompacting()).toBe(false);
    expect(kCompactionPausedText).toContain('Your conversation is intact.');
  });

  it.each([
    ['Error: OAuth token has expired', true],
    ['Please run /login', true],
    ['Tavro request failed: 500', false],
  ])('auth error %s → %s', (text, expected) => {
    expect(isSummarizerAuthError(new Error(text))).toBe(expected);
  });
});
