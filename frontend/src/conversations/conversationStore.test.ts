import { afterEach, describe, expect, it, vi } from 'vitest';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createChatCommands, type ConversationRow, type MessageRow } from './commands';
import { createConversationStore, kSaveFailedText, type ConversationStore } from './conversationStore';
import type { ChatMessage } from './messages';
import { createTestBridge, deferred, type TestBridge } from '../test/testBridge';

const made: ConversationStore[] = [];
afterEach(() => {
  for (const store of made.splice(0)) unregisterProfileScopedStore(store.scoped);
  vi.restoreAllMocks();
});

function setup(configure: (fake: TestBridge) => void = () => {}) {
  const fake = createTestBridge();
  let counter = 0;
  configure(fake);
  const privileged: string[] = [];
  const store = createConversationStore({
    commands: createChatCommands(fake.bridge),
    activeProfileId: () => fake.profile.activeProfileId,
    profileInitialized: () => fake.profile.initialized,
    onActiveProfileChange: fake.onProfileChange,
    routingPreference: () => 'fastest',
    hydratePrivilege: (id) => privileged.push(id),
    listen: (event, callback) => fake.bridge.listen(event, callback),
    newId: () => `new-${++counter}`,
    now: () => 1000 + counter,
  });
  made.push(store);
  return { fake, store, privileged };
}

const row = (id: string, fields: Partial<ConversationRow> = {}): ConversationRow => ({
  id,
  title: `T ${id}`,
  created_at: 1,
  ...fields,
});
const msgRow = (id: string, conversation: string): MessageRow => ({
  id,
  conversation_id: conversation,
  role: 'user',
  content: id,
  timestamp: 1,
});
const message = (id: string, fields: Partial<ChatMessage> = {}): ChatMessage => ({
  id,
  type: 'user',
  role: 'user',
  content: id,
  timestamp: 2,
  status: 'complete',
  ...fields,
});

