import { afterEach, describe, expect, it, vi } from 'vitest';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createChatCommands, type ConversationRow, type MessageRow } from '../conversations/commands';
import { createConversationStore, type ConversationStore } from '../conversations/conversationStore';
import { createTestBridge } from '../test/testBridge';
import { createChatSync, createFolderMap, derivedTitle, kMaxListingPages } from './chatSync';
import { mapEmployee } from './records';
import { json, scriptedVendor, type Route } from './testVendor';

const stores: ConversationStore[] = [];
afterEach(() => {
  for (const store of stores.splice(0)) unregisterProfileScopedStore(store.scoped);
});

const employee = mapEmployee({ id: 'dep-1', skill_slug: 'ada', name: 'Ada', mode: 'always_on', status: 'running', created_at: '', updated_at: '', model_id: 'm-1' });
const kList = '/publishers/tavro-cloud/deployments/dep-1/conversations';
const messagesOf = (id: string) => `${kList}/${id}/messages`;

// The conversation and message commands over an in-memory "chat.db".
function desktop(seed: { conversations?: ConversationRow[]; messages?: MessageRow[] } = {}) {
  const fake = createTestBridge();
  const conversations = new Map((seed.conversations ?? []).map((row) => [row.id, row]));
  const messages = new Map((seed.messages ?? []).map((row) => [row.id, row]));
  fake.handlers.set('create_conversation', (args) => {
    if (conversations.has(args.id as string)) throw 'UNIQUE constraint failed: conversations.id';
    const row: ConversationRow = { id: args.id as string, title: args.title as string, created_at: (args.createdAt as number) ?? 1, employee_id: args.employeeId as string, selected_model: args.selectedModel as string, selected_provider: 'tavro' };
    conversations.set(row.id, row);
    return row;
  });
  fake.handlers.set('get_conversation', (args) => conversations.get(args.id as string) ?? null);
  fake.handlers.set('list_conversations', () => [...conversations.values()]);
  fake.handlers.set('update_conversation', (args) => {
    const row = conversations.get(args.id as string);
    if (row !== undefined && typeof args.title === 'string') row.title = args.title;
    return null;
  });
  fake.handlers.set('archive_conversation', (args) => {
    const row = conversations.get(args.id as string);
    if (row !== undefined) row.is_archived = true;
    return null;
  });
  fake.handlers.set('get_messages', (args) => [...messages.values()].filter((row) => row.conversation_id === args.conversationId));
  fake.handlers.set('save_message', (args) => {
    messages.set(args.id as string, { id: args.id as string, conversation_id: args.conversationId as string, role: args.role as string, content: args.content as string, model: args.model as string | null, timestamp: args.timestamp as number, metadata: args.metadata as string | null, provider: args.provider as string | null });
    return null;
  });
  const commands = createChatCommands(fake.bridge);
  const store = createConversationStore({
    commands,
    activeProfileId: () => fake.profile.activeProfileId,
    profileInitialized: () => fake.profile.initialized,
    onActiveProfileChange: fake.onProfileChange,
    routingPreference: () => 'fastest',
    hydratePrivilege: () => {},
  });
  stores.push(store);
  return { fake, store, commands, conversations, messages };
}

async function synced(routes: Route[], seed: Parameters<typeof desktop>[0] = {}, options: { log?: (message: string, detail: unknown) => void } = {}) {
  const local = desktop(seed);
  await local.store.loadHistory();
  const vendor = scriptedVendor(routes);
  const folders = createFolderMap();
  const sync = createChatSync({ client: vendor.client, store: local.store, commands: local.commands, folders, now: () => 5_000_000, log: options.log ?? (() => {}) });
  return { ...local, vendor, sync, folders };
}

const row = (id: string, extra: Record<string, unknown> = {}) => ({ conversation_id: id, deployment_id: 'dep-1', created_at: '2026-01-01T00:00:00Z', last_activity_at: '2026-01-02T00:00:00Z', message_count: 2, ...extra });

