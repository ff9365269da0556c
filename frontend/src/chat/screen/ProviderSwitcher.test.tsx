// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import type { ProviderStore } from '../../providers/providerStore';
import { render, settle } from '../../test/render';
import type { ProviderSwitchDeps } from '../../conversations/providerSwitch';
import { ProviderSwitcher, type ProviderSwitcherDeps } from './ProviderSwitcher';

function setup(privileged: boolean) {
  const switchThreadProvider = vi.fn(async () => ({}));
  const switching = {
    conversations: {
      getLoadingFor: () => false,
      getStreamingContentFor: () => '',
      getRLMProcessingFor: () => false,
      ensureMessagesLoaded: async () => undefined,
      getMessagesFor: () => [],
      findConversation: () => ({ selectedModel: 'gpt-4o', projectRoot: null }),
      applyRuntimeBindingSync: () => undefined,
      activeConversationId: () => null,
    },
    chat: {
      scoped: { active: () => ({ state: { activeConversationId: null, isCompacting: false, retryingMessageId: null } }) },
      getMessagesFor: () => [],
      applyRuntimeBindingSync: () => undefined,
      activeConversationId: () => null,
    },
    commands: { switchThreadProvider, providerSessionRuntime: async () => null },
    providers: { setActiveProvider: async () => undefined, setActiveModel: async () => undefined },
    fileTreeRoot: () => null,
  } as unknown as ProviderSwitchDeps;
  const showText = vi.fn();
  const deps: ProviderSwitcherDeps = {
    context: {
      switching,
      policy: () => null,
      providerModels: () => [{ id: 'claude-a', name: 'Claude A', contextWindow: 1 }],
      setProviderModels: () => undefined,
      loadTavroModels: async () => [],
      loadPrivateModels: async () => [],
    },
    providers: { store: createStore(() => ({ configuredProviders: ['tavro', 'anthropic', 'openai'] })) } as unknown as Pick<ProviderStore, 'store'>,
    threadProvider: () => 'openai',
    privileged: () => privileged,
    privacy: () => ({ lmStudioBaseUrl: 'http://localhost:1234', privateModelsAttested: false }),
    showText,
  };
  return { deps, showText, switchThreadProvider };
}

async function open(deps: ProviderSwitcherDeps) {
  const view = await render(<ProviderSwitcher deps={deps} threadId="t1" />);
  await act(async () => (view.container.querySelector('.provider-switcher-button') as HTMLButtonElement).click());
  const item = (label: string) => [...view.container.querySelectorAll('[role="menuitemradio"]')].find((b) => b.textContent === label) as HTMLButtonElement;
  return { view, item };
}

describe('ProviderSwitcher', () => {
  it('lists the chat providers under "Chat" and switches the thread to one', async () => {
    const s = setup(false);
    const { view, item } = await open(s.deps);
    expect(view.container.querySelector('.provider-switcher-button')?.textContent).toBe('OpenAI');
    expect(view.container.querySelector('h4')?.textContent).toBe('Chat');
    expect(item('OpenAI').getAttribute('aria-checked')).toBe('true');
    await act(async () => item('Anthropic').click());
    await settle();
    expect(s.switchThreadProvider).toHaveBeenCalledWith(expect.objectContaining({ threadId: 't1', targetProvider: 'anthropic', targetModel: 'claude-a' }));
    expect(view.container.querySelector('.provider-switcher-list')).toBeNull();
    await view.unmount();
  });

  it('refuses a remote provider for a Privacy Mode thread with the picker text', async () => {
    const s = setup(true);
    const { view, item } = await open(s.deps);
    expect(item('Anthropic').title).toBe('Privacy Mode only permits LM Studio on a local loopback endpoint.');
    await act(async () => item('Anthropic').click());
    await settle();
    expect(s.showText).toHaveBeenCalledWith('Privacy Mode only permits LM Studio on a local loopback endpoint.');
    expect(s.switchThreadProvider).not.toHaveBeenCalled();
    await view.unmount();
  });
});
