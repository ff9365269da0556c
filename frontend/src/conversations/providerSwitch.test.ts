import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  buildProviderBootstrap,
  busyText,
  switchFailureText,
  switchThreadProvider,
  threadBusyState,
  type BusyKind,
  type ProviderSwitchDeps,
  type TranscriptMessage,
} from './providerSwitch';
import { createTestBridge } from '../test/testBridge';
import { createTestChatStores } from './testStores';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

function setup() {
  const fake = createTestBridge();
  fake.handlers.set('get_messages', () => []);
  fake.handlers.set('switch_thread_provider', (args) => ({ provider: args.targetProvider, bootstrap_context: args.bootstrapContext }));
  const { commands, conversations, chat } = createTestChatStores(fake.bridge, cleanups);
  conversations.upsertFromDb({ id: 't1', title: 'T', created_at: 1, selected_model: 'm-old', selected_provider: 'anthropic' });
  const providers = { setActiveProvider: vi.fn(async () => undefined), setActiveModel: vi.fn(async () => undefined) };
  const agents = { turn: false, approvals: false };
  const deps: ProviderSwitchDeps = {
    conversations,
    chat,
    commands: { switchThreadProvider: commands.switchThreadProvider, providerSessionRuntime: async () => ({ updated_at: 77 }) },
    providers,
    fileTreeRoot: () => '/work/project',
    agents: {
      hasTurnInFlight: () => agents.turn,
      hasPendingApprovals: () => agents.approvals,
      messages: () => [],
      isAgentThread: () => false,
      handOver: vi.fn(async () => undefined),
    },
  };
  return { fake, conversations, chat, deps, providers, agents };
}

const message = (index: number, content: string, role = index % 2 === 0 ? 'user' : 'assistant'): TranscriptMessage => ({
  id: `m${index}`,
  role,
  content,
  timestamp: index,
});

describe('busy threads', () => {
  it.each<[BusyKind, string, string]>([
    ['streaming', 'Cannot switch provider while a response is streaming.', 'Cannot switch model while a response is streaming.'],
    ['loading', 'Cannot switch provider while a turn is in flight.', 'Cannot switch model while a turn is in flight.'],
    ['rlm-processing', 'Cannot switch provider while the router is processing.', 'Cannot switch model while the router is processing.'],
    ['compacting', 'Cannot switch provider while the thread is compacting.', 'Cannot switch model while the thread is compacting.'],
    ['retrying', 'Cannot switch provider while a message is retrying.', 'Cannot switch model while a message is retrying.'],
    ['agent-turn', 'Cannot switch provider while an agent turn is in flight.', 'Cannot switch model while an agent turn is in flight.'],
    ['agent-approval', 'Cannot switch provider while an agent approval is pending.', 'Cannot switch model while an agent approval is pending.'],
    ['no-active-thread', 'No active conversation to switch.', 'No active conversation to switch.'],
  ])('%s has its two texts', (kind, provider, model) => {
    expect([busyText(kind, 'provider'), busyText(kind, 'model')]).toEqual([provider, model]);
  });

  it('finds the first busy state in order, and refuses the switch while streaming', async () => {
    const s = setup();
    expect(threadBusyState(s.deps, null)).toBe('no-active-thread');
    expect(threadBusyState(s.deps, 't1')).toBeNull();
    s.agents.approvals = true;
    expect(threadBusyState(s.deps, 't1')).toBe('agent-approval');
    s.agents.turn = true;
    expect(threadBusyState(s.deps, 't1')).toBe('agent-turn');
    s.conversations.appendStreamingContent('partial', 't1');
    expect(threadBusyState(s.deps, 't1')).toBe('streaming');
    s.conversations.setLoading(true, 't1');
    expect(threadBusyState(s.deps, 't1')).toBe('loading');
    s.conversations.setLoading(false, 't1');
    await expect(switchThreadProvider(s.deps, 't1', 'openai', 'gpt-4o')).rejects.toThrow(
      'Cannot switch provider while thread is streaming',
    );
    expect(s.fake.callsOf('switch_thread_provider')).toEqual([]);
  });
});

