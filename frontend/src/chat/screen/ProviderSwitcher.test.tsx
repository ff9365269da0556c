// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import type { ProviderStore } from '../../providers/providerStore';
import { pressKey, render, settle } from '../../test/render';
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
  const button = view.container.querySelector<HTMLButtonElement>('.provider-switcher-button')!;
  await act(async () => button.focus());
  await pressKey(button, { key: 'Enter' });
  const name = (entry: Element) => entry.querySelector('.ui-menu-entry-name')?.textContent ?? entry.textContent;
  const item = (label: string) => [...view.container.querySelectorAll<HTMLElement>('[role="menuitemradio"]')].find((b) => name(b) === label)!;
  const focusedName = () => (document.activeElement === null ? null : name(document.activeElement));
  return { view, item, button, focusedName };
}

describe('ProviderSwitcher', () => {
  it('lists the chat providers under "Chat" and switches the thread to one', async () => {
    const s = setup(false);
    const { view, item } = await open(s.deps);
    expect(view.container.querySelector('.provider-switcher-button')?.textContent).toBe('OpenAI');
    // The menu holds only a group name and its entries.
    const roles = [...view.container.querySelectorAll('.provider-switcher-list [role="group"] > *')].map((node) => node.getAttribute('role') ?? 'label');
    expect(roles[0]).toBe('label');
    expect(new Set(roles.slice(1))).toEqual(new Set(['menuitemradio']));
    expect(view.container.querySelector('.ui-menu-label')?.textContent).toBe('Chat');
    expect(item('OpenAI').getAttribute('aria-checked')).toBe('true');
    await act(async () => item('Anthropic').click());
    await settle();
    expect(s.switchThreadProvider).toHaveBeenCalledWith(expect.objectContaining({ threadId: 't1', targetProvider: 'anthropic', targetModel: 'claude-a' }));
    expect(view.container.querySelector('.provider-switcher-list')).toBeNull();
    await view.unmount();
  });

  it('shows a refused provider disabled with its reason as text, and chooses it neither by a click nor the keys', async () => {
    const s = setup(true);
    const { view, item, focusedName } = await open(s.deps);
    const refused = item('Anthropic');
    expect(refused.getAttribute('aria-disabled')).toBe('true');
    expect(refused.querySelector('.ui-menu-reason')?.textContent).toBe('Privacy Mode only permits LM Studio on a local loopback endpoint.');
    await act(async () => refused.click());
    await settle();
    // The arrows pass over the refused entries.
    for (let count = 0; count < 3; count += 1) {
      await pressKey(document.activeElement!, { key: 'ArrowDown' });
      expect(focusedName()).not.toBe('Anthropic');
    }
    expect(s.switchThreadProvider).not.toHaveBeenCalled();
    expect(s.showText).not.toHaveBeenCalled();
    await view.unmount();
  });

  it('moves by the arrows, chooses on Enter, and closes on Escape with the focus back on its button', async () => {
    const s = setup(false);
    const { view, button, focusedName } = await open(s.deps);
    const first = focusedName();
    await pressKey(document.activeElement!, { key: 'ArrowDown' });
    expect(focusedName()).not.toBe(first);
    await pressKey(document.activeElement!, { key: 'Escape' });
    expect(view.container.querySelector('.provider-switcher-list')).toBeNull();
    expect(document.activeElement).toBe(button);
    await pressKey(button, { key: 'Enter' });
    await pressKey(document.activeElement!, { key: 'End' });
    expect(focusedName()).toBe('OpenAI');
    await pressKey(document.activeElement!, { key: 'ArrowUp' });
    expect(focusedName()).toBe('Anthropic');
    await pressKey(document.activeElement!, { key: 'Enter' });
    await settle();
    expect(s.switchThreadProvider).toHaveBeenCalledWith(expect.objectContaining({ targetProvider: 'anthropic' }));
    await view.unmount();
  });

  it('has the runtime list its agents when opened, and shows them under "External agents" once listed', async () => {
    const s = setup(false);
    let listed: string[] = [];
    let finish = () => {};
    const loadAgents = vi.fn(() => new Promise<void>((resolve) => (finish = () => ((listed = ['lmstudio']), resolve()))));
    const { view, item } = await open({ ...s.deps, availableAgents: () => listed, loadAgents });
    expect(loadAgents).toHaveBeenCalledTimes(1);
    expect(view.container.textContent).not.toContain('External agents');
    await act(async () => finish());
    await settle();
    const labels = [...view.container.querySelectorAll('.ui-menu-label')].map((label) => label.textContent);
    expect(labels).toEqual(['Chat', 'External agents']);
    expect(item('LM Studio')).toBeDefined();
    await view.unmount();
  });
});