describe('loadHistory', () => {
  it.each([
    ['no chat conversations', () => []],
    [
      'a failing list',
      () => {
        throw 'database is locked';
      },
    ],
  ])('gives a profile with %s a "New Chat"', async (_name, list) => {
    const { fake, store } = setup((f) => {
      f.handlers.set('list_conversations', list);
      f.handlers.set('create_conversation', () => null);
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await store.loadHistory();
    expect(store.conversations().map((c) => c.title)).toEqual(['New Chat']);
    expect(store.activeConversationId()).toBe('new-1');
    expect(fake.callsOf('create_conversation')[0]).toMatchObject({ profileId: 'p1', title: 'New Chat' });
  });

  it('sends no profile when the registry is loaded and none is active', async () => {
    const { fake, store } = setup((f) => f.handlers.set('list_conversations', () => [row('a')]));
    fake.profile.activeProfileId = null;
    await store.loadHistory();
    expect(fake.callsOf('list_conversations')).toEqual([]);
    fake.profile.migrationPending = true;
    await expect(createChatCommands(fake.bridge).listConversations()).rejects.toThrow('Choose an account');
    fake.profile.migrationPending = false;
    expect(await createChatCommands(fake.bridge).listConversations()).toEqual([row('a')]);
    expect(fake.callsOf('list_conversations')[0]).toMatchObject({ profileId: null });
  });

  it('tells the privacy store of privileged rows and activates the newest', async () => {
    const { store, privileged } = setup((f) => {
      f.handlers.set('list_conversations', () => [row('a'), row('b', { privileged: 1 })]);
      f.handlers.set('get_messages', () => []);
    });
    await store.loadHistory();
    expect(privileged).toEqual(['b']);
    expect(store.activeConversationId()).toBe('a');
  });
});

describe('hydration', () => {
  it('keeps a message added while the history loads, after the loaded ones', async () => {
    const answer = deferred<MessageRow[]>();
    const { store } = setup((f) => {
      f.handlers.set('list_conversations', () => [row('a')]);
      f.handlers.set('get_messages', () => answer.promise);
    });
    await store.loadHistory();
    store.addMessage(message('typed'), 'a');
    answer.resolve([msgRow('old-1', 'a'), msgRow('old-2', 'a')]);
    await store.awaitMessageHydration();
    expect(store.getMessagesFor('a').map((m) => m.id)).toEqual(['old-1', 'old-2', 'typed']);
  });

  it('loads 30 candidates, the active one first, six at a time, once each', async () => {
    const rows = Array.from({ length: 40 }, (_, i) => row(`c${i}`));
    let running = 0;
    let peak = 0;
    const order: string[] = [];
    const { fake, store } = setup((f) => {
      f.handlers.set('list_conversations', () => rows);
      f.handlers.set('get_messages', async (args) => {
        order.push(String(args.conversationId));
        peak = Math.max(peak, ++running);
        await Promise.resolve();
        running--;
        return [];
      });
    });
    store.setActiveConversation('c35');
    await store.loadHistory();
    void store.ensureMessagesLoaded('c35');
    await store.awaitMessageHydration();
    expect(order[0]).toBe('c35');
    expect(order).toHaveLength(30);
    expect(new Set(order).size).toBe(30);
    expect(peak).toBe(6);
    expect(fake.callsOf('get_messages')[0]).toEqual({ conversationId: 'c35', limit: 1000 });
  });

  it('leaves a conversation unhydrated when its load fails, and tries again next time', async () => {
    let fail = true;
    const { store } = setup((f) =>
      f.handlers.set('get_messages', () => {
        if (fail) throw 'boom';
        return [msgRow('m', 'a')];
      }),
    );
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await store.ensureMessagesLoaded('a');
    expect(store.state().messagesHydrated.a).toBeUndefined();
    fail = false;
    await store.ensureMessagesLoaded('a');
    expect(store.getMessagesFor('a').map((m) => m.id)).toEqual(['m']);
  });

  it('evicts the least recently used conversation at the 51st', async () => {
    const { store } = setup((f) => f.handlers.set('get_messages', () => []));
    for (let i = 0; i < 50; i++) await store.ensureMessagesLoaded(`c${i}`);
    expect(Object.keys(store.state().messagesHydrated)).toHaveLength(50);
    await store.ensureMessagesLoaded('c50');
    const hydrated = Object.keys(store.state().messagesHydrated);
    expect(hydrated).toHaveLength(50);
    expect(hydrated).not.toContain('c0');
    expect(store.state().messages.c0).toBeUndefined();
  });

  it('never evicts the active, a pinned or a streaming conversation', async () => {
    const { store } = setup((f) => f.handlers.set('get_messages', () => []));
    await store.ensureMessagesLoaded('active');
    await store.ensureMessagesLoaded('pinned');
    await store.ensureMessagesLoaded('streaming');
    store.setActiveConversation('active');
    store.pinMessages('pinned');
    store.appendStreamingContent('x', 'streaming');
    for (let i = 0; i < 60; i++) await store.ensureMessagesLoaded(`c${i}`);
    expect(Object.keys(store.state().messagesHydrated)).toEqual(expect.arrayContaining(['active', 'pinned', 'streaming']));
  });
});

describe('per-profile addressing', () => {
  it('lands a turn that ends after a profile switch in its own profile', async () => {
    const { fake, store } = setup((f) => {
      f.handlers.set('create_conversation', () => null);
      f.handlers.set('save_message', () => null);
    });
    const conversation = await store.createConversation();
    fake.switchProfile('p2');
    store.addMessage(message('late', { role: 'assistant', type: 'assistant' }), conversation.id);
    store.setLoading(false, conversation.id);
    expect(store.getMessagesFor(conversation.id).map((m) => m.id)).toEqual(['late']);
    expect(store.scoped.forProfile('p1').state.messages[conversation.id]).toHaveLength(1);
    expect(store.scoped.forProfile('p2').state.messages[conversation.id]).toBeUndefined();
    expect(store.conversations()).toEqual([]);
    expect(store.profileIdOwning(conversation.id)).toBe('p1');
  });
});

describe('messages', () => {
  it('retitles a "New Chat" from its first user message', async () => {
    const { fake, store } = setup((f) => {
      f.handlers.set('create_conversation', () => null);
      f.handlers.set('update_conversation', () => null);
    });
    const conversation = await store.createConversation();
    store.addMessage(message('m', { content: '  two \n words ' }));
    await vi.waitFor(() => expect(store.findConversation(conversation.id)!.title).toBe('two words'));
    expect(fake.callsOf('update_conversation')).toEqual([{ id: conversation.id, title: 'two words' }]);
  });

  it('keeps a message whose save fails and says so', async () => {
    const { store } = setup((f) => {
      f.handlers.set('create_conversation', () => null);
      f.handlers.set('save_message', () => {
        throw 'disk full';
      });
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.createConversation();
    const sent = message('m');
    store.addMessage(sent);
    await store.persistMessage(sent);
    expect(store.error()).toBe(kSaveFailedText);
    expect(store.messages().map((m) => m.id)).toEqual(['m']);
  });

  // The backend takes two commands in flight in either order: the second save of a message (its
  // memory marked a moment after the first) must not reach it before the first has answered.
  it('sends a message saved again only once its earlier save has answered', async () => {
    const first = deferred<null>();
    const stored = new Map<string, string>();
    let held = true;
    const { store } = setup((f) => {
      f.handlers.set('create_conversation', () => null);
      f.handlers.set('save_message', async (args) => {
        // The first save is held, as a blocking job waiting its turn for the connection would be.
        if (held) {
          held = false;
          await first.promise;
        }
        stored.set(String(args.id), String(args.content));
        return null;
      });
    });
    await store.createConversation();
    const early = store.persistMessage(message('r', { content: 'first' }));
    const late = store.persistMessage(message('r', { content: 'second' }));
    const other = store.persistMessage(message('u', { content: 'another message' }));
    await other;
    expect(stored.get('u')).toBe('another message');
    first.resolve(null);
    await Promise.all([early, late]);
    expect(stored.get('r')).toBe('second');
  });

  it('saves a reply with the conversation provider and its metadata record', async () => {
    const { fake, store } = setup((f) => {
      f.handlers.set('create_conversation', () => null);
      f.handlers.set('save_message', () => null);
    });
    const conversation = await store.createConversationWithModel('T', 'gpt-4o', null, 'openai');
    await store.persistMessage(message('r', { role: 'assistant', type: 'assistant', modelId: 'gpt-4o' }));
    await store.persistMessage(message('u', { provider: 'openai' }));
    const [reply, user] = fake.callsOf('save_message');
    expect(reply).toMatchObject({ conversationId: conversation.id, provider: 'openai', model: 'gpt-4o' });
    expect(JSON.parse(String(reply!.metadata))).toMatchObject({ v: 1, model_id: 'gpt-4o' });
    expect(user).toMatchObject({ provider: null, metadata: null });
  });

  it('appends shell progress to the running tool call of whichever profile holds it', async () => {
    const { fake, store } = setup();
    store.setMessages('a', [
      message('call', { type: 'tool_call', toolCall: { toolCallId: 'tc', title: 'sh', kind: 'exec', status: 'running' } }),
    ]);
    await store.subscribeShellProgress();
    await store.subscribeShellProgress();
    fake.switchProfile('p2');
    fake.fire('shell://progress', { toolCallId: 'tc', chunk: 'ab' });
    fake.fire('shell://progress', { toolCallId: 'tc', chunk: 'c' });
    expect(store.scoped.forProfile('p1').state.messages.a![0]!.toolCall!.partialResult).toBe('abc');
  });
});

describe('conversations', () => {
  it('activates the newest other unarchived conversation when the active one is archived', async () => {
    const { store } = setup((f) => {
      f.handlers.set('list_conversations', () => [row('a'), row('b', { is_archived: 1 }), row('c')]);
      f.handlers.set('get_messages', () => []);
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await store.loadHistory();
    await store.archiveConversation('a');
    expect(store.activeConversationId()).toBe('c');
    await store.archiveConversation('c');
    expect(store.activeConversationId()).toBeNull();
  });

  it('changes nothing when a selection change fails, the placeholder included', async () => {
    const { store } = setup((f) => f.handlers.set('create_conversation', () => null));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const conversation = await store.createConversationWithModel('T', 'm1', null, 'tavro');
    await store.updateConversationSelection(conversation.id, 'm2', 'openai');
    expect(store.findConversation(conversation.id)).toMatchObject({ selectedModel: 'm1', selectedProvider: 'tavro' });
  });

  it('names a taken id when adopting a cloud conversation fails on uniqueness', async () => {
    const { store } = setup((f) => {
      f.handlers.set('create_conversation', () => {
        throw 'UNIQUE constraint failed: conversations.id';
      });
      f.handlers.set('get_conversation', () => null);
    });
    await expect(store.adoptCloudConversation({ id: 'x', title: 'T', employeeId: 'e' })).rejects.toMatchObject({
      name: 'ConversationIdTakenError',
      conversationId: 'x',
    });
  });

  it('refuses conversation work outside the desktop', async () => {
    const { fake } = setup();
    fake.desktop = false;
    const commands = createChatCommands(fake.bridge);
    await expect(commands.listConversations()).rejects.toThrow('Conversation operations needs the desktop runtime.');
    expect(await commands.getInputHistory('a')).toEqual([]);
    expect(await commands.getThreadDraft('a')).toBe('');
  });
});

describe('clearHistory', () => {
  it.each([
    ['a backend that clears', () => null, []],
    ['a backend that refuses', () => Promise.reject('the history is locked'), ['m1']],
  ])('empties the view only after %s', async (_name, answer, left) => {
    const { fake, store } = setup((f) => f.handlers.set('clear_conversation_history', answer));
    store.setMessages('c1', [message('m1')]);
    const cleared = store.clearHistory('c1');
    if (left.length > 0) await expect(cleared).rejects.toBe('the history is locked');
    else await cleared;
    expect(fake.callsOf('clear_conversation_history')).toEqual([{ profileId: 'p1', conversationId: 'c1' }]);
    expect(store.scoped.forProfile('p1').state.messages.c1!.map((m) => m.id)).toEqual(left);
  });

  it.each([
    ['a backend that clears', () => null, ['new-chat'], []],
    ['a backend that refuses', () => Promise.reject('the history is locked'), ['c1'], ['m1']],
  ])('clearAllHistory empties the profile and opens a new chat only after %s', async (_name, answer, left, messages) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { fake, store } = setup((f) => {
      f.handlers.set('clear_all_history', answer);
      f.handlers.set('create_conversation', () => null);
    });
    store.upsertFromDb(row('c1'));
    store.setMessages('c1', [message('m1')]);
    const cleared = store.clearAllHistory();
    if (messages.length > 0) await expect(cleared).rejects.toBe('the history is locked');
    else await cleared;
    expect(fake.callsOf('clear_all_history')).toEqual([{ profileId: 'p1' }]);
    const state = store.scoped.forProfile('p1').state;
    expect(state.conversations.map((c) => (c.id === 'c1' ? 'c1' : 'new-chat'))).toEqual(left);
    expect((state.messages.c1 ?? []).map((m) => m.id)).toEqual(messages);
  });

  it('learns from the backend whether it can clear at all, asking once', async () => {
    const unbuilt = createTestBridge();
    expect(await createChatCommands(unbuilt.bridge).historyClearBuilt()).toBe(false);
    const built = createTestBridge();
    built.handlers.set('clear_conversation_history', () => Promise.reject('invalid args for command clear_conversation_history'));
    const commands = createChatCommands(built.bridge);
    expect(await commands.historyClearBuilt()).toBe(true);
    expect(await commands.historyClearBuilt()).toBe(true);
    expect(built.callsOf('clear_conversation_history')).toEqual([{}]);
  });
});
