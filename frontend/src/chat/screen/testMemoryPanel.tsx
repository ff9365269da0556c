// A reply's memory row over the conversation store and the scripted bridge, for the tests that
// bring the memory port it talks to; each saved row can be read back as a fresh store reads it.
import { act } from 'react';
import { render } from '../../test/render';
import { createTestBridge } from '../../test/testBridge';
import { createTestChatStores } from '../../conversations/testStores';
import type { MessageRow, SaveMessageArgs } from '../../conversations/commands';
import type { ChatMessage, MessageMemory } from '../../conversations/messages';
import type { MessageMemoryPort } from '../sources';
import { MemoryRow, MessageMemoryContext, type MessageMemoryTarget } from './MemoryPanel';

const reply = (memory: unknown): ChatMessage => ({
  id: 'a1',
  type: 'assistant',
  role: 'assistant',
  content: 'Use the blue kettle.',
  timestamp: 2,
  status: 'complete',
  memory: memory as MessageMemory,
});

export async function showMemoryRow(memory: unknown, port: MessageMemoryPort, cleanups: Array<() => void>) {
  const fake = createTestBridge();
  const rows = new Map<string, MessageRow>();
  fake.handlers.set('save_message', (args) => {
    const saved = args as unknown as SaveMessageArgs;
    rows.set(saved.id, { ...saved, conversation_id: saved.conversationId });
    return null;
  });
  fake.handlers.set('get_messages', () => [...rows.values()]);
  const { conversations } = createTestChatStores(fake.bridge, cleanups);
  conversations.upsertFromDb({ id: 'c1', title: 'c1', created_at: 1, selected_model: 'auto' });
  conversations.setMessages('c1', [reply(memory)]);
  const target: MessageMemoryTarget = {
    port: () => port,
    save: async (message) => {
      if (message.memory !== undefined) conversations.updateMessage(message.id, { memory: message.memory }, 'c1');
      await conversations.persistMessage(message, 'c1');
    },
  };
  const Row = () => <MemoryRow message={conversations.getMessagesFor('c1')[0]!} />;
  const tree = () => (
    <MessageMemoryContext.Provider value={target}>
      <Row />
    </MessageMemoryContext.Provider>
  );
  const view = await render(tree());
  // The list draws its rows again when the store changed.
  const redraw = async () => act(async () => view.root.render(tree()));
  // The saved record as a fresh store reads it, or null when nothing was saved.
  const readBack = async (): Promise<Record<string, unknown> | null> => {
    const again = createTestChatStores(fake.bridge, cleanups).conversations;
    again.upsertFromDb({ id: 'c1', title: 'c1', created_at: 1, selected_model: 'auto' });
    await again.loadMessagesFor('c1');
    const found = again.getMessagesFor('c1').find((message) => message.id === 'a1')?.memory;
    return (found as unknown as Record<string, unknown> | undefined) ?? null;
  };
  return { container: view.container, saved: () => rows.size, redraw, readBack };
}
