// The first cloud chat sync of one employee with 50 conversations of 200 messages each (the cloud
// pages read through the employees client, each message turned into its local records, compared
// with the stored ones and stored through the bridge) against reading the same 50 conversations'
// stored messages through the bridge alone. A first sync has stored nothing yet, so every record
// is written.
import { describe } from 'vitest';
import { bench } from './bench';
import { unregisterProfileScopedStore } from '../../frontend/src/core/profileScopedStore';
import { createChatCommands, type MessageRow } from '../../frontend/src/conversations/commands';
import { createConversationStore } from '../../frontend/src/conversations/conversationStore';
import { createChatSync, createFolderMap } from '../../frontend/src/employees/chatSync';
import { createEmployeesClient } from '../../frontend/src/employees/client';
import { mapEmployee } from '../../frontend/src/employees/records';
import { createTestBridge } from '../../frontend/src/test/testBridge';

const kConversations = 50;
const kMessages = 200;
const kBase = 'https://api.bench.test';
const employee = mapEmployee({ id: 'dep-bench', skill_slug: 'bench', name: 'Bench', mode: 'always_on', status: 'running', created_at: '', updated_at: '', model_id: 'm' });
const ids = Array.from({ length: kConversations }, (_, i) => `conv-${i}`);

const cloudMessages = (id: string) =>
  Array.from({ length: kMessages }, (_, i) =>
    i % 2 === 0
      ? { message_id: `${id}-u${i}`, role: 'user', content: `question ${i} `.repeat(10), created_at: '2026-01-01T00:00:00Z', run_id: `${id}-r${i}` }
      : {
          message_id: `${id}-a${i}`,
          role: 'assistant',
          content: '',
          run_id: `${id}-r${i - 1}`,
          run_summary: { status: 'completed', started_at: '2026-01-01T00:00:01Z', completed_at: '2026-01-01T00:00:09Z' },
          events: [
            { type: 'text', text: `answer ${i} `.repeat(10), sequence_number: 1 },
            { type: 'text', text: 'and the rest.', sequence_number: 2 },
          ],
        },
  );
const listBody = JSON.stringify({ data: { conversations: ids.map((id) => ({ conversation_id: id, deployment_id: employee.id, title: id, created_at: '2026-01-01T00:00:00Z', last_activity_at: 'x', message_count: kMessages })) } });
const messageBodies = new Map(ids.map((id) => [id, JSON.stringify({ data: { messages: cloudMessages(id) } })]));
const storedRows = new Map(
  ids.map((id) => [
    id,
    JSON.stringify(
      Array.from({ length: kMessages }, (_, i): MessageRow => ({ id: `${id}-${i}`, conversation_id: id, role: i % 2 === 0 ? 'user' : 'assistant', content: `message ${i} `.repeat(10), timestamp: i, metadata: null, provider: null })),
    ),
  ]),
);

const vendorFetch = async (input: RequestInfo | URL) => {
  const url = new URL(String(input));
  const match = /\/conversations\/([^/]+)\/messages$/.exec(url.pathname);
  const body = match === null ? listBody : messageBodies.get(match[1]!)!;
  return new Response(body, { status: 200, headers: { 'content-type': 'application/json' } });
};

let kept: unknown = null;

describe('first employee chat sync of 50 conversations x 200 messages', () => {
  bench('get_messages of the 50 conversations alone', async () => {
    kept = null;
    const fake = createTestBridge();
    fake.handlers.set('get_messages', (args) => JSON.parse(storedRows.get(String(args.conversationId))!));
    const commands = createChatCommands(fake.bridge);
    kept = await Promise.all(ids.map((id) => commands.getMessages(id, 2_000)));
  });

  bench('first employee chat sync', async () => {
    kept = null;
    const fake = createTestBridge();
    const stored = new Map<string, unknown[]>();
    fake.handlers.set('list_conversations', () => []);
    fake.handlers.set('create_conversation', (args) => ({ id: args.id, title: args.title, created_at: 1, employee_id: args.employeeId, selected_provider: 'tavro' }));
    fake.handlers.set('get_messages', (args) => stored.get(String(args.conversationId)) ?? []);
    fake.handlers.set('save_message', (args) => {
      const list = stored.get(String(args.conversationId)) ?? [];
      list.push(args);
      stored.set(String(args.conversationId), list);
      return null;
    });
    const commands = createChatCommands(fake.bridge);
    const store = createConversationStore({ commands, activeProfileId: () => 'p1', profileInitialized: () => true, routingPreference: () => 'fastest', hydratePrivilege: () => {} });
    const sync = createChatSync({ client: createEmployeesClient({ fetch: vendorFetch, apiBase: kBase }), store, commands, folders: createFolderMap(), log: () => {} });
    await sync.sync([employee]);
    unregisterProfileScopedStore(store.scoped);
    kept = stored;
  });
});
