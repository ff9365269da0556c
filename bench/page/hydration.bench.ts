// Hydrating 30 conversations of 1,000 messages through the conversation store (command bridge,
// row mapping, metadata decoding, tool reconciliation, merging) against parsing the same rows'
// JSON alone, and against parsing them and each row's metadata JSON (the work the store cannot
// leave out). Every side keeps what its round made until its next round, as the store keeps its
// messages: otherwise only the store's rounds would pay for moving kept objects out of the young
// generation and for collecting the rounds before.
import { describe } from 'vitest';
import { bench } from './bench';
import { unregisterProfileScopedStore } from '../../frontend/src/core/profileScopedStore';
import { createChatCommands, type MessageRow } from '../../frontend/src/conversations/commands';
import { createConversationStore } from '../../frontend/src/conversations/conversationStore';
import { createTestBridge } from '../../frontend/src/test/testBridge';

const kConversations = 30;
const kRows = 1000;

function rowsOf(conversation: string): MessageRow[] {
  return Array.from({ length: kRows }, (_, i) => ({
    id: `${conversation}-${i}`,
    conversation_id: conversation,
    role: i % 2 === 0 ? 'user' : 'assistant',
    content: `message ${i} `.repeat(20),
    model: i % 2 === 0 ? null : 'gpt-4o',
    timestamp: i,
    metadata:
      i % 2 === 0
        ? null
        : JSON.stringify({ v: 1, message_type: null, worker_type: 'chat_model', model_id: 'gpt-4o', duration: 120, cost: 0.01 }),
    provider: i % 2 === 0 ? null : 'openai',
  }));
}

const ids = Array.from({ length: kConversations }, (_, i) => `c${i}`);
// The wire form the bridge hands over: JSON text per conversation.
const wire = new Map(ids.map((id) => [id, JSON.stringify(rowsOf(id))]));

// What the last round made, dropped when the next begins.
let kept: unknown = null;

describe('hydrate 30 conversations of 1,000 messages', () => {
  bench('JSON.parse of the rows alone', () => {
    kept = null;
    kept = ids.map((id) => JSON.parse(wire.get(id)!) as MessageRow[]);
  });

  bench("JSON.parse of the rows and of each row's metadata", () => {
    kept = null;
    kept = ids.map((id) =>
      (JSON.parse(wire.get(id)!) as MessageRow[]).map((row) => [row, row.metadata ? (JSON.parse(row.metadata) as unknown) : null]),
    );
  });

  bench('conversation store hydration through the bridge', async () => {
    kept = null;
    const fake = createTestBridge();
    fake.handlers.set('list_conversations', () => ids.map((id) => ({ id, title: id, created_at: 1 })));
    fake.handlers.set('get_messages', (args) => JSON.parse(wire.get(String(args.conversationId))!));
    const store = createConversationStore({
      commands: createChatCommands(fake.bridge),
      activeProfileId: () => 'p1',
      profileInitialized: () => true,
      routingPreference: () => 'fastest',
      hydratePrivilege: () => {},
    });
    await store.loadHistory();
    await store.awaitMessageHydration();
    unregisterProfileScopedStore(store.scoped);
    kept = store;
  });
});
