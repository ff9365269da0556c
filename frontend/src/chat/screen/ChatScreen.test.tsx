// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createChatSelectionStore } from '../../editor/chatSelection';
import { render, settle } from '../../test/render';
import { unregisterProfileScopedStore } from '../../core/profileScopedStore';
import { createChatStore } from '../../conversations/chatStore';
import { commandBuilt } from '../../bridge/availability';
import { createChatCommands } from '../../conversations/commands';
import { createConversationStore } from '../../conversations/conversationStore';
import { createTestBridge, deferred, type Deferred } from '../../test/testBridge';
import { forgetAllUnsent, kSetChatInputEvent } from './chatScreen';
import { PickRefused } from './attachments';
import { ChatScreen, type ChatScreenDeps } from './ChatScreen';
import type { WorkerLike } from '../../conversations/views/useMarkdownWorker';
import { answerRender, type RenderAsk } from '../../conversations/views/markdownWorkerProtocol';
import { renderMarkdown } from '../../conversations/views/markdown';
import { createStore } from 'zustand/vanilla';
import type { ChatSkill } from '../skills';
import { turnRefusal } from '../../providers/policy';

const cleanups: Array<() => void | Promise<void>> = [];
afterEach(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
  forgetAllUnsent();
  vi.restoreAllMocks();
});

// A ResizeObserver stand-in: `resized` runs the observers that watch a target, `resizedAll` every one.
function stubResizeObservers() {
  const watchers: Array<{ callback: () => void; targets: Element[] }> = [];
  vi.stubGlobal(
    'ResizeObserver',
    class {
      private readonly entry: { callback: () => void; targets: Element[] };
      constructor(callback: () => void) {
        this.entry = { callback, targets: [] };
        watchers.push(this.entry);
      }
      observe(target: Element) {
        this.entry.targets.push(target);
      }
      disconnect() {
        this.entry.targets = [];
      }
    },
  );
  cleanups.push(() => {
    vi.unstubAllGlobals();
  });
  return {
    resized: (target: Element) =>
      act(async () => {
        for (const watcher of watchers) if (watcher.targets.includes(target)) watcher.callback();
      }),
    resizedAll: () => act(async () => watchers.forEach((watcher) => watcher.callback())),
  };
}

const idleWorker = (): WorkerLike => ({ postMessage: () => undefined, terminate: () => undefined, onmessage: null, onerror: null });

function setup(options: { signedIn?: boolean } = {}) {
  const fake = createTestBridge();
  fake.handlers.set('save_message', () => null);
  fake.handlers.set('get_messages', () => []);
  fake.handlers.set('append_input_history', () => null);
  fake.handlers.set('get_input_history', (args) => (args.conversationId === 'c1' ? ['older input'] : []));
  fake.handlers.set('update_conversation', () => null);
  const commands = createChatCommands(fake.bridge);
  const conversations = createConversationStore({
    commands,
    activeProfileId: () => fake.profile.activeProfileId,
    profileInitialized: () => true,
    onActiveProfileChange: fake.onProfileChange,
    routingPreference: () => 'fastest',
    hydratePrivilege: () => undefined,
  });
  const chat = createChatStore({ commands, activeProfileId: () => fake.profile.activeProfileId, routingPreference: () => 'fastest' });
  cleanups.push(() => {
    unregisterProfileScopedStore(conversations.scoped);
    unregisterProfileScopedStore(chat.scoped);
  });
  for (const id of ['c1', 'c2', 'c3']) conversations.upsertFromDb({ id, title: id, created_at: 1, selected_model: 'auto' });
  const turns: Array<{ conversationId: string; prompt: string; answer: Deferred<void> }> = [];
  const send = vi.fn((conversationId: string, prompt: string) => {
    const answer = deferred<void>();
    turns.push({ conversationId, prompt, answer });
    conversations.setLoading(true, conversationId);
    return answer.promise.finally(() => conversations.setLoading(false, conversationId));
  });
  const stop = vi.fn(async () => undefined);
  const requestSignIn = vi.fn();
  const emit = vi.fn();
  let counter = 0;
  const deps: ChatScreenDeps = {
    conversations,
    chat,
    commands,
    turns: { send, stop },
    enterToSend: () => true,
    attachments: {
      pick: vi.fn(async () => [{ name: 'shot.png', mimeType: 'image/png', base64: 'iVBO' }]),
      readDropped: vi.fn(async (file: File) => ({ name: file.name, mimeType: 'text/plain', base64: 'eA==' })),
      detect: vi.fn(async () => []),
    },
    signedIn: () => options.signedIn ?? true,
    requestSignIn,
    newConversation: async () => undefined,
    openLink: () => undefined,
    projectRoot: () => null,
    slash: {
      models: () => [
        { id: 'gpt-x', name: 'GPT X' },
        { id: 'claude-y', name: 'Claude Y' },
      ],
      selectModel: vi.fn(),
      copyText: async () => undefined,
      emit,
      emitBackend: vi.fn(),
      openPanel: vi.fn(),
      balance: () => null,
    },
    startWorker: idleWorker,
    newId: () => `m${++counter}`,
    now: () => 5,
  };
  return { fake, conversations, chat, deps, turns, send, stop, requestSignIn, emit };
}

type Setup = ReturnType<typeof setup>;

async function mount(s: Setup, threadId: string, active = true) {
  const view = await render(<ChatScreen deps={s.deps} threadId={threadId} active={active} />);
  cleanups.push(view.unmount);
  await settle();
  const area = () => view.container.querySelector('textarea')!;
  const type = async (value: string) => {
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area(), value);
      area().dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const enter = async () => {
    await act(async () => area().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })));
    await settle();
  };
  const show = async (id: string, isActive = active) => {
    await act(async () => view.root.render(<ChatScreen deps={s.deps} threadId={id} active={isActive} />));
    await settle();
  };
  return { view, area, type, enter, show };
}

