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
