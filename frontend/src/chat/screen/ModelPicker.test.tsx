// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import type { ProviderStore } from '../../providers/providerStore';
import { pressKey, render, settle } from '../../test/render';
import { createTestBridge } from '../../test/testBridge';
import { createTestChatStores } from '../../conversations/testStores';
import { ModelPicker, type ModelPickerDeps } from './ModelPicker';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

const kAgentTitle = (name: string) => `Switch to ${name} — opens an external agent session for this thread`;

function setup(agents: string[] | undefined) {
  const fake = createTestBridge();
  fake.handlers.set('get_messages', () => []);
  fake.handlers.set('switch_thread_provider', () => ({ bootstrap_context: null }));
  const { commands, conversations, chat } = createTestChatStores(fake.bridge, cleanups);
  conversations.upsertFromDb({ id: 't1', title: 'T', created_at: 1, selected_model: 'gpt-4o', selected_provider: 'openai' });
  const privileged = new Set<string>();
  const showText = vi.fn();
  const state = {
    configuredProviders: ['openai'],
    activeProvider: 'openai',
    activeModel: 'gpt-4o',
    providerModels: {
      openai: [
        { id: 'gpt-4o', name: 'GPT-4o', contextWindow: 128_000 },
        { id: 'gpt-4.1', name: 'GPT-4.1', contextWindow: 1_000_000 },
      ],
    },
  };
  const deps: ModelPickerDeps = {
    choose: {
      switching: {
        conversations,
        chat,
        commands: { switchThreadProvider: commands.switchThreadProvider, providerSessionRuntime: async () => null },
        providers: { setActiveProvider: async () => undefined, setActiveModel: async () => undefined },
        fileTreeRoot: () => '/work/project',
      },
      privileged: (id) => privileged.has(id),
      privacy: { lmStudioBaseUrl: 'http://127.0.0.1:1234', privateModelsAttested: false },
      setChatModel: () => undefined,
      log: () => undefined,
    },
    providers: { store: createStore(() => state), setProviderModels: () => undefined } as unknown as ProviderStore,
    policy: () => null,
    loadTavroModels: async () => [],
    loadPrivateModels: async () => [],
    threadModel: (id) => {
      const conversation = conversations.findConversation(id);
      return conversation === null ? null : { provider: conversation.selectedProvider, model: conversation.selectedModel };
    },
    ...(agents !== undefined ? { availableAgents: () => agents } : {}),
    showText,
  };
  return { fake, conversations, deps, privileged, showText };
}

