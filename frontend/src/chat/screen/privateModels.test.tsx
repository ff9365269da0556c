// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import type { ProviderStore } from '../../providers/providerStore';
import { render, settle } from '../../test/render';
import { createTestBridge } from '../../test/testBridge';
import { createTestChatStores } from '../../conversations/testStores';
import { ModelPicker, type ModelPickerDeps } from './ModelPicker';
import { kDegradedNotice, kPrivacyModeNotice, privateModelLabel } from './privateModels';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

const kModels = [
  { id: 'org/llama', name: 'Llama (org)', contextWindow: 0, description: 'Private model' },
  { id: 'org/qwen', name: 'Qwen', contextWindow: 0, description: 'Recommended' },
];

describe('the selected private model', () => {
  it.each<[string, string | null, string | undefined, string]>([
    ['a listed model by its name', 'org/qwen', 'org/llama', 'Qwen'],
    ["the policy's unlisted model", 'org/default', 'org/default', 'Organization default'],
    ['another unlisted model by its id', 'org/other', 'org/default', 'org/other'],
    ['no model', null, 'org/default', 'Select private model'],
  ])('shows %s', (_label, current, policyModel, name) => {
    const label = privateModelLabel(kModels, current, policyModel);
    expect(label.name).toBe(name);
    if (!kModels.some((m) => m.id === current)) expect(label.description).toBe('Private model');
  });
});

function setup(options: { threadModel?: string; policyModel?: string; degraded?: boolean; models?: typeof kModels } = {}) {
  const fake = createTestBridge();
  fake.handlers.set('get_messages', () => []);
  fake.handlers.set('switch_thread_provider', () => ({ bootstrap_context: null }));
  const { commands, conversations, chat } = createTestChatStores(fake.bridge, cleanups);
  conversations.upsertFromDb({ id: 't1', title: 'T', created_at: 1, selected_model: options.threadModel ?? 'org/gone', selected_provider: 'tavro-private' });
  const privileged = new Set<string>();
  const active = { provider: 'tavro-private', model: 'org/gone' };
  const chatModels: string[] = [];
  const state = { configuredProviders: ['tavro'], activeProvider: 'tavro-private', activeModel: 'org/gone', providerModels: {} };
  const deps: ModelPickerDeps = {
    choose: {
      switching: {
        conversations,
        chat,
        commands: { switchThreadProvider: commands.switchThreadProvider, providerSessionRuntime: async () => null },
        providers: {
          setActiveProvider: async (id) => void (active.provider = id),
          setActiveModel: async (id) => void (active.model = id),
        },
        fileTreeRoot: () => null,
      },
      privileged: (id) => privileged.has(id),
      privacy: { lmStudioBaseUrl: 'http://127.0.0.1:1234', privateModelsAttested: true },
      setChatModel: (model) => chatModels.push(model),
      log: () => undefined,
    },
    providers: { store: createStore(() => state), setProviderModels: () => undefined } as unknown as ProviderStore,
    policy: () => ({ mode: 'private_org_agent', allow_private_tavro: true, ...(options.policyModel ? { model_id: options.policyModel } : {}) }) as never,
    loadTavroModels: async () => [],
    loadPrivateModels: async () => options.models ?? kModels,
    privateDegraded: () => options.degraded === true,
    threadModel: (id) => {
      const conversation = conversations.findConversation(id);
      return conversation === null ? null : { provider: conversation.selectedProvider, model: conversation.selectedModel };
    },
    showText: vi.fn(),
  };
  return { fake, conversations, deps, privileged, active, chatModels };
}

describe('the private model fallback', () => {
  it("moves a thread whose model left the catalog to the organization's, without the picker open", async () => {
    const s = setup({ policyModel: 'org/qwen' });
    await render(<ModelPicker deps={s.deps} threadId="t1" />);
    await settle();
    expect(s.fake.callsOf('switch_thread_provider')).toMatchObject([{ threadId: 't1', targetProvider: 'tavro-private', targetModel: 'org/qwen' }]);
  });

  it('takes the first model when the policy names none that is listed', async () => {
    const s = setup({ policyModel: 'org/retired' });
    await render(<ModelPicker deps={s.deps} threadId="t1" />);
    await settle();
    expect(s.fake.callsOf('switch_thread_provider')).toMatchObject([{ targetModel: 'org/llama' }]);
  });

  it('leaves a busy thread and a listed model alone', async () => {
    const busy = setup({ policyModel: 'org/qwen' });
    busy.conversations.setLoading(true, 't1');
    await render(<ModelPicker deps={busy.deps} threadId="t1" />);
    const listed = setup({ threadModel: 'org/llama', policyModel: 'org/qwen' });
    await render(<ModelPicker deps={listed.deps} threadId="t1" />);
    await settle();
    expect(busy.fake.callsOf('switch_thread_provider')).toEqual([]);
    expect(listed.fake.callsOf('switch_thread_provider')).toEqual([]);
  });

  it('without a thread sets the active and chat-level models', async () => {
    const s = setup({ policyModel: 'org/qwen' });
    await render(<ModelPicker deps={s.deps} threadId={null} />);
    await settle();
    expect(s.active.model).toBe('org/qwen');
    expect(s.chatModels).toEqual(['org/qwen']);
    expect(s.fake.callsOf('switch_thread_provider')).toEqual([]);
  });

  it('says when the list is the configured one, and what Privacy Mode allows', async () => {
    const s = setup({ threadModel: 'org/llama', degraded: true });
    s.privileged.add('t1');
    const view = await render(<ModelPicker deps={s.deps} threadId="t1" />);
    await settle();
    await act(async () => (view.container.querySelector('.model-picker-button') as HTMLButtonElement).click());
    const notices = [...view.container.querySelectorAll('.model-picker-notice')].map((n) => n.textContent);
    expect(notices).toEqual([kPrivacyModeNotice, kDegradedNotice]);
    expect(view.container.querySelector('.model-picker-button')?.textContent).toBe('Llama (org)');
  });

  it('shows "Loading models..." until the private list arrives', async () => {
    const s = setup({ threadModel: 'org/llama' });
    let release: (models: typeof kModels) => void = () => undefined;
    s.deps.loadPrivateModels = () => new Promise((resolve) => (release = resolve));
    const view = await render(<ModelPicker deps={s.deps} threadId="t1" />);
    await act(async () => (view.container.querySelector('.model-picker-button') as HTMLButtonElement).click());
    expect(view.container.querySelector('.model-picker-empty')?.textContent).toBe('Loading models...');
    await act(async () => release(kModels));
    expect(view.container.querySelector('.model-picker-empty')).toBeNull();
  });
});
