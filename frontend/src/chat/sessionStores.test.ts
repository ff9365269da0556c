import { afterEach, describe, expect, it, vi } from 'vitest';
import { purgeProfileSessionState, unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createChatStore } from '../conversations/chatStore';
import { createChatCommands, type RuntimeSessionRow } from '../conversations/commands';
import { createSessionStore } from './sessionStore';
import { createTestBridge } from '../test/testBridge';

const cleanups: (() => void)[] = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
  vi.restoreAllMocks();
});

function setup() {
  const fake = createTestBridge();
  const commands = createChatCommands(fake.bridge);
  let counter = 0;
  const common = {
    commands,
    activeProfileId: () => fake.profile.activeProfileId,
    onActiveProfileChange: fake.onProfileChange,
    newId: () => `id-${++counter}`,
    now: () => 500,
  };
  const sessions = createSessionStore(common);
  const chat = createChatStore({ ...common, routingPreference: () => 'cheapest' });
  cleanups.push(() => unregisterProfileScopedStore(sessions.scoped), () => unregisterProfileScopedStore(chat.scoped));
  return { fake, sessions, chat };
}

const sessionRow = (id: string, fields: Partial<RuntimeSessionRow> = {}): RuntimeSessionRow => ({
  id,
  title: id,
  status: 'idle',
  environment: 'browser',
  created_at: 1,
  updated_at: 1,
  ...fields,
});

describe('sessionStore', () => {
  it('maps rows, parsing context and policy, and reads unparsable JSON as null', async () => {
    const { fake, sessions } = setup();
    fake.handlers.set('list_runtime_sessions', () => [
      sessionRow('a', { context: '{"k":1}', policy: 'nope', status: 'running' }),
      sessionRow('b', { status: 'completed' }),
    ]);
    await sessions.loadSessions('t1');
    expect(fake.callsOf('list_runtime_sessions')).toEqual([{ profileId: 'p1', limit: 50, threadId: 't1' }]);
    expect(sessions.sessions()[0]).toMatchObject({ context: { k: 1 }, policy: null });
    expect(sessions.activeSessions().map((s) => s.id)).toEqual(['a']);
    expect(sessions.backgroundSessions().map((s) => s.id)).toEqual(['a']);
  });

  it('reports a failed creation and passes it on; pausing records the change as an event', async () => {
    const { fake, sessions } = setup();
    fake.handlers.set('create_runtime_session', () => {
      throw 'UNIQUE constraint failed: runtime_sessions.id';
    });
    await expect(sessions.createSession('S', 'desktop')).rejects.toBe('UNIQUE constraint failed: runtime_sessions.id');
    expect(sessions.error()).toBe('UNIQUE constraint failed: runtime_sessions.id');
    fake.handlers.set('create_runtime_session', (args) => sessionRow(String(args.id), { policy: String(args.policy) }));
    fake.handlers.set('update_runtime_session', () => null);
    fake.handlers.set('add_session_event', (args) => ({
      id: args.id,
      session_id: args.sessionId,
      event_type: args.eventType,
      title: args.title,
      metadata: args.metadata,
      status: 'completed',
      created_at: 2,
    }));
    const session = await sessions.createSession('S', 'desktop', { policy: { a: 1 } });
    expect(session.policy).toEqual({ a: 1 });
    await sessions.pauseSession(session.id);
    expect(sessions.getSession(session.id)).toMatchObject({ status: 'paused', updated_at: 500 });
    expect(sessions.getEventsFor(session.id)).toMatchObject([
      { title: 'Session paused', metadata: { old_status: 'running', new_status: 'paused' } },
    ]);
  });
});

describe('chatStore', () => {
  it('keeps the model of the active conversation when the change fails', async () => {
    const { fake, chat } = setup();
    fake.handlers.set('create_conversation', () => null);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const conversation = await chat.createConversation('File: a.ts');
    expect(fake.callsOf('create_conversation')[0]).toMatchObject({ routingPreference: 'cheapest', title: 'File: a.ts' });
    await chat.setModel('gpt-4o');
    expect(chat.conversations()[0]!.selectedModel).toBe(conversation.selectedModel);
    fake.handlers.set('update_conversation', () => null);
    await chat.setModel('gpt-4o');
    expect(chat.selectedModel()).toBe('gpt-4o');
  });
});

describe('profile-scoped stores', () => {
  it('resets a removed profile in every store and keeps the others', async () => {
    const { fake, chat, sessions } = setup();
    chat.setPendingInput('draft');
    sessions.setActiveSession('s');
    fake.switchProfile('p2');
    chat.setPendingInput('other');
    expect(chat.view.getState().pendingInput).toBe('other');
    purgeProfileSessionState('p1');
    expect(chat.scoped.forProfile('p1').state.pendingInput).toBeNull();
    expect(sessions.scoped.forProfile('p1').state.activeSessionId).toBeNull();
    expect(chat.pendingInput()).toBe('other');
    fake.switchProfile('p1');
    expect(chat.view.getState().pendingInput).toBeNull();
  });
});
