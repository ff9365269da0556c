// @vitest-environment happy-dom
// The chat's turn runner over the real conversation and chat stores and the real compaction: a turn
// holds its conversation until the auto-compaction after it ends, so a prompt sent meanwhile queues
// and goes once, after the summary is in.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { unregisterProfileScopedStore } from '../../core/profileScopedStore';
import { createChatCompaction, type SummaryRequest } from '../../conversations/chatCompaction';
import { createChatStore } from '../../conversations/chatStore';
import { createChatCommands } from '../../conversations/commands';
import { createConversationStore } from '../../conversations/conversationStore';
import type { ChatMessage } from '../../conversations/messages';
import { createTestBridge, deferred, type Deferred } from '../../test/testBridge';
import { render, settle } from '../../test/render';
import { forgetAllUnsent } from './chatScreen';
import { useTurnRunner, type TurnRunnerDeps } from './useTurnRunner';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0).reverse()) cleanup();
  forgetAllUnsent();
  vi.restoreAllMocks();
});

type Runner = ReturnType<typeof useTurnRunner>;

function Probe({ deps, conversationId, into }: { deps: TurnRunnerDeps; conversationId: string; into: { current: Runner | null } }) {
  const runner = useTurnRunner(deps, conversationId, { requestSignIn: () => undefined, onTurnStart: () => undefined });
  into.current = runner;
  return <p>{`${runner.queued} queued`}</p>;
}

function setup() {
  const fake = createTestBridge();
  fake.handlers.set('save_message', () => null);
  fake.handlers.set('get_messages', () => []);
  const commands = createChatCommands(fake.bridge);
  const scope = { activeProfileId: () => fake.profile.activeProfileId, routingPreference: () => 'fastest' as const };
  const conversations = createConversationStore({ commands, ...scope, profileInitialized: () => true, hydratePrivilege: () => undefined });
  const chat = createChatStore({ commands, ...scope });
  cleanups.push(() => {
    unregisterProfileScopedStore(conversations.scoped);
    unregisterProfileScopedStore(chat.scoped);
  });
  // gpt-4's 8,192 tokens: ten messages of about 1,000 tokens each are past any threshold.
  conversations.upsertFromDb({ id: 'c1', title: 'c1', created_at: 1, selected_model: 'openai/gpt-4' });
  conversations.setActiveConversation('c1');
  chat.scoped.active().setState({ selectedModel: 'openai/gpt-4' });
  const older = Array.from(
    { length: 10 },
    (_, i): ChatMessage => ({
      id: `old${i}`,
      type: i % 2 === 0 ? 'user' : 'assistant',
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: `${i}:${'x'.repeat(4_000)}`,
      timestamp: i,
      status: 'complete',
    }),
  );
  conversations.setMessages('c1', older);

  const summaries: Array<{ request: SummaryRequest; answer: Deferred<string> }> = [];
  const compaction = createChatCompaction({
    conversations,
    chat,
    providerFor: (selected) => selected ?? 'tavro',
    providerSort: () => undefined,
    sendSummaryRequest: (request) => {
      const answer = deferred<string>();
      summaries.push({ request, answer });
      return answer.promise;
    },
    refreshAuth: async () => false,
    estimateInputs: () => ({ toolSchemas: [], skills: [], memoryEnabled: false, signedIn: true }),
    log: () => undefined,
  });
  const turns: Array<{ prompt: string; compacting: boolean; summarized: boolean; answer: Deferred<void> }> = [];
  const send = vi.fn((_conversationId: string, prompt: string) => {
    const answer = deferred<void>();
    turns.push({ prompt, compacting: chat.isCompacting(), summarized: chat.compactedSummaryRecord('c1') !== null, answer });
    return answer.promise;
  });
  let counter = 0;
  const deps: TurnRunnerDeps = {
    conversations,
    chat,
    turns: { send, stop: async () => undefined },
    compaction: { compaction, settings: () => ({ enabled: true, threshold: 85, preserve: 2 }) },
    attachments: { detect: async () => [] },
    signedIn: () => true,
    newId: () => `u${++counter}`,
    now: () => 100,
  };
  return { conversations, chat, deps, turns, summaries, send };
}

describe('the chat turn runner', () => {
  it('queues a prompt sent during the auto-compaction after a turn and sends it once, after the summary', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const s = setup();
    const runner: { current: Runner | null } = { current: null };
    const { container } = await render(<Probe deps={s.deps} conversationId="c1" into={runner} />);

    let first: Promise<void> | undefined;
    await act(async () => {
      first = runner.current!.send('c1', 'first');
    });
    await settle();
    expect(s.turns.map((turn) => turn.prompt)).toEqual(['first']);
    await act(async () => s.turns[0]!.answer.resolve());
    await settle();
    // The turn is over but its compaction waits on the summary: the conversation is still taken.
    expect(s.summaries).toHaveLength(1);
    expect(s.chat.isCompacting()).toBe(true);
    expect(s.conversations.getLoadingFor('c1')).toBe(false);
    let queued = false;
    await act(async () => {
      queued = runner.current!.queueIfRunning('c1', 'after');
    });
    expect(queued).toBe(true);
    expect(container.textContent).toBe('1 queued');
    expect(s.send).toHaveBeenCalledTimes(1);

    await act(async () => s.summaries[0]!.answer.resolve('What was said before.'));
    await settle();
    expect(s.turns.map((turn) => [turn.prompt, turn.compacting, turn.summarized])).toEqual([
      ['first', false, false],
      ['after', false, true],
    ]);
    expect(container.textContent).toBe('0 queued');
    await act(async () => s.turns[1]!.answer.resolve());
    await settle();
    await first;
    expect(s.send).toHaveBeenCalledTimes(2);
    expect(s.summaries).toHaveLength(1);
    // The compacted list keeps its newest messages and both prompts, each stored once.
    const users = s.conversations.getMessagesFor('c1').filter((message) => message.id.startsWith('u'));
    expect(users.map((message) => message.content)).toEqual(['first', 'after']);
    // Nothing runs now: the next prompt goes at once.
    expect(runner.current!.queueIfRunning('c1', 'later')).toBe(false);
  });
});