describe('cloud employee chat sync', () => {
  it('does not create a conversation archived in the cloud and never seen here', async () => {
    const { sync, conversations, vendor } = await synced([{ method: 'GET', path: kList, answers: [json({ data: { conversations: [row('c-old', { archived_at: '2026-01-03T00:00:00Z' })] } })] }]);
    await sync.sync([employee]);
    expect(conversations.has('c-old')).toBe(false);
    expect(vendor.sent).toHaveLength(1);
  });

  it('mirrors a reply of text pieces and an approval wait, and the desktop’s own message once', async () => {
    const sentAt = Date.parse('2026-01-02T10:00:00Z');
    const { sync, messages, conversations, store } = await synced(
      [
        { method: 'GET', path: kList, answers: [json({ data: { conversations: [row('c1', { folder_id: 'f1', folder_name: 'Research' })] } })] },
        {
          method: 'GET',
          path: messagesOf('c1'),
          answers: [
            json({
              data: {
                messages: [
                  { message_id: 'cm1', role: 'user', content: 'Find the report', created_at: new Date(sentAt + 180_000).toISOString(), run_id: 'run-1' },
                  {
                    message_id: 'cm2',
                    role: 'assistant',
                    content: '',
                    run_id: 'run-1',
                    run_summary: { status: 'completed', started_at: '2026-01-02T10:03:01Z', completed_at: '2026-01-02T10:03:30Z' },
                    events: [
                      { type: 'text', text: 'Hel', sequence_number: 1 },
                      { type: 'approval_wait', sequence_number: 2 },
                      { type: 'text', text: 'lo', sequence_number: 3 },
                      { type: 'tool_call', id: 'x', name: 'search' },
                    ],
                  },
                ],
              },
            }),
          ],
        },
      ],
      {
        conversations: [{ id: 'c1', title: 'Find the report', created_at: 1, employee_id: 'dep-1', selected_provider: 'tavro' }],
        messages: [{ id: 'local-1', conversation_id: 'c1', role: 'user', content: 'Find the report', timestamp: sentAt }],
      },
    );
    await sync.sync([employee]);
    const rows = [...messages.values()].filter((message) => message.conversation_id === 'c1');
    expect(rows.map((message) => [message.id, message.content])).toEqual([
      ['local-1', 'Find the report'],
      ['run-1:approval_wait:2', '> **Approval required:** The employee is waiting for approval.'],
      ['run-1:assistant', 'Hello'],
    ]);
    expect(JSON.parse(rows[2]!.metadata!)).toMatchObject({ worker_type: 'employee', request: { prompt: '', employee_id: 'dep-1', run_id: 'run-1' } });
    expect([...conversations.values()].filter((row) => row.employee_id === 'dep-1')).toHaveLength(1);
    expect(store.getMessagesFor('c1').map((message) => message.id)).toContain('run-1:assistant');
  });

  it('stores an identical record only once across syncs and archives a mirrored chat archived later', async () => {
    const messagesReply = json({ data: { messages: [{ message_id: 'cm1', role: 'user', content: 'Hi', created_at: '2026-01-02T00:00:00Z' }] } });
    const { sync, fake, conversations, store } = await synced([
      { method: 'GET', path: kList, answers: [json({ data: { conversations: [row('c2')] } }), json({ data: { conversations: [row('c2', { message_count: 3 })] } }), json({ data: { conversations: [row('c2', { message_count: 4, archived_at: '2026-01-05T00:00:00Z' })] } })] },
      { method: 'GET', path: messagesOf('c2'), answers: [messagesReply] },
    ]);
    await sync.sync([employee]);
    expect(conversations.get('c2')).toMatchObject({ title: 'Hi', employee_id: 'dep-1' });
    await sync.sync([employee]);
    expect(fake.callsOf('save_message')).toHaveLength(1);
    await sync.sync([employee]);
    expect(store.conversations().find((conversation) => conversation.id === 'c2')?.isArchived).toBe(true);
  });

  it('gives a failed run without text its status text as an error reply', async () => {
    const { sync, messages } = await synced([
      { method: 'GET', path: kList, answers: [json({ data: { conversations: [row('c3')] } })] },
      { method: 'GET', path: messagesOf('c3'), answers: [json({ data: { messages: [{ message_id: 'a1', role: 'assistant', content: '', run: { id: 'r9', status: 'failed', status_message: 'Model unavailable' } }] } })] },
    ]);
    await sync.sync([employee]);
    const reply = messages.get('r9:assistant')!;
    expect(reply.content).toBe('Model unavailable');
  });

  it('pages by next_cursor, stops on a repeated cursor and runs one pass at a time', async () => {
    const { sync, vendor } = await synced([
      {
        method: 'GET',
        path: kList,
        answers: [json({ data: { conversations: [], next_cursor: 'p2' } }), json({ data: { conversations: [], next_cursor: 'p2' } })],
      },
    ]);
    const first = sync.sync([employee]);
    const second = sync.sync([employee]);
    expect(second).toBe(first);
    await first;
    expect(vendor.sent.map((request) => new URL(request.url).searchParams.get('cursor'))).toEqual([null, 'p2']);
  });

  it.each([
    // Each cursor's page: its conversation and the cursor it names next (undefined: none).
    ['a cycle A→B→A', { '': 'A', A: 'B', B: 'A' } as Record<string, unknown>, [null, 'A', 'B']],
    ['a cursor that is not a string', { '': 7 } as Record<string, unknown>, [null]],
  ])('ends paging on %s, keeping each conversation once, and the next sync runs', async (_label, nextOf, expected) => {
    const page = (request: Request) => {
      const cursor = new URL(request.url).searchParams.get('cursor') ?? '';
      return json({ data: { conversations: [row(`c-${cursor || 'first'}`)], next_cursor: nextOf[cursor] } });
    };
    const { sync, vendor, conversations } = await synced([
      { method: 'GET', path: kList, answers: [page] },
      { method: 'GET', path: /\/messages$/, answers: [json({ data: { messages: [] } })] },
    ]);
    const listed = () => vendor.sent.filter((request) => new URL(request.url).pathname === kList).map((request) => new URL(request.url).searchParams.get('cursor'));
    await sync.sync([employee]);
    expect(listed()).toEqual(expected);
    expect([...conversations.keys()].filter((id) => id.startsWith('c-')).sort()).toEqual(expected.map((cursor) => `c-${cursor ?? 'first'}`).sort());
    await sync.sync([employee]);
    expect(listed()).toEqual([...expected, ...expected]);
  });

  it('ends a listing that gives a new cursor on every page after the page bound, with a warning', async () => {
    const log = vi.fn();
    const endless = Array.from({ length: kMaxListingPages + 5 }, (_, index) => json({ data: { conversations: [], next_cursor: `p${index + 1}` } }));
    const { sync, vendor } = await synced([{ method: 'GET', path: kList, answers: endless }], undefined, { log });
    await sync.sync([employee]);
    expect(vendor.sent.filter((request) => new URL(request.url).pathname === kList)).toHaveLength(kMaxListingPages);
    expect(log).toHaveBeenCalledWith(expect.stringContaining('keeping what was read'), expect.anything());
  });

  it('leaves alone an id that belongs to a local agent thread', async () => {
    const { sync, fake, vendor } = await synced(
      [
        { method: 'GET', path: kList, answers: [json({ data: { conversations: [row('taken')] } })] },
        { method: 'GET', path: messagesOf('taken'), answers: [json({ data: { messages: [] } })] },
      ],
      {},
    );
    fake.handlers.set('create_conversation', () => {
      throw 'UNIQUE constraint failed: conversations.id';
    });
    fake.handlers.set('get_conversation', () => null);
    await sync.sync([employee]);
    await sync.sync([employee]);
    expect(vendor.sent.filter((request) => new URL(request.url).pathname === messagesOf('taken'))).toHaveLength(1);
  });

  it('derives a title cut at a space before 60 characters', () => {
    const line = `${'word '.repeat(11)}tail-of-a-long-first-line-here-xx`;
    expect(line.length).toBeGreaterThan(60);
    expect(derivedTitle(undefined, [{ message_id: 'm', role: 'user', content: `\n  ${line}\nmore` }])).toBe('word word word word word word word word word word word');
    expect(derivedTitle('  ', [])).toBeNull();
    expect(derivedTitle('Cloud title', [])).toBe('Cloud title');
  });
});