describe('the bootstrap transcript', () => {
  it('cuts a 600-character message to 500 and "…"', () => {
    const text = buildProviderBootstrap([message(0, 'x'.repeat(600))]);
    expect(text).toContain(`[USER]: ${'x'.repeat(500)}…\n</transcript>`);
    expect(text).not.toContain('x'.repeat(501));
  });

  it('keeps the newest of the last 30 messages within 12,000 UTF-8 bytes, in time order', () => {
    // Three bytes a character: each line is about 1,200 bytes, so only a few of the 40 fit.
    const messages = Array.from({ length: 40 }, (_, index) => message(index, `${index}:${'€'.repeat(400)}`));
    // A short message older than the first that no longer fits stays out too.
    messages[15] = message(15, 'tiny');
    const text = buildProviderBootstrap(messages);
    expect(new TextEncoder().encode(text).length).toBeLessThanOrEqual(12_000);
    const kept = [...text.matchAll(/\]: (\d+):/g)].map((match) => Number(match[1]));
    expect(kept.length).toBeGreaterThan(3);
    expect(kept).toEqual(Array.from({ length: kept.length }, (_, index) => 40 - kept.length + index));
    expect(text).not.toContain('tiny');
    expect(text.startsWith('You are continuing an existing Tavro thread after a provider switch.\n')).toBe(true);
  });
});

describe('switchThreadProvider', () => {
  it('sends a bootstrap to claude-code and none to planner-runner, with the binding version and the folder', async () => {
    const s = setup();
    s.conversations.addMessage({ id: 'u1', type: 'user', role: 'user', content: 'hello', timestamp: 1, status: 'complete' }, 't1');
    await switchThreadProvider(s.deps, 't1', 'claude-code', null);
    await switchThreadProvider(s.deps, 't1', 'planner-runner', null);
    const [toClaude, toPlanner] = s.fake.callsOf('switch_thread_provider');
    expect(toClaude).toMatchObject({ targetProvider: 'claude-code', targetModel: null, targetCwd: '/work/project', expectedUpdatedAt: 77 });
    expect(toClaude!.bootstrapContext).toContain('[USER]: hello');
    expect(toPlanner).toMatchObject({ targetProvider: 'planner-runner', bootstrapContext: null });
    expect(s.deps.agents!.handOver).toHaveBeenCalledWith(expect.objectContaining({ threadId: 't1', from: 'chat', to: 'agent' }));
  });

  it('makes openai and gpt-4o the active provider and model when the thread is open', async () => {
    const s = setup();
    s.conversations.setActiveConversation('t1');
    await switchThreadProvider(s.deps, 't1', 'openai', 'gpt-4o');
    expect(s.providers.setActiveProvider).toHaveBeenCalledWith('openai');
    expect(s.providers.setActiveModel).toHaveBeenCalledWith('gpt-4o');
    expect(s.conversations.findConversation('t1')).toMatchObject({ selectedProvider: 'openai', selectedModel: 'gpt-4o' });
    expect(s.deps.agents!.handOver).not.toHaveBeenCalled();

    s.conversations.upsertFromDb({ id: 't2', title: 'U', created_at: 1, selected_model: 'm' });
    await switchThreadProvider(s.deps, 't2', 'anthropic', 'claude-x');
    expect(s.providers.setActiveProvider).toHaveBeenCalledTimes(1);
  });

  it('names a stale binding as a change in another window', () => {
    expect(switchFailureText(new Error('stale runtime binding for t1'), 'model')).toBe(
      "This thread's model was changed in another window. Refresh and try again.",
    );
    expect(switchFailureText(new Error('stale runtime binding'), 'provider')).toBe(
      "This thread's provider was changed in another window. Refresh and try again.",
    );
    expect(switchFailureText(new Error('boom'), 'model')).toBe('Switching provider failed: boom');
  });
});