describe('ChatScreen', () => {
  it('follows the waiting tasks of an employee conversation when it is shown, and of no other', async () => {
    const s = setup();
    s.conversations.upsertFromDb({ id: 'e1', title: 'Ada', created_at: 1, selected_model: 'auto', employee_id: 'dep-1' });
    const followWaitingTasks = vi.fn(async () => undefined);
    s.deps.turns = { ...s.deps.turns, followWaitingTasks };
    const { show } = await mount(s, 'c1');
    expect(followWaitingTasks).not.toHaveBeenCalled();
    await show('e1');
    expect(followWaitingTasks.mock.calls).toEqual([['e1']]);
  });

  it('stores the typed message and its input, then sends the turn with the message id', async () => {
    const s = setup();
    const screen = await mount(s, 'c1');
    await screen.type('  hello there ');
    await screen.enter();
    expect(s.send).toHaveBeenCalledWith('c1', 'hello there', [], 'm1');
    expect(s.conversations.getMessagesFor('c1')).toMatchObject([{ id: 'm1', role: 'user', content: 'hello there', status: 'complete' }]);
    expect(s.fake.callsOf('save_message')).toMatchObject([{ id: 'm1', conversationId: 'c1', content: 'hello there' }]);
    expect(s.fake.callsOf('append_input_history')).toEqual([{ conversationId: 'c1', content: 'hello there' }]);
    expect(screen.area().value).toBe('');
    expect(screen.area().placeholder).toBe('Type to queue message...');
  });

  it("shows the editor's selection with its lines, sends it ahead of the next message only, and clears it with its remove button", async () => {
    const s = setup();
    const selection = createChatSelectionStore();
    s.deps.editorSelection = selection;
    const screen = await mount(s, 'c1');
    const card = () => screen.view.container.querySelector('[data-testid="editor-selection-card"]');
    expect(card()).toBeNull();
    await act(async () =>
      selection.getState().setSelection({ text: 'a();\nb();', filePath: '/p/a.ts', startLine: 40, endLine: 42, language: 'typescript', action: 'explain' }),
    );
    expect(card()?.textContent).toBe('Context from /p/a.ts (lines 40-42)');
    expect(card()?.querySelector('button')?.getAttribute('aria-label')).toBe('Remove the editor selection');
    await screen.type('what does it do?');
    await screen.enter();
    expect(s.send).toHaveBeenCalledWith('c1', 'Context from /p/a.ts (lines 40-42):\n```\na();\nb();\n```\n\nwhat does it do?', [], 'm1');
    expect(s.conversations.getMessagesFor('c1')).toMatchObject([{ content: 'what does it do?' }]);
    expect(card()).toBeNull();
    await act(async () =>
      selection.getState().setSelection({ text: 'c();', filePath: '/p/a.ts', startLine: 1, endLine: 1, language: 'typescript', action: 'add-to-chat' }),
    );
    await act(async () => (card()?.querySelector('button') as HTMLButtonElement).click());
    expect(card()).toBeNull();
    expect(selection.getState().selection).toBeNull();
  });

  it('opens sign-in instead of sending when signed out, and stores nothing', async () => {
    const s = setup({ signedIn: false });
    const screen = await mount(s, 'c1');
    await screen.type('hello');
    await screen.enter();
    expect(s.requestSignIn).toHaveBeenCalledTimes(1);
    expect(s.send).not.toHaveBeenCalled();
    expect(s.fake.callsOf('save_message')).toEqual([]);
  });

  it('queues a prompt typed during a turn and sends it after, or drops it when the conversation changed', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const s = setup();
    const screen = await mount(s, 'c1');
    await screen.type('first');
    await screen.enter();
    await screen.type('second');
    await screen.enter();
    expect(s.send).toHaveBeenCalledTimes(1);
    expect(screen.view.container.textContent).toContain('1 message queued');
    await act(async () => s.turns[0]!.answer.resolve());
    await settle();
    expect(s.send).toHaveBeenLastCalledWith('c1', 'second', [], 'm2');

    await act(async () => s.turns[1]!.answer.resolve());
    await settle();
    await screen.type('third');
    await screen.enter();
    await screen.type('fourth');
    await screen.enter();
    await screen.type('half typed');
    await screen.show('c2');
    await act(async () => s.turns[2]!.answer.resolve());
    await settle();
    expect(s.send.mock.calls.map((call) => call[1])).toEqual(['first', 'second', 'third']);
    expect(info).toHaveBeenCalledWith('[ChatContent] Skipping queued message — conversation changed');
    // The dropped prompt waits in its own conversation's composer, after what was typed there.
    expect(screen.area().value).toBe('');
    await screen.show('c1');
    expect(screen.area().value).toBe('half typed\n\nfourth');
    expect(s.send).toHaveBeenCalledTimes(3);
  });

  it('sends nothing queued once its screen has closed, and the text waits in the conversation for the next screen', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const s = setup();
    const screen = await mount(s, 'c1');
    await screen.type('first');
    await screen.enter();
    await screen.type('queued');
    await screen.enter();
    // The pane shows another thread: this screen goes.
    await screen.view.unmount();
    await act(async () => s.turns[0]!.answer.resolve());
    await settle();
    expect(s.send.mock.calls.map((call) => call[1])).toEqual(['first']);
    const again = await mount(s, 'c1');
    expect(again.area().value).toBe('queued');
  });

  it('runs the turn from the moment its message is stored: a second Enter while images are looked for queues', async () => {
    const s = setup();
    const looking = deferred<[]>();
    s.deps.attachments.detect = vi.fn(() => looking.promise);
    const screen = await mount(s, 'c1');
    await screen.type('first');
    await screen.enter();
    expect(s.send).not.toHaveBeenCalled();
    await screen.type('second');
    await screen.enter();
    expect(screen.view.container.textContent).toContain('1 message queued');
    expect(s.conversations.getMessagesFor('c1').map((m) => m.content)).toEqual(['first']);
    await act(async () => looking.resolve([]));
    await settle();
    expect(s.send).toHaveBeenCalledTimes(1);
    await act(async () => s.turns[0]!.answer.resolve());
    await settle();
    expect(s.send.mock.calls.map((call) => call[1])).toEqual(['first', 'second']);
  });

  it.each([
    ['tavro-private', { allow_tavro_private_agent: false }, false, 'Your organization has disabled Tavro Agent (Private).'],
    ['tavro', { mode: 'private_org_agent' }, false, 'Your organization requires private model routing for Tavro chat.'],
    ['openai', null, true, 'Privacy Mode blocks openai for conversation c1. Choose a local LM Studio endpoint instead.'],
  ] as const)('refuses a turn on %s by the policy, showing its text and storing nothing', async (provider, policy, privileged, text) => {
    const s = setup();
    s.deps.turnRefusal = (id) => turnRefusal(id, { provider, privileged, policy });
    const screen = await mount(s, 'c1');
    await screen.type('hello');
    await screen.enter();
    expect(s.send).not.toHaveBeenCalled();
    expect(s.fake.callsOf('save_message')).toEqual([]);
    expect(s.conversations.getMessagesFor('c1')).toEqual([]);
    expect(screen.view.container.querySelector('.chat-error')?.textContent).toContain(text);
    expect(s.conversations.getLoadingFor('c1')).toBe(false);
  });

  it('keeps the unsent text of each conversation while another one is shown', async () => {
    const s = setup();
    const screen = await mount(s, 'c1');
    await screen.type('draft for one');
    await screen.show('c2');
    expect(screen.area().value).toBe('');
    await screen.type('draft for two');
    await screen.show('c1');
    expect(screen.area().value).toBe('draft for one');
    await screen.show('c2');
    expect(screen.area().value).toBe('draft for two');
  });

  it('lets one active screen take an auto-send, and an inactive screen ignore the event', async () => {
    const s = setup();
    // Mounted first, so its listener would hear the event first.
    const inactive = await mount(s, 'c3', false);
    await mount(s, 'c1', true);
    await mount(s, 'c2', true);
    vi.useFakeTimers();
    try {
      await act(async () => {
        window.dispatchEvent(new CustomEvent(kSetChatInputEvent, { detail: { text: 'run this', autoSend: true } }));
        vi.runAllTimers();
      });
    } finally {
      vi.useRealTimers();
    }
    await settle();
    expect(s.send).toHaveBeenCalledTimes(1);
    expect(s.send.mock.calls[0]!.slice(0, 2)).toEqual(['c1', 'run this']);
    expect(s.conversations.getMessagesFor('c2')).toEqual([]);
    expect(inactive.area().value).toBe('');
  });

  it('takes text handed over through pendingInput when active', async () => {
    const s = setup();
    const inactive = await mount(s, 'c2', false);
    const screen = await mount(s, 'c1');
    await act(async () => s.chat.setPendingInput('about this file'));
    await settle();
    expect(screen.area().value).toBe('about this file');
    expect(inactive.area().value).toBe('');
    expect(s.chat.pendingInput()).toBeNull();
  });

  it('runs slash commands without a turn: their status line, and the model list or choice', async () => {
    const s = setup();
    const screen = await mount(s, 'c1');
    const cases: Array<[string, string]> = [
      ['/model', 'Usage: /model <name>. Available: GPT X, Claude Y'],
      ['/model claude', 'Switched to Claude Y'],
      ['/model nothing', 'Model "nothing" not found.'],
      ['/balance', 'Balance: --'],
      ['/topup', 'Opening deposit...'],
    ];
    for (const [typed, status] of cases) {
      await screen.type(`${typed} `);
      await screen.enter();
      expect(screen.view.container.querySelector('.composer-status')?.textContent).toBe(status);
      expect(screen.area().value).toBe('');
    }
    expect(s.deps.slash.selectModel).toHaveBeenCalledWith('claude-y');
    expect(s.emit).toHaveBeenCalledWith('tavro:open-deposit');
    expect(s.send).not.toHaveBeenCalled();
  });

  it('answers the reason of a control over an area the page lacks, and opens or emits nothing for it', async () => {
    const s = setup();
    s.deps.slash.panelUnavailable = (panel) => (panel === 'meetings' ? 'Meetings is not available yet in this build.' : panel === 'database' ? 'Database is not available yet in this build.' : null);
    s.deps.slash.wallet = () => null;
    s.deps.slash.toolsLine = () => 'Next turn: 12 tools; MCP servers: stand-in.';
    s.conversations.setMessages('c1', [
      { id: 'f1', type: 'assistant', role: 'assistant', content: '', error: 'HTTP 402 Payment Required: insufficient balance', timestamp: 1, status: 'error' },
    ] as never);
    const screen = await mount(s, 'c1');
    const failed = screen.view.container.querySelector('.message-failed[data-failure="balance"]')!;
    expect(failed.querySelector('.control-reason')?.textContent).toBe('Top-ups are not available yet: this build has no wallet.');
    expect([...failed.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Retry']);
    const cases: Array<[string, string]> = [
      ['/database', 'Database is not available yet in this build.'],
      ['/transcripts', 'Meetings is not available yet in this build.'],
      ['/transcripts launch plan', 'Meetings is not available yet in this build.'],
      ['/topup', 'Top-ups are not available yet: this build has no wallet.'],
      ['/balance', 'The balance is not available yet: this build has no wallet.'],
      ['/tools', 'Next turn: 12 tools; MCP servers: stand-in.'],
    ];
    for (const [typed, status] of cases) {
      await screen.type(`${typed} `);
      await screen.enter();
      expect(screen.view.container.querySelector('.composer-status')?.textContent).toBe(status);
    }
    expect(s.deps.slash.openPanel).not.toHaveBeenCalled();
    // /tools still tells its listeners; nothing else is sent.
    expect(s.emit.mock.calls).toEqual([['tavro:list-tools']]);
  });

  it('Stop cancels the turn and empties the queue', async () => {
    const s = setup();
    const screen = await mount(s, 'c1');
    await screen.type('first');
    await screen.enter();
    await screen.type('second');
    await screen.enter();
    const stopButton = [...screen.view.container.querySelectorAll('button')].find((b) => b.textContent === 'Stop')!;
    await act(async () => stopButton.click());
    expect(s.stop).toHaveBeenCalledWith('c1');
    await act(async () => s.turns[0]!.answer.resolve());
    await settle();
    expect(s.send).toHaveBeenCalledTimes(1);
  });

  it('takes a drop only in the active screen and sends the files with the next message', async () => {
    const s = setup();
    const inactive = await mount(s, 'c2', false);
    const screen = await mount(s, 'c1');
    const drop = (name: string) => {
      const event = new Event('drop', { bubbles: true, cancelable: true });
      Object.defineProperty(event, 'dataTransfer', { value: { types: ['Files'], files: [new File(['x'], name)] } });
      return event;
    };
    await act(async () => {
      document.dispatchEvent(drop('notes.txt'));
      document.dispatchEvent(drop('archive.zip'));
    });
    await settle();
    expect(s.deps.attachments.readDropped).toHaveBeenCalledTimes(1);
    expect(screen.view.container.querySelector('.attachment-bar')?.textContent).toContain('notes.txt');
    expect(inactive.view.container.querySelector('.attachment-bar')).toBeNull();

    await screen.type('read this');
    await screen.enter();
    const sent = [{ name: 'notes.txt', mimeType: 'text/plain', base64: 'eA==' }];
    expect(s.send).toHaveBeenCalledWith('c1', 'read this', sent, 'm1');
    expect(s.conversations.getMessagesFor('c1')[0]!.images).toEqual(sent);
    expect(screen.view.container.querySelector('.attachment-bar')).toBeNull();
  });

  it('disables Attach with its reason while the backend cannot read a picked file, and /attach and the pick event say so', async () => {
    const s = setup();
    s.deps.attachments.pickBuilt = () => commandBuilt(s.fake.bridge.invoke, 'read_file_base64');
    const screen = await mount(s, 'c1');
    const attach = screen.view.container.querySelector<HTMLButtonElement>('.attach-button')!;
    await vi.waitFor(() => expect(attach.disabled).toBe(true));
    const reason = 'Attaching from the file picker is not available yet: drop the file on the chat instead';
    expect(attach.title).toBe(reason);
    expect(screen.view.container.querySelector('.attach-reason')?.textContent).toBe(reason);
    await act(async () => window.dispatchEvent(new CustomEvent('tavro:pick-images')));
    await screen.type('/attach');
    await screen.enter();
    expect(s.deps.attachments.pick).not.toHaveBeenCalled();
    expect(s.conversations.error()).toBe(`${reason}.`);
  });

  it('brings a requested message into view once its row is loaded, then drops the request; one for another chat waits', async () => {
    const s = setup();
    const requests = createStore<{ pending: { conversationId: string; messageId: string } | null }>(() => ({ pending: null }));
    s.deps.messageScroll = {
      subscribe: (listener) => requests.subscribe(listener),
      pending: () => requests.getState().pending,
      clear: () => requests.setState({ pending: null }),
    };
    const scrolled: string[] = [];
    const scrollIntoView = vi.fn(function (this: HTMLElement) {
      scrolled.push(this.closest('[data-message-id]')?.getAttribute('data-message-id') ?? '');
    });
    Object.defineProperty(HTMLElement.prototype, 'scrollIntoView', { configurable: true, writable: true, value: scrollIntoView });
    // The stored history is still loading, so the request waits for it.
    const stored = deferred<unknown[]>();
    s.fake.handlers.set('get_messages', () => stored.promise);
    await mount(s, 'c1');
    await act(async () => requests.setState({ pending: { conversationId: 'c2', messageId: 'old-3' } }));
    await act(async () => requests.setState({ pending: { conversationId: 'c1', messageId: 'old-3' } }));
    expect(scrolled).toEqual([]);
    expect(requests.getState().pending).not.toBeNull();
    const long = Array.from({ length: 60 }, (_, i) => ({ id: `old-${i}`, type: 'user' as const, role: 'user' as const, content: `line ${i}`, timestamp: i, status: 'complete' as const }));
    await act(async () => s.conversations.setMessages('c1', long));
    await settle();
    expect(scrolled).toEqual(['old-3']);
    expect(requests.getState().pending).toBeNull();
    await act(async () => stored.resolve([]));
  });

  it('clears a request the loaded history lacks with its reason and follows replies again; a grouped call opens its group', async () => {
    const s = setup();
    const requests = createStore<{ pending: { conversationId: string; messageId: string } | null }>(() => ({ pending: null }));
    s.deps.messageScroll = {
      subscribe: (listener) => requests.subscribe(listener),
      pending: () => requests.getState().pending,
      clear: () => requests.setState({ pending: null }),
    };
    const scrolled: string[] = [];
    Object.defineProperty(HTMLElement.prototype, 'scrollIntoView', {
      configurable: true,
      writable: true,
      value: function (this: HTMLElement) {
        scrolled.push(this.closest('[data-message-id]')?.getAttribute('data-message-id') ?? '');
      },
    });
    const row = (id: string, type: 'user' | 'tool_call') => ({ id, type, role: type === 'user' ? ('user' as const) : ('assistant' as const), content: id, timestamp: 0, status: 'complete' as const, ...(type === 'tool_call' ? { toolCall: { toolCallId: id, name: 'read', title: 'Read', status: 'completed', kind: 'read' } } : {}) });
    const screen = await mount(s, 'c1');
    await act(async () => s.conversations.setMessages('c1', [row('u1', 'user'), row('t1', 'tool_call'), row('t2', 'tool_call'), row('t3', 'tool_call'), row('u2', 'user')] as never));
    await settle();
    await act(async () => requests.setState({ pending: { conversationId: 'c1', messageId: 'gone' } }));
    await settle();
    expect(requests.getState().pending).toBeNull();
    expect(screen.view.container.querySelector('.composer-status')?.textContent).toBe('That message is not in the loaded history.');
    expect(scrolled).toEqual([]);

    await act(async () => requests.setState({ pending: { conversationId: 'c1', messageId: 't2' } }));
    await settle();
    expect(requests.getState().pending).toBeNull();
    expect(scrolled).toEqual(['t1']);
    expect(screen.view.container.querySelector('.tool-group-head')?.getAttribute('aria-expanded')).toBe('true');
  });

  it('marks the row a search hit opened for 1.6 s', async () => {
    const s = setup();
    const requests = createStore<{ pending: { conversationId: string; messageId: string } | null }>(() => ({ pending: null }));
    s.deps.messageScroll = {
      subscribe: (listener) => requests.subscribe(listener),
      pending: () => requests.getState().pending,
      clear: () => requests.setState({ pending: null }),
    };
    Object.defineProperty(HTMLElement.prototype, 'scrollIntoView', { configurable: true, writable: true, value: () => undefined });
    const list = Array.from({ length: 5 }, (_, i) => ({ id: `m-${i}`, type: 'user' as const, role: 'user' as const, content: `line ${i}`, timestamp: i, status: 'complete' as const }));
    s.conversations.setMessages('c1', list);
    const { container } = (await mount(s, 'c1')).view;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      await act(async () => requests.setState({ pending: { conversationId: 'c1', messageId: 'm-2' } }));
      for (let i = 0; i < 5; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
      const marked = () => [...container.querySelectorAll('[data-highlighted="true"]')].map((row) => row.getAttribute('data-message-id'));
      expect(marked()).toEqual(['m-2']);
      await act(async () => void (await vi.advanceTimersByTimeAsync(1_580)));
      expect(marked()).toEqual(['m-2']);
      await act(async () => void (await vi.advanceTimersByTimeAsync(20)));
      expect(marked()).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('attaches the readable picks and names each refused one with its reason in the error line', async () => {
    const s = setup();
    (s.deps.attachments.pick as ReturnType<typeof vi.fn>).mockRejectedValueOnce(
      new PickRefused([{ name: 'shot.png', mimeType: 'image/png', base64: 'iVBO' }], [{ name: 'big.pdf', reason: 'Failed to read file: larger than 16 MiB' }]),
    );
    const screen = await mount(s, 'c1');
    await act(async () => window.dispatchEvent(new CustomEvent('tavro:pick-images')));
    await settle();
    expect(screen.view.container.querySelector('.attachment-bar')?.textContent).toContain('shot.png');
    expect(s.conversations.error()).toBe('Could not attach big.pdf: Failed to read file: larger than 16 MiB');
  });

  it('refuses an employee message whose files the employee cannot take', async () => {
    const s = setup();
    s.conversations.upsertFromDb({ id: 'e1', title: 'e1', created_at: 1, selected_model: 'auto', employee_id: 'emp' });
    (s.deps.attachments.pick as ReturnType<typeof vi.fn>).mockResolvedValueOnce([
      { name: 'a.zip', mimeType: 'application/zip', base64: 'eA==' },
    ]);
    const screen = await mount(s, 'e1');
    await act(async () => window.dispatchEvent(new CustomEvent('tavro:pick-images')));
    await settle();
    await screen.type('for you');
    await screen.enter();
    expect(s.send).not.toHaveBeenCalled();
    expect(s.conversations.error()).toBe(
      'Your message was not sent. “a.zip” can’t be sent to an Employee. Attach a PDF, Word, Excel, PowerPoint, image, text, CSV, Markdown, or JSON file.',
    );
  });

  it('opens the link menu on a right click: a file path resolved against the project, a web address as it is', async () => {
    const s = setup();
    const copied: string[] = [];
    s.deps.slash.copyText = async (text) => {
      copied.push(text);
    };
    s.deps.projectRoot = () => '/work/app';
    s.conversations.addMessage(
      { id: 'r1', type: 'assistant', role: 'assistant', content: 'See [the notes](./docs/notes.md) and [far](//cdn.test/x).', timestamp: 1, status: 'complete' },
      'c1',
    );
    const screen = await mount(s, 'c1');
    const menuFor = async (text: string) => {
      const link = [...screen.view.container.querySelectorAll('a')].find((a) => a.textContent === text)!;
      await act(async () => link.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
      // The closed menu gives the focus back a tick later; the new one must stay open past that.
      await settle();
      return [...screen.view.container.querySelectorAll('.link-menu [role="menuitem"]')];
    };
    const fileItems = await menuFor('the notes');
    expect(fileItems.map((item) => item.textContent)).toEqual(['Open file', 'Copy path']);
    await act(async () => (fileItems[1] as HTMLElement).click());
    const webItems = await menuFor('far');
    expect(webItems.map((item) => item.textContent)).toEqual(['Open link', 'Copy link address']);
    await act(async () => (webItems[1] as HTMLElement).click());
    expect(copied).toEqual(['/work/app/docs/notes.md', '//cdn.test/x']);
    expect(screen.view.container.querySelector('.link-menu')).toBeNull();
  });

  it('opens a link of a reply still streaming on a press, as its stored row will', async () => {
    const s = setup();
    const opened: unknown[] = [];
    s.deps.openLink = (target) => opened.push(target);
    s.deps.projectRoot = () => '/work/app';
    const screen = await mount(s, 'c1');
    await act(async () => s.conversations.appendStreamingContent('It is in [a.ts](./src/a.ts#L1) and [far](https://far.test/x).\n\n', 'c1'));
    await settle();
    const link = (text: string) => [...screen.view.container.querySelectorAll('.message-row.streaming a')].find((a) => a.textContent === text)!;
    const pressed = new MouseEvent('click', { bubbles: true, cancelable: true });
    await act(async () => link('a.ts').dispatchEvent(pressed));
    expect(pressed.defaultPrevented).toBe(true);
    await act(async () => link('far').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true })));
    expect(opened).toEqual([
      { kind: 'file', path: '/work/app/src/a.ts#L1' },
      { kind: 'external', url: 'https://far.test/x' },
    ]);
  });

  it('renders a streamed reply at most once per animation frame, keeping the blocks already settled', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    cleanups.push(() => {
      vi.unstubAllGlobals();
    });
    const s = setup();
    const screen = await mount(s, 'c1');
    const row = () => screen.view.container.querySelector('.message-row.streaming');
    const runFrames = async () => {
      await act(async () => frames.splice(0).forEach((callback) => callback(0)));
    };
    await act(async () => s.conversations.appendStreamingContent('First paragraph.\n\n', 'c1'));
    await runFrames();
    for (const piece of ['Second ', 'paragraph', '\n']) await act(async () => s.conversations.appendStreamingContent(piece, 'c1'));
    expect(frames).toHaveLength(1);
    expect(row()?.textContent).not.toContain('Second');
    await runFrames();
    const first = row()?.querySelector('.streaming-block');
    expect(first?.textContent?.trim()).toBe('First paragraph.');
    expect(row()?.textContent).toContain('Second paragraph');
    await act(async () => s.conversations.appendStreamingContent('\nThird paragraph.', 'c1'));
    await runFrames();
    expect(row()?.querySelector('.streaming-block')).toBe(first);
    expect(row()?.textContent).toContain('Third paragraph.');
  });

  it("shows a streamed reply's settled code escaped at once and puts the worker's highlighted render of it in its place", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    cleanups.push(() => {
      vi.unstubAllGlobals();
    });
    // The screen's own worker and the stream's, in the order they start.
    const workers: Array<WorkerLike & { asks: RenderAsk[] }> = [];
    const s = setup();
    s.deps.startWorker = () => {
      const worker = { asks: [] as RenderAsk[], postMessage: (ask: unknown) => void worker.asks.push(ask as RenderAsk), terminate: () => undefined, onmessage: null, onerror: null };
      workers.push(worker);
      return worker;
    };
    const screen = await mount(s, 'c1');
    const runFrames = async () => {
      await act(async () => frames.splice(0).forEach((callback) => callback(0)));
    };
    const code = 'Run it:\n\n```ts\nconst total = rows.length;\n```\n\n';
    await act(async () => s.conversations.appendStreamingContent(`First paragraph.\n\n${code}`, 'c1'));
    await runFrames();
    await act(async () => s.conversations.appendStreamingContent('Last words\n', 'c1'));
    await runFrames();
    const blocks = () => [...screen.view.container.querySelectorAll('.message-row.streaming .streaming-block')];
    const asDom = (html: string) => Object.assign(document.createElement('div'), { innerHTML: html }).innerHTML;
    const codeBlock = blocks().find((block) => block.querySelector('pre') !== null)!;
    expect(codeBlock.innerHTML).toBe(asDom(renderMarkdown('```ts\nconst total = rows.length;\n```\n\n', { highlight: false })));
    const stream = workers.at(-1)!;
    // Only the block with code is asked for, unfolded as the stream renders it.
    expect(stream.asks.map((ask) => [ask.markdown, ask.fold])).toEqual([['```ts\nconst total = rows.length;\n```\n\n', false]]);
    await act(async () => stream.onmessage?.({ data: answerRender(stream.asks[0]!) } as MessageEvent));
    // Drawn with the next frame.
    expect(codeBlock.innerHTML).not.toContain('hljs-keyword');
    await runFrames();
    expect(blocks().find((block) => block.querySelector('pre') !== null)).toBe(codeBlock);
    expect(codeBlock.innerHTML).toContain('hljs-keyword');
    expect(codeBlock.innerHTML).toBe(asDom(renderMarkdown('```ts\nconst total = rows.length;\n```\n\n')));
    expect(blocks()[0]!.innerHTML).toBe(asDom(renderMarkdown('First paragraph.\n\n')));
  });

  it("draws a stream event on the streaming row alone, and the screen again only when the stream starts or ends", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    cleanups.push(() => {
      vi.unstubAllGlobals();
    });
    const s = setup();
    // The screen asks whether the user is signed in on each of its renders.
    let screenRenders = 0;
    s.deps.signedIn = () => {
      screenRenders += 1;
      return true;
    };
    const screen = await mount(s, 'c1');
    const row = () => screen.view.container.querySelector('.message-row.streaming');
    const runFrames = async () => {
      await act(async () => frames.splice(0).forEach((callback) => callback(0)));
    };
    await act(async () => s.conversations.appendStreamingContent('One', 'c1'));
    expect(row()).not.toBeNull();
    const afterStart = screenRenders;
    for (const piece of [' two', ' three', '\n\nfour']) await act(async () => s.conversations.appendStreamingContent(piece, 'c1'));
    await runFrames();
    expect(screenRenders).toBe(afterStart);
    expect(row()?.textContent).toContain('One two three');
    expect(row()?.textContent).toContain('four');
    // Another change of the store still reaches the screen.
    await act(async () => s.conversations.setStreamingStalled(true, 'c1'));
    expect(screenRenders).toBeGreaterThan(afterStart);
    await act(async () => s.conversations.clearStreamingContent('c1'));
    expect(row()).toBeNull();
  });

  it('follows the growing list only while the user is at its bottom', async () => {
    const observers = stubResizeObservers();
    const s = setup();
    const screen = await mount(s, 'c1');
    const box = screen.view.container.querySelector<HTMLElement>('.chat-messages')!;
    let height = 1_000;
    Object.defineProperty(box, 'scrollHeight', { get: () => height });
    Object.defineProperty(box, 'clientHeight', { get: () => 200 });
    const grow = async () => {
      height += 500;
      await observers.resizedAll();
    };
    await grow();
    expect(box.scrollTop).toBe(1_500);
    box.scrollTop = 100;
    await act(async () => box.dispatchEvent(new Event('scroll')));
    await grow();
    expect(box.scrollTop).toBe(100);
    box.scrollTop = 2_000 - 200;
    await act(async () => box.dispatchEvent(new Event('scroll')));
    await grow();
    expect(box.scrollTop).toBe(2_500);
  });

  it('keeps following rows drawn before the scroll event of its last move is read, and stops once the user scrolls up', async () => {
    const observers = stubResizeObservers();
    const s = setup();
    const screen = await mount(s, 'c1');
    const box = screen.view.container.querySelector<HTMLElement>('.chat-messages')!;
    let height = 1_000;
    Object.defineProperty(box, 'scrollHeight', { get: () => height });
    Object.defineProperty(box, 'clientHeight', { get: () => 200 });
    await observers.resizedAll();
    expect(box.scrollTop).toBe(1_000);
    // A finished reply and the line under it, drawn before that move's scroll event comes.
    height += 300;
    await act(async () => box.dispatchEvent(new Event('scroll')));
    await observers.resizedAll();
    expect(box.scrollTop).toBe(1_300);
    // A row drawn shorter than its guess pulls the view up a little, and the next reply is drawn
    // before that scroll event comes.
    box.scrollTop = 1_290;
    height += 300;
    await act(async () => box.dispatchEvent(new Event('scroll')));
    await observers.resizedAll();
    expect(box.scrollTop).toBe(1_600);
    // Rows above come out shorter than guessed and the list moves the view up to keep them in
    // place, while the next row is drawn at the bottom.
    box.scrollTop = 1_600 - 214;
    height += 44 - 214;
    await act(async () => box.dispatchEvent(new Event('scroll')));
    await observers.resizedAll();
    expect(box.scrollTop).toBe(1_430);
    // The user scrolls up: the view stays where the user took it as more is drawn.
    box.scrollTop = 900;
    height += 100;
    await act(async () => box.dispatchEvent(new Event('scroll')));
    await observers.resizedAll();
    expect(box.scrollTop).toBe(900);
  });

  it('stays at the bottom when its box shrinks under a bar drawn beside it, and not once the user scrolled up', async () => {
    const observers = stubResizeObservers();
    const s = setup();
    const screen = await mount(s, 'c1');
    const box = screen.view.container.querySelector<HTMLElement>('.chat-messages')!;
    let clientHeight = 400;
    Object.defineProperty(box, 'scrollHeight', { get: () => 1_000 });
    Object.defineProperty(box, 'clientHeight', { get: () => clientHeight });
    box.scrollTop = 600;
    await act(async () => box.dispatchEvent(new Event('scroll')));
    clientHeight = 293;
    await observers.resized(box);
    expect(box.scrollTop).toBe(1_000);
    box.scrollTop = 100;
    await act(async () => box.dispatchEvent(new Event('scroll')));
    clientHeight = 200;
    await observers.resized(box);
    expect(box.scrollTop).toBe(100);
  });

  it('retries a failed reply the way its row asks, showing the attempt while the reply is sent again', async () => {
    const s = setup();
    const answer = deferred<void>();
    const retryReply = vi.fn(async (conversationId: string, messageId: string) => {
      s.chat.setRetrying(messageId);
      s.conversations.updateMessage(messageId, { status: 'pending', attemptCount: 2 }, conversationId);
      await answer.promise;
      s.conversations.updateMessage(messageId, { status: 'complete', content: 'the answer' }, conversationId);
      s.chat.setRetrying(null);
    });
    const retryLastTurn = vi.fn(async () => undefined);
    s.deps.turns = { ...s.deps.turns, retryReply, retryLastTurn };
    const failed = { type: 'assistant', role: 'assistant', content: '', timestamp: 2, status: 'error', error: 'overloaded 503' } as const;
    s.conversations.setMessages('c1', [
      { ...failed, id: 'a1', request: { prompt: 'again' } },
      { ...failed, id: 'a2' },
    ]);
    const screen = await mount(s, 'c1');
    const retryOf = (id: string) => screen.view.container.querySelector(`[data-message-id="${id}"] button`) as HTMLButtonElement;
    await act(async () => retryOf('a2').click());
    expect(retryLastTurn).toHaveBeenCalledWith('c1');
    await act(async () => retryOf('a1').click());
    expect(retryReply).toHaveBeenCalledWith('c1', 'a1', { userStarted: true });
    const row = () => screen.view.container.querySelector('[data-message-id="a1"]')!;
    expect(row().textContent).toContain('Retrying (2/3)…');
    expect(retryOf('a1').disabled).toBe(true);
    await act(async () => answer.resolve());
    await settle();
    expect(row().textContent).toContain('the answer');
    expect(row().textContent).not.toContain('Retrying');
  });

  it('checks auto-compaction after each turn of the active conversation, and shows the gauge and the summary card', async () => {
    const s = setup();
    const checkAutoCompact = vi.fn(async () => undefined);
    const compactConversation = vi.fn(async () => undefined);
    const clearCompactedSummary = vi.fn();
    let summary: ReturnType<NonNullable<ChatScreenDeps['compaction']>['compaction']['compactedSummary']> = null;
    s.deps.compaction = {
      compaction: {
        checkAutoCompact,
        compactConversation,
        clearCompactedSummary,
        contextUsagePercent: () => 83,
        estimatedTokens: () => 1234,
        compactedSummary: () => summary,
      },
      settings: () => ({ enabled: true, threshold: 85, preserve: 1 }),
    };
    s.conversations.setActiveConversation('c1');
    const screen = await mount(s, 'c1');
    expect(screen.view.container.querySelector('.context-gauge')).toBeNull();
    await screen.type('hello');
    await screen.enter();
    expect(checkAutoCompact).not.toHaveBeenCalled();
    await act(async () => s.turns[0]!.answer.resolve());
    await settle();
    expect(checkAutoCompact).toHaveBeenCalledWith(true, 85, 1);
    const gauge = screen.view.container.querySelector('.context-gauge')!;
    expect(gauge.querySelector('[role="meter"]')!.getAttribute('aria-label')).toBe('Context: 83% (1234 tokens)');
    // One message is not more than the one kept: nothing to compact yet.
    expect(gauge.querySelector('button')).toBeNull();
    s.conversations.addMessage({ id: 'a9', type: 'assistant', role: 'assistant', content: 'reply', timestamp: 6, status: 'complete' }, 'c1');
    await settle();
    await act(async () => (screen.view.container.querySelector('.context-gauge button') as HTMLButtonElement).click());
    expect(compactConversation).toHaveBeenCalledWith(1);

    summary = { content: 'what was said', originalMessageCount: 7, compactedAt: 5, preCompactionMessages: [], lineage: {} as never };
    await act(async () => s.chat.setCompactedSummary('c1', summary));
    expect(screen.view.container.querySelector('.compaction-summary-card')?.textContent).toContain('7 messages compacted');

    // A turn in a conversation that is not the store's active one leaves compaction alone.
    const other = await mount(s, 'c2');
    await other.type('elsewhere');
    await other.enter();
    await act(async () => s.turns[1]!.answer.resolve());
    await settle();
    expect(checkAutoCompact).toHaveBeenCalledTimes(1);
    expect(other.view.container.querySelector('.context-gauge')).toBeNull();
  });

  it('runs one turn at a time from the decision to send: a second Enter during a slow skill read and a prompt during auto-compaction queue', async () => {
    const s = setup();
    const skill = { slug: 'lint', commandName: 'lint', displayName: 'Lint', enabled: true, folder: 'lint', skillsDir: '/s', path: '/s/lint/SKILL.md' };
    const installed = createStore<{ installed: ChatSkill[] }>(() => ({ installed: [skill] }));
    const read = deferred<string>();
    s.deps.skills = {
      store: installed,
      refresh: vi.fn(async () => installed.getState().installed),
      match: async (name) => (name === 'lint' ? skill : null),
      readContent: vi.fn(() => read.promise),
    };
    const compacting = deferred<void>();
    const checkAutoCompact = vi.fn(() => compacting.promise);
    s.deps.compaction = {
      compaction: {
        checkAutoCompact,
        compactConversation: vi.fn(async () => undefined),
        clearCompactedSummary: vi.fn(),
        contextUsagePercent: () => 10,
        estimatedTokens: () => 10,
        compactedSummary: () => null,
      },
      settings: () => ({ enabled: true, threshold: 85, preserve: 1 }),
    };
    s.conversations.setActiveConversation('c1');
    const screen = await mount(s, 'c1');
    await screen.type('/lint a.ts');
    await screen.enter();
    await screen.type('/lint a.ts');
    await screen.enter();
    expect(s.send).not.toHaveBeenCalled();
    await act(async () => read.resolve('Lint steps.'));
    await settle();
    expect(s.send).toHaveBeenCalledTimes(1);
    await act(async () => s.turns[0]!.answer.resolve());
    await settle();
    expect(checkAutoCompact).toHaveBeenCalledTimes(1);
    // Compaction still runs: the queued skill and a new prompt wait for it.
    await screen.type('after');
    await screen.enter();
    expect(s.send).toHaveBeenCalledTimes(1);
    await act(async () => compacting.resolve());
    await settle();
    expect(s.send).toHaveBeenCalledTimes(2);
    expect(s.conversations.getMessagesFor('c1').filter((m) => m.type === 'user').map((m) => m.content)).toEqual(['/lint a.ts', '/lint a.ts']);
    await act(async () => s.turns[1]!.answer.resolve());
    await settle();
    expect(s.send).toHaveBeenCalledTimes(3);
    expect(s.turns[2]!.prompt).toBe('after');
    await act(async () => s.turns[2]!.answer.resolve());
    await settle();
  });

  it('sends a typed skill command as its invocation block, showing the command as typed', async () => {
    const s = setup();
    const skill = { slug: 'code-review', commandName: 'code-review', displayName: 'Code Review', enabled: true, folder: 'code-review', skillsDir: '/s', path: '/s/code-review/SKILL.md' };
    const installed = createStore<{ installed: ChatSkill[] }>(() => ({ installed: [skill] }));
    const readContent = vi.fn(async () => 'Review steps.');
    s.deps.skills = {
      store: installed,
      refresh: vi.fn(async () => installed.getState().installed),
      match: async (name) => (name.toLowerCase() === 'code-review' ? skill : null),
      readContent,
    };
    const screen = await mount(s, 'c1');
    expect(s.deps.skills.refresh).not.toHaveBeenCalled();
    await screen.type('/co');
    expect(s.deps.skills.refresh).toHaveBeenCalledTimes(1);
    const popup = [...screen.view.container.querySelectorAll('.slash-popup .slash-name')].map((node) => node.textContent);
    expect(popup).toEqual(['/code-review', '/copy']);
    await screen.type('/Code-Review  check a.ts ');
    await screen.enter();
    expect(s.send).toHaveBeenCalledWith(
      'c1',
      '<skill-invocation name="code-review">\nThe user has invoked the /code-review skill. Execute it by following the skill instructions below.\n\nUser request: check a.ts\n\nReview steps.\n</skill-invocation>',
      [],
      'm1',
    );
    expect(s.conversations.getMessagesFor('c1')[0]).toMatchObject({ content: '/code-review check a.ts' });
    expect(s.fake.callsOf('append_input_history')).toEqual([{ conversationId: 'c1', content: '/Code-Review  check a.ts' }]);

    // Unreadable content sends the command itself; a name that is no skill goes on as a prompt.
    await act(async () => s.turns[0]!.answer.resolve());
    await settle();
    readContent.mockRejectedValueOnce(new Error('gone'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    // With the popup open Enter would only complete the name; a space closes it.
    await screen.type('/code-review ');
    await screen.enter();
    expect(s.send).toHaveBeenLastCalledWith('c1', '/code-review', [], 'm2');
    expect(warn).toHaveBeenCalledWith('[ChatContent] Failed to load skill content:', expect.any(Error));
    await act(async () => s.turns[1]!.answer.resolve());
    await settle();
    await screen.type('/nothing here');
    await screen.enter();
    expect(s.send).toHaveBeenLastCalledWith('c1', '/nothing here', [], 'm3');
  });

  it('lays out the welcome view, the choosers and its own sign-in prompt', async () => {
    const s = setup({ signedIn: false });
    const setConversationPrivacy = vi.fn(async () => undefined);
    s.deps.header = {
      copyText: async () => undefined,
      alert: vi.fn(),
      confirm: async () => false,
      saveToNotes: async () => undefined,
      clearHistory: async () => undefined,
      privacy: {
        store: createStore(() => ({ records: {}, loading: false, error: null })),
        getConversationPrivacy: () => ({ privileged: false, excludeMemory: false, excludeHistorySync: false }),
        setConversationPrivacy,
      },
    };
    s.deps.signInForm = ({ onSuccess }) => (
      <button type="button" className="fake-sign-in" onClick={onSuccess}>
        form
      </button>
    );
    const screen = await mount(s, 'c1');
    const container = screen.view.container;
    const button = (label: string) => [...container.querySelectorAll('button')].find((b) => b.textContent === label)!;
    expect(container.querySelector('.chat-welcome h2')?.textContent).toBe('Welcome to Tavro');
    await act(async () => (container.querySelector('.chat-example-prompt') as HTMLButtonElement).click());
    expect(screen.area().value).toBe('Turn the steps I follow to prepare my weekly report into a skill');

    // The welcome box's switches are the conversation's privacy controls; a dismissal holds for the session.
    const privacyMode = container.querySelector('.chat-welcome-controls input[type="checkbox"]') as HTMLInputElement;
    await act(async () => privacyMode.click());
    expect(setConversationPrivacy).toHaveBeenCalledWith('c1', { privileged: true });
    await act(async () => (container.querySelector('[aria-label="Dismiss conversation controls"]') as HTMLButtonElement).click());
    expect(container.querySelector('.chat-welcome-controls')).toBeNull();
    await screen.show('c2');
    expect(container.querySelector('.chat-welcome-controls')).not.toBeNull();
    await screen.show('c1');
    expect(container.querySelector('.chat-welcome-controls')).toBeNull();

    const routing = container.querySelector('select.routing-chooser') as HTMLSelectElement;
    const effort = container.querySelector('select.reasoning-chooser') as HTMLSelectElement;
    expect([...effort.options].map((option) => option.textContent)).toEqual(['Auto', 'Minimal', 'Low', 'Medium', 'High', 'Max']);
    expect(routing.value).toBe('fastest');
    await act(async () => {
      routing.value = 'cheapest';
      routing.dispatchEvent(new Event('change', { bubbles: true }));
      effort.value = 'xhigh';
      effort.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(s.fake.callsOf('update_conversation')).toMatchObject([{ id: 'c1', routingPreference: 'cheapest' }]);
    expect(s.conversations.getRoutingPreference('c1')).toBe('cheapest');
    expect(s.conversations.getReasoningEffort('c1')).toBe('xhigh');
    expect(effort.title).toBe('Maximum depth, slowest');

    // Signed out, sending opens the screen's prompt instead of the shell's.
    await screen.type('hello');
    await screen.enter();
    expect(s.requestSignIn).not.toHaveBeenCalled();
    expect(container.querySelector('.chat-sign-in h2')?.textContent).toBe('Sign in to use Tavro');
    expect(container.querySelector('.chat-sign-in p')?.textContent).toBe('Sign in to chat with Tavro, or add your own API key in Settings.');
    await act(async () => button('Cancel').click());
    expect(container.querySelector('.chat-sign-in')).toBeNull();
    await screen.enter();
    await act(async () => (container.querySelector('.fake-sign-in') as HTMLButtonElement).click());
    expect(container.querySelector('.chat-sign-in')).toBeNull();
  });
});

describe('ChatScreen of an employee conversation', () => {
  const employeeSetup = () => {
    const s = setup();
    s.conversations.upsertFromDb({ id: 'e1', title: 'Ada', created_at: 1, selected_model: 'auto', employee_id: 'dep-1' });
    return s;
  };
  const buttons = (root: Element | null) => [...(root?.querySelectorAll('button') ?? [])].map((button) => button.textContent);

  function queuePort(rows: Array<{ taskId: string; holdLabel: string | null; canRetry: boolean }>) {
    let current = rows;
    const listeners = new Set<() => void>();
    const port = {
      rows: vi.fn(() => current),
      subscribe: (listener: () => void) => {
        listeners.add(listener);
        return () => void listeners.delete(listener);
      },
      change: vi.fn(async (_c: string, _t: string, _text: string) => undefined),
      remove: vi.fn(async (_c: string, _t: string) => undefined),
      retry: vi.fn(async (_c: string, _t: string) => undefined),
      set(next: typeof rows) {
        current = next;
        listeners.forEach((listener) => listener());
      },
    };
    return port;
  }

  it("clears a request naming a tool audit it does not draw, and follows the next reply", async () => {
    const observers = stubResizeObservers();
    const s = employeeSetup();
    const requests = createStore<{ pending: { conversationId: string; messageId: string } | null }>(() => ({ pending: null }));
    s.deps.messageScroll = {
      subscribe: (listener) => requests.subscribe(listener),
      pending: () => requests.getState().pending,
      clear: () => requests.setState({ pending: null }),
    };
    const scrolled: string[] = [];
    Object.defineProperty(HTMLElement.prototype, 'scrollIntoView', {
      configurable: true,
      writable: true,
      value: function (this: HTMLElement) {
        scrolled.push(this.closest('[data-message-id]')?.getAttribute('data-message-id') ?? '');
      },
    });
    const screen = await mount(s, 'e1');
    const message = (id: string, role: 'user' | 'assistant', content: string) => ({ id, type: role, role, content, timestamp: 0, status: 'complete' as const });
    await act(async () =>
      s.conversations.setMessages('e1', [
        message('u1', 'user', 'find the invoice'),
        message('run-1:tool_audit:0', 'assistant', '> **Tool audit:** searched the inbox'),
        message('a1', 'assistant', 'Found it.'),
      ] as never),
    );
    await settle();
    expect(screen.view.container.querySelector('[data-message-id="run-1:tool_audit:0"]')).toBeNull();
    const box = screen.view.container.querySelector<HTMLElement>('.chat-messages')!;
    let height = 1_000;
    Object.defineProperty(box, 'scrollHeight', { get: () => height });
    Object.defineProperty(box, 'clientHeight', { get: () => 200 });
    await act(async () => requests.setState({ pending: { conversationId: 'e1', messageId: 'run-1:tool_audit:0' } }));
    await settle();
    expect(requests.getState().pending).toBeNull();
    const status = screen.view.container.querySelector('.composer-status');
    expect(status?.getAttribute('role')).toBe('status');
    expect(status?.textContent).toBe('That message is not in the loaded history.');
    expect(scrolled).toEqual([]);
    // The next reply grows the list, and the list follows it.
    await act(async () => s.conversations.addMessage(message('a2', 'assistant', 'Sent it on.') as never, 'e1'));
    height = 1_600;
    await observers.resizedAll();
    expect(box.scrollTop).toBe(1_600);
  });

  it('lists the waiting tasks with their local text, files and hold, and offers only the actions that apply', async () => {
    const s = employeeSetup();
    s.conversations.setMessages('e1', [
      {
        id: 'u1', type: 'user', role: 'user', content: 'summarise the report', timestamp: 1, status: 'complete', employeeTaskId: 't1',
        files: [{ name: 'a.pdf', contentType: 'application/pdf' }, { name: 'b.csv', contentType: 'text/csv' }],
      },
    ] as never);
    const port = queuePort([
      { taskId: 't1', holdLabel: null, canRetry: false },
      { taskId: 't2', holdLabel: 'Couldn’t start', canRetry: true },
    ]);
    s.deps.employeeQueue = port;
    const screen = await mount(s, 'e1');
    const panel = () => screen.view.container.querySelector('.employee-queue');
    expect(panel()?.querySelector('h3')?.textContent).toBe('Waiting to start (2)');
    const [first, second] = [...panel()!.querySelectorAll('li')];
    expect(first!.textContent).toContain('summarise the report');
    expect(first!.querySelector('.employee-queue-files')?.textContent).toBe('a.pdf, b.csv');
    expect(first!.querySelector('.employee-queue-hold')).toBeNull();
    expect(buttons(first!)).toEqual(['Change', 'Remove']);
    expect(second!.querySelector('.employee-queue-text')?.getAttribute('title')).toBe('A message sent from another device');
    expect(second!.querySelector('.employee-queue-hold')?.textContent).toBe('Couldn’t start');
    expect(buttons(second!)).toEqual(['Retry', 'Remove']);
    await act(async () => (second!.querySelector('button') as HTMLButtonElement).click());
    expect(port.retry).toHaveBeenCalledWith('e1', 't2');
    await act(async () => port.set([]));
    expect(panel()).toBeNull();
  });

  it('changes a waiting message with its trimmed text, never empty, and shows a failed removal under the list', async () => {
    const s = employeeSetup();
    s.conversations.setMessages('e1', [{ id: 'u1', type: 'user', role: 'user', content: 'old text', timestamp: 1, status: 'complete', employeeTaskId: 't1' }] as never);
    const port = queuePort([{ taskId: 't1', holdLabel: null, canRetry: false }]);
    const removal = deferred<void>();
    port.remove.mockImplementation(() => removal.promise.then(() => undefined));
    s.deps.employeeQueue = port;
    const screen = await mount(s, 'e1');
    const row = () => screen.view.container.querySelector('.employee-queue li')!;
    const press = (name: string) => act(async () => ([...row().querySelectorAll('button')].find((b) => b.textContent === name) as HTMLButtonElement).click());
    await press('Change');
    const editor = row().querySelector('textarea')!;
    expect(editor.value).toBe('old text');
    const typeIn = (value: string) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(editor, value);
        editor.dispatchEvent(new Event('input', { bubbles: true }));
      });
    const save = () => [...row().querySelectorAll('button')].find((b) => b.textContent === 'Save') as HTMLButtonElement;
    await typeIn('   ');
    expect(save().disabled).toBe(true);
    await typeIn('  new text ');
    await act(async () => save().click());
    await settle();
    expect(port.change).toHaveBeenCalledWith('e1', 't1', 'new text');
    expect(row().querySelector('textarea')).toBeNull();
    await press('Remove');
    expect([...row().querySelectorAll('button')].every((b) => b.disabled)).toBe(true);
    await act(async () => removal.reject(new Error('This message has already started, so it can’t be removed.')));
    await settle();
    expect(screen.view.container.querySelector('.employee-queue-failure')?.textContent).toBe('This message has already started, so it can’t be removed.');
    expect([...row().querySelectorAll('button')].some((b) => b.disabled)).toBe(false);
  });

  it('shows the serving line only while the pane is active, and reads it again 15 s after each read', async () => {
    const s = employeeSetup();
    const servingLine = vi.fn(async (_id: string, _signal: AbortSignal) => 'Working on version 3 while version 4 installs.' as string | null);
    s.deps.servingLine = servingLine;
    const screen = await mount(s, 'e1', false);
    expect(servingLine).not.toHaveBeenCalled();
    await screen.show('e1', true);
    expect(servingLine.mock.calls.map((call) => call[0])).toEqual(['dep-1']);
    expect(screen.view.container.querySelector('.employee-serving-line')?.textContent).toBe('Working on version 3 while version 4 installs.');
    servingLine.mockResolvedValue(null);
    // The next read waits on a timer set by the first: the clock is faked from here on.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    cleanups.push(() => void vi.useRealTimers());
    const showNow = (isActive: boolean) => act(async () => screen.view.root.render(<ChatScreen deps={s.deps} threadId="e1" active={isActive} />));
    try {
      await showNow(false);
      await showNow(true);
      await act(async () => vi.advanceTimersByTimeAsync(14_000));
      expect(servingLine).toHaveBeenCalledTimes(2);
      await act(async () => vi.advanceTimersByTimeAsync(1_000));
      expect(servingLine).toHaveBeenCalledTimes(3);
      expect(screen.view.container.querySelector('.employee-serving-line')).toBeNull();
      await showNow(false);
      expect(servingLine.mock.calls[2]![1].aborted).toBe(true);
      await act(async () => vi.advanceTimersByTimeAsync(60_000));
      expect(servingLine).toHaveBeenCalledTimes(3);
    } finally {
      vi.useRealTimers();
    }
    await screen.show('c1', true);
    expect(servingLine).toHaveBeenCalledTimes(3);
  });

  it('offers "Send again" on a busy reply and "Open approval" on a held one, never the general Retry', async () => {
    const s = employeeSetup();
    const failed = { type: 'assistant', role: 'assistant', content: '', timestamp: 2, status: 'error', workerType: 'employee' } as const;
    const image = { name: 'shot.png', mimeType: 'image/png', base64: 'iVBO' };
    s.conversations.setMessages('e1', [
      { id: 'u1', type: 'user', role: 'user', content: 'do it', timestamp: 1, status: 'complete', images: [image] },
      { ...failed, id: 'busy', error: 'Ada is still working on your previous message.', errorCode: 'conversation_busy', request: { prompt: 'do it', employeeId: 'dep-1', userMessageId: 'u1' } },
      { ...failed, id: 'held', error: 'Ada is waiting for your approval.', errorCode: 'conversation_awaiting_approval', request: { prompt: 'do it', employeeId: 'dep-1', userMessageId: 'u1' } },
      { ...failed, id: 'other', error: 'Something else went wrong.', request: { prompt: 'do it', employeeId: 'dep-1', userMessageId: 'u1' } },
    ] as never);
    const screen = await mount(s, 'e1');
    const row = (id: string) => screen.view.container.querySelector(`[data-message-id="${id}"]`);
    expect(buttons(row('busy'))).toEqual(['Send again']);
    expect(buttons(row('held'))).toEqual(['Send again', 'Open approval']);
    expect(buttons(row('other'))).toEqual([]);
    await act(async () => ([...row('held')!.querySelectorAll('button')][1] as HTMLButtonElement).click());
    expect(s.emit).toHaveBeenCalledWith('tavro:open-employee-detail', { employeeId: 'dep-1' });
    await act(async () => (row('busy')!.querySelector('button') as HTMLButtonElement).click());
    await settle();
    expect(s.send).toHaveBeenCalledWith('e1', 'do it', [image], 'u1');
    expect(s.conversations.getMessagesFor('e1').map((message) => message.id)).toEqual(['u1', 'held', 'other']);
  });
});