async function open(deps: ModelPickerDeps, threadId: string | null) {
  const view = await render(<ModelPicker deps={deps} threadId={threadId} />);
  await act(async () => (view.container.querySelector('.model-picker-button') as HTMLButtonElement).click());
  const agentEntries = () => [...view.container.querySelectorAll('.model-picker-agents [role="option"]')] as HTMLElement[];
  const search = async (text: string) => {
    const input = view.container.querySelector('.model-picker-search') as HTMLInputElement;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set;
      setter?.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  return { view, agentEntries, search };
}

describe('the model picker external agents', () => {
  it('lists the available agents with their titles and hides them while searching', async () => {
    const s = setup(['claude-code', 'codex']);
    const { view, agentEntries, search } = await open(s.deps, 't1');
    expect(view.container.querySelector('.model-picker-agents h4')?.textContent).toBe('External agents');
    expect(agentEntries().map((entry) => [entry.textContent, entry.title])).toEqual([
      ['Claude Code', kAgentTitle('Claude Code')],
      ['Codex', kAgentTitle('Codex')],
    ]);
    await search('gpt');
    expect(agentEntries()).toEqual([]);
    expect(view.container.querySelector('.model-picker-agents')).toBeNull();
  });

  it('shows no section while the agent list is empty or not wired', async () => {
    for (const agents of [[], undefined]) {
      const { view } = await open(setup(agents).deps, 't1');
      expect(view.container.querySelector('.model-picker-agents')).toBeNull();
      await view.unmount();
    }
  });

  it('switches the thread to the chosen agent with no model', async () => {
    const s = setup(['claude-code']);
    const { view, agentEntries } = await open(s.deps, 't1');
    await act(async () => agentEntries()[0]!.click());
    await settle();
    expect(s.fake.callsOf('switch_thread_provider')).toMatchObject([
      { threadId: 't1', targetProvider: 'claude-code', targetModel: null, targetCwd: '/work/project' },
    ]);
    expect(s.showText).not.toHaveBeenCalled();
    expect(view.container.querySelector('.model-picker-dropdown')).toBeNull();
  });

  it.each<[string, (s: ReturnType<typeof setup>) => string | null, string]>([
    ['without a thread', () => null, 'Open a thread before switching to an external agent.'],
    [
      'for a busy thread',
      (s) => {
        s.conversations.setLoading(true, 't1');
        return 't1';
      },
      'Cannot switch model while a turn is in flight.',
    ],
    [
      'for a Privacy Mode thread',
      (s) => {
        s.privileged.add('t1');
        return 't1';
      },
      'Privacy Mode only permits LM Studio on a local loopback endpoint.',
    ],
  ])('refuses %s with its text and switches nothing', async (_label, arrange, text) => {
    const s = setup(['codex']);
    const threadId = arrange(s);
    const { agentEntries } = await open(s.deps, threadId);
    await act(async () => agentEntries()[0]!.click());
    await settle();
    expect(s.showText).toHaveBeenCalledWith(text);
    expect(s.fake.callsOf('switch_thread_provider')).toEqual([]);
  });
});

describe('the model picker from the keyboard', () => {
  const field = (view: { container: HTMLElement }) => view.container.querySelector<HTMLInputElement>('.model-picker-search')!;
  const active = (input: HTMLElement) => document.getElementById(input.getAttribute('aria-activedescendant') ?? '')?.textContent ?? null;

  it('walks Auto, the models and the agents with the arrows and chooses on Enter', async () => {
    const s = setup(['codex']);
    const { view } = await open(s.deps, 't1');
    const input = field(view);
    expect(document.activeElement).toBe(input);
    expect(input.getAttribute('aria-controls')).toBe(view.container.querySelector('.model-picker-list')!.id);
    await pressKey(input, { key: 'ArrowDown' });
    expect(active(input)).toMatch(/^Auto/);
    await pressKey(input, { key: 'End' });
    expect(active(input)).toBe('Codex');
    await pressKey(input, { key: 'Home' });
    await pressKey(input, { key: 'ArrowDown' });
    await pressKey(input, { key: 'ArrowDown' });
    expect(active(input)).toMatch(/^GPT-4\.1/);
    await pressKey(input, { key: 'Enter' });
    await settle();
    expect(s.fake.callsOf('switch_thread_provider')).toMatchObject([{ threadId: 't1', targetProvider: 'openai', targetModel: 'gpt-4.1' }]);
    expect(view.container.querySelector('.model-picker-dropdown')).toBeNull();
  });

  it('does nothing on Enter while no model matches the search', async () => {
    const s = setup([]);
    const { view, search } = await open(s.deps, 't1');
    await search('no-such-model');
    const input = field(view);
    await pressKey(input, { key: 'ArrowDown' });
    await pressKey(input, { key: 'Enter' });
    await settle();
    expect(s.fake.callsOf('switch_thread_provider')).toEqual([]);
    expect(view.container.querySelector('.model-picker-empty')?.textContent).toBe('No models match "no-such-model"');
  });

  it('gives every option a tabindex and closes on Escape from the field', async () => {
    const s = setup(['codex']);
    const { view } = await open(s.deps, 't1');
    const options = [...view.container.querySelectorAll('[role="option"]')];
    expect(options.length).toBe(4);
    for (const option of options) expect(option.getAttribute('tabindex')).toBe('-1');
    await pressKey(field(view), { key: 'Escape' });
    expect(view.container.querySelector('.model-picker-dropdown')).toBeNull();
  });
});
