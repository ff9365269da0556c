import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PrivateChatPolicy } from '../../providers/policy';
import { createTestBridge } from '../../test/testBridge';
import { createTestChatStores } from '../testStores';
import { chooseModel, contextLabel, pickerTabs, type ChooseContext } from './modelPicker';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

function setup(switchAnswer: () => unknown = () => ({})) {
  const fake = createTestBridge();
  fake.handlers.set('get_messages', () => []);
  fake.handlers.set('switch_thread_provider', switchAnswer);
  const { commands, conversations, chat } = createTestChatStores(fake.bridge, cleanups);
  conversations.upsertFromDb({ id: 't1', title: 'T', created_at: 1, selected_model: 'm', selected_provider: 'openai' });
  const providers = { setActiveProvider: vi.fn(async () => undefined), setActiveModel: vi.fn(async () => undefined) };
  const privileged = new Set<string>();
  const setChatModel = vi.fn();
  const context: ChooseContext = {
    switching: {
      conversations,
      chat,
      commands: { switchThreadProvider: commands.switchThreadProvider, providerSessionRuntime: async () => null },
      providers,
      fileTreeRoot: () => null,
    },
    privileged: (id) => privileged.has(id),
    privacy: { lmStudioBaseUrl: 'http://127.0.0.1:1234', privateModelsAttested: false },
    setChatModel,
    log: () => undefined,
  };
  return { fake, conversations, context, providers, privileged, setChatModel };
}

describe('choosing a model', () => {
  it('without a thread only sets the active provider and model', async () => {
    const s = setup();
    expect(await chooseModel(s.context, null, 'openai', 'gpt-4o')).toBeNull();
    expect(s.providers.setActiveProvider).toHaveBeenCalledWith('openai');
    expect(s.setChatModel).toHaveBeenCalledWith('gpt-4o');
    expect(s.fake.callsOf('switch_thread_provider')).toEqual([]);
  });

  it('shows the busy text of a thread in flight and switches nothing', async () => {
    const s = setup();
    s.conversations.setLoading(true, 't1');
    expect(await chooseModel(s.context, 't1', 'openai', 'gpt-4o')).toBe('Cannot switch model while a turn is in flight.');
    expect(s.fake.callsOf('switch_thread_provider')).toEqual([]);
  });

  it('names a stale binding refused by the backend', async () => {
    const s = setup(() => {
      throw new Error('stale runtime binding: expected 3');
    });
    expect(await chooseModel(s.context, 't1', 'openai', 'gpt-4o')).toBe(
      "This thread's model was changed in another window. Refresh and try again.",
    );
  });

  it('refuses a remote provider for a privileged thread but lets LM Studio on loopback through', async () => {
    const s = setup();
    s.privileged.add('t1');
    expect(await chooseModel(s.context, 't1', 'openai', 'gpt-4o')).toBe('Privacy Mode only permits LM Studio on a local loopback endpoint.');
    expect(await chooseModel(s.context, 't1', 'lmstudio', 'qwen')).toBeNull();
    expect(s.fake.callsOf('switch_thread_provider')).toMatchObject([{ targetProvider: 'lmstudio', targetModel: 'qwen' }]);
  });
});

describe('the picker tabs', () => {
  it.each<[string, PrivateChatPolicy | null, string[]]>([
    ['no policy', null, ['tavro', 'tavro-private', 'openai']],
    ['public Tavro models off', { disable_tavro_models: true } as PrivateChatPolicy, ['tavro-private', 'openai']],
    ['external providers off', { disable_external_model_providers: true } as PrivateChatPolicy, ['tavro', 'tavro-private']],
    ['private Tavro off', { allow_tavro_private_agent: false } as PrivateChatPolicy, ['tavro', 'openai']],
  ])('with %s', (_label, policy, tabs) => {
    expect(pickerTabs(['tavro', 'openai'], policy)).toEqual(tabs);
  });

  it('puts the private tab first without tavro, and reads context windows', () => {
    expect(pickerTabs(['openai'], null)).toEqual(['tavro-private', 'openai']);
    expect([contextLabel(1_048_576), contextLabel(200_000), contextLabel(0)]).toEqual(['1.0M', '200K', '']);
  });
});
