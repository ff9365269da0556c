import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ModelEntry } from '../../providers/catalog';
import type { ProviderSwitchDeps } from '../providerSwitch';
import { createTestBridge, deferred } from '../../test/testBridge';
import { createTestChatStores } from '../testStores';
import { chooseThreadProvider, switcherLabel, type SwitcherContext } from './providerSwitcher';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

const model = (id: string): ModelEntry => ({ id, name: id, contextWindow: 1 });

function setup() {
  const fake = createTestBridge();
  fake.handlers.set('get_messages', () => []);
  fake.handlers.set('switch_thread_provider', (args) => ({ provider: args.targetProvider }));
  const { commands, conversations, chat } = createTestChatStores(fake.bridge, cleanups);
  conversations.upsertFromDb({ id: 't1', title: 'T', created_at: 1, selected_model: 'gpt-4o', selected_provider: 'openai' });
  const providers = { setActiveProvider: vi.fn(async () => undefined), setActiveModel: vi.fn(async () => undefined) };
  const switching: ProviderSwitchDeps = {
    conversations,
    chat,
    commands: { switchThreadProvider: commands.switchThreadProvider, providerSessionRuntime: async () => ({ updated_at: 3 }) },
    providers,
    fileTreeRoot: () => null,
  };
  const stored: Record<string, ModelEntry[]> = { anthropic: [model('claude-a'), model('claude-b')], openai: [] };
  const tavro = { answer: [model('tavro/first'), model('tavro/second')] as ModelEntry[], gate: null as Promise<void> | null };
  const context: SwitcherContext = {
    switching,
    policy: () => ({ model_id: 'org/chosen' }),
    providerModels: (provider) => stored[provider] ?? [],
    setProviderModels: (provider, models) => {
      stored[provider] = models;
    },
    loadTavroModels: async () => {
      if (tavro.gate !== null) await tavro.gate;
      return tavro.answer;
    },
    loadPrivateModels: async () => [model('org/other'), model('org/chosen')],
    log: vi.fn(),
  };
  const switched = () => fake.callsOf('switch_thread_provider').map((args) => [args.targetProvider, args.targetModel]);
  return { fake, conversations, context, stored, tavro, switched };
}

describe('the thread header provider switcher', () => {
  it.each([
    ['anthropic', 'claude-a'],
    ['tavro', 'tavro/first'],
    ['tavro-private', 'org/chosen'],
  ])('switches to %s with its first model (or the organization model)', async (target, expected) => {
    const s = setup();
    expect(await chooseThreadProvider(s.context, 't1', 'openai', target)).toBeNull();
    expect(s.switched()).toEqual([[target, expected]]);
  });

  it('takes a freshly loaded Tavro catalog into the provider store', async () => {
    const s = setup();
    await chooseThreadProvider(s.context, 't1', 'openai', 'tavro');
    expect(s.stored.tavro!.map((m) => m.id)).toEqual(['tavro/first', 'tavro/second']);
  });

  it('only closes for the current provider, and names a provider without models', async () => {
    const s = setup();
    expect(await chooseThreadProvider(s.context, 't1', 'openai', 'openai')).toBeNull();
    s.tavro.answer = [];
    expect(await chooseThreadProvider(s.context, 't1', 'anthropic', 'tavro')).toBe('No models available for Tavro Models.');
    expect(s.switched()).toEqual([]);
  });

  it('refuses a busy thread, also when it became busy while the catalog loaded', async () => {
    const s = setup();
    s.conversations.setLoading(true, 't1');
    expect(await chooseThreadProvider(s.context, 't1', 'openai', 'anthropic')).toBe('Cannot switch provider while a turn is in flight.');
    s.conversations.setLoading(false, 't1');
    const gate = deferred<void>();
    s.tavro.gate = gate.promise;
    const choice = chooseThreadProvider(s.context, 't1', 'openai', 'tavro');
    s.conversations.appendStreamingContent('partial', 't1');
    gate.resolve();
    expect(await choice).toBe('Cannot switch provider while a response is streaming.');
    expect(s.switched()).toEqual([]);
    expect(await chooseThreadProvider(s.context, null, 'openai', 'anthropic')).toBe('No active conversation to switch.');
  });

  it.each([
    ['the backend refused a stale runtime binding', "This thread's provider was changed in another window. Refresh and try again."],
    ['disk full', 'Switching provider failed: disk full'],
  ])('"%s" reads as its text', async (failure, text) => {
    const s = setup();
    s.fake.handlers.set('switch_thread_provider', () => {
      throw new Error(failure);
    });
    expect(await chooseThreadProvider(s.context, 't1', 'openai', 'anthropic')).toBe(text);
    expect(s.context.log).toHaveBeenCalledWith('[ThreadProviderSwitcher] switch failed:', expect.any(Error));
  });

  it.each([
    ['claude-code', true, 'openai', 'Claude Code'],
    ['planner-runner', true, 'openai', 'Planner + Runner'],
    [null, true, 'openai', 'Agent'],
    ['anthropic', false, 'openai', 'Anthropic'],
    ['somewhere', false, 'openai', 'somewhere'],
    // No stored provider: the next turn runs on the active one.
    [null, false, 'anthropic', 'Anthropic'],
    ['', false, 'tavro', 'Tavro Models'],
    [null, false, '', 'Provider'],
  ])('labels %s (agent thread %s, active %s) as "%s"', (provider, agent, active, label) => {
    expect(switcherLabel(provider, agent, active)).toBe(label);
  });
});
