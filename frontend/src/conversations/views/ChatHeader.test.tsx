// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { render } from '../../test/render';
import type { ChatMessage } from '../messages';
import { createChatCommands } from '../commands';
import { createPrivacyStore, type PrivacyRecord } from '../privacyStore';
import { memoryArea } from '../../test/memoryArea';
import { createTestBridge } from '../../test/testBridge';
import { ChatHeader, ConversationControls, type ChatHeaderDeps } from './ChatHeader';

const say = (id: string, type: 'user' | 'assistant', content: string): ChatMessage => ({
  id, type, role: type, content, timestamp: 1, status: 'complete',
});

function setup(record: Partial<PrivacyRecord> = {}, confirmed = true) {
  const full: PrivacyRecord = { privileged: false, excludeMemory: false, excludeHistorySync: false, ...record };
  const deps: ChatHeaderDeps = {
    copyText: vi.fn(async () => undefined),
    alert: vi.fn(),
    confirm: vi.fn(async () => confirmed),
    saveToNotes: vi.fn(async () => undefined),
    clearHistory: vi.fn(async () => undefined),
    privacy: {
      store: createStore(() => ({ records: {}, loading: false, error: null })),
      getConversationPrivacy: () => full,
      setConversationPrivacy: vi.fn(async () => undefined),
    },
    now: () => new Date(2026, 0, 2, 3, 4, 5),
  };
  return deps;
}

const messages = [
  say('1', 'user', 'hello'),
  say('2', 'user', '  # Tavro connected-account confirmation\nuse the work account'),
  say('3', 'assistant', 'hi there'),
];

async function click(container: HTMLElement, label: string) {
  const button = [...container.querySelectorAll('button')].find((b) => b.textContent === label)!;
  await act(async () => button.click());
}

describe('ChatHeader', () => {
  it('copies the transcript without the injected block', async () => {
    const deps = setup();
    const view = await render(<ChatHeader deps={deps} conversationId="c1" messages={messages} />);
    await click(view.container, 'Copy');
    expect(deps.copyText).toHaveBeenCalledWith('# Chat History\n\n**You:** hello\n\n**Assistant:** hi there');
    expect(deps.alert).toHaveBeenCalledWith('Chat history copied to clipboard!');
  });

  it('saves the transcript with its export line, and refuses in Privacy Mode', async () => {
    const deps = setup();
    const view = await render(<ChatHeader deps={deps} conversationId="c1" messages={messages} />);
    await click(view.container, 'Save to Notes');
    expect(deps.saveToNotes).toHaveBeenCalledWith(expect.stringMatching(/^# Chat History\n\n\*Exported .+\*\n\n---\n\n\*\*You:\*\* hello/));

    const privateDeps = setup({ privileged: true });
    const privateView = await render(<ChatHeader deps={privateDeps} conversationId="c1" messages={messages} />);
    await click(privateView.container, 'Save to Notes');
    expect(privateDeps.saveToNotes).not.toHaveBeenCalled();
    expect(privateDeps.alert).toHaveBeenCalledWith('Cloud Notes export is disabled for Privacy Mode.');
  });

  it('clears only after the confirmation', async () => {
    for (const confirmed of [false, true]) {
      const deps = setup({}, confirmed);
      const view = await render(<ChatHeader deps={deps} conversationId="c1" messages={messages} />);
      await click(view.container, 'Clear');
      expect(deps.confirm).toHaveBeenCalledWith('Clear all chat history?', { title: 'Clear Chat', kind: 'warning' });
      expect(deps.clearHistory).toHaveBeenCalledTimes(confirmed ? 1 : 0);
    }
  });

  it('shows why the history could not be cleared', async () => {
    const deps = { ...setup(), clearHistory: vi.fn(async () => Promise.reject(new Error('the history is locked'))) };
    const view = await render(<ChatHeader deps={deps} conversationId="c1" messages={messages} />);
    await click(view.container, 'Clear');
    expect(deps.alert).toHaveBeenCalledWith('Failed to clear chat history: the history is locked');
  });

  it('disables Clear with its reason while the backend answers its placeholder', async () => {
    const deps = { ...setup(), historyClearBuilt: createChatCommands(createTestBridge().bridge).historyClearBuilt };
    const view = await render(<ChatHeader deps={deps} conversationId="c1" messages={messages} />);
    const clear = [...view.container.querySelectorAll('button')].find((b) => b.textContent === 'Clear')!;
    await vi.waitFor(() => expect(clear.disabled).toBe(true));
    expect(clear.title).toBe('Clearing the history is not available yet');
    expect(view.container.querySelector('.chat-header .control-reason')?.textContent).toBe('Clearing the history is not available yet');
    await click(view.container, 'Clear');
    expect(deps.confirm).not.toHaveBeenCalled();
  });

  it('shows a refused Privacy Mode change beside the switch of that conversation, and clears it on the next change', async () => {
    const fake = createTestBridge();
    let refuse = true;
    fake.handlers.set('set_conversation_privileged', () => {
      if (refuse) throw 'database is locked';
      return null;
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const privacy = createPrivacyStore({ area: memoryArea(null), commands: createChatCommands(fake.bridge) });
    const deps = { ...setup(), privacy };
    const view = await render(
      <>
        <ChatHeader deps={deps} conversationId="c1" messages={messages} />
        <div className="other">
          <ConversationControls privacy={privacy} conversationId="c2" />
        </div>
      </>,
    );
    await click(view.container, 'Privacy');
    const panel = () => view.container.querySelector('.privacy-panel')!;
    const privacySwitch = panel().querySelector('input[type="checkbox"]') as HTMLInputElement;
    await act(async () => privacySwitch.click());
    expect(privacySwitch.checked).toBe(false);
    expect(panel().querySelector('[role="alert"]')?.textContent).toBe('Privacy Mode could not be changed: database is locked');
    expect(view.container.querySelector('.other [role="alert"]')).toBeNull();

    refuse = false;
    await act(async () => privacySwitch.click());
    expect(privacySwitch.checked).toBe(true);
    expect(panel().querySelector('[role="alert"]')).toBeNull();
    vi.restoreAllMocks();
  });
});
