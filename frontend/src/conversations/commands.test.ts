import { describe, expect, it } from 'vitest';
import { createTestBridge } from '../test/testBridge';
import { createChatCommands } from './commands';

describe('the message wrappers', () => {
  it('send the limit get_messages requires as given, never a null', async () => {
    const fake = createTestBridge();
    fake.handlers.set('get_messages', () => []);
    const commands = createChatCommands(fake.bridge);
    await commands.getMessages('c1', 1000);
    await commands.getMessages('c1', -1);
    expect(fake.callsOf('get_messages')).toEqual([
      { conversationId: 'c1', limit: 1000 },
      { conversationId: 'c1', limit: -1 },
    ]);
    // The backend refuses a missing limit, so the wrapper does not take a call without one.
    // @ts-expect-error the limit is required
    await commands.getMessages('c1');
  });
});

describe('records made before the profiles are known', () => {
  it('file a new chat and session under the profile the store settles on, not the placeholder', async () => {
    const fake = createTestBridge();
    fake.handlers.set('create_conversation', () => ({}));
    fake.handlers.set('create_runtime_session', () => ({}));
    let settle: (id: string) => void = () => {};
    const settled = new Promise<string>((resolve) => {
      settle = resolve;
    });
    const commands = createChatCommands({
      ...fake.bridge,
      requireProfileId: () => 'profile-inaugural-migration',
      profileIdForNewRecord: () => settled,
    });
    const chat = commands.createConversation({ id: 'c1', title: 'Chat', selectedModel: 'm' });
    const session = commands.createRuntimeSession({ id: 's1', title: 'S', environment: 'local' });
    settle('real');
    await Promise.all([chat, session]);
    expect(fake.callsOf('create_conversation')[0]).toMatchObject({ profileId: 'real' });
    expect(fake.callsOf('create_runtime_session')[0]).toMatchObject({ profileId: 'real' });
  });
});
