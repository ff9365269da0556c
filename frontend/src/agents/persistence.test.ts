/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../test/testBridge';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('agent transcript persistence', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });

  const spawnThread = async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    const id = await harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-1' });
    expect(id).toBe('thread-1');
    return id!;
  };

  it('creates the row with null metadata when every member is empty', async () => {
    await spawnThread();
    const [created] = harness.bridge.callsOf('create_agent_conversation');
    expect(created).toMatchObject({ profileId: 'p1', id: 'thread-1', title: 'LM Studio Agent', agentType: 'lmstudio', agentCwd: '/projects/a', projectRoot: '/projects/a', agentMetadata: null });
  });

  it.each([
    ['clears', () => null, []],
    ['refuses', () => Promise.reject('the history is locked'), ['u1']],
  ])('Clear empties the transcript only after the backend %s', async (_name, answer, left) => {
    const id = await spawnThread();
    harness.bridge.handlers.set('save_message', () => null);
    harness.store.appendMessage(id, { id: 'u1', type: 'user', content: 'hello', timestamp: 1 });
    harness.bridge.handlers.set('clear_conversation_history', answer);
    const cleared = harness.store.clearSessionMessages(id);
    if (left.length > 0) await expect(cleared).rejects.toBe('the history is locked');
    else await cleared;
    expect(harness.store.getMessagesForConversation(id).map((m) => m.id)).toEqual(left);
  });

  it('chains the writes of one message so the last version is stored last', async () => {
    const id = await spawnThread();
    const gate = deferred<void>();
    const started: string[] = [];
    const rows: string[] = [];
    harness.bridge.handlers.set('save_message', async (args) => {
      started.push(String(args.content));
      if (args.content === 'draft') await gate.promise;
      rows.push(String(args.content));
      return null;
    });
    const base = { id: 'reply-1', type: 'assistant' as const, timestamp: 10 };
    harness.store.appendMessage(id, { ...base, content: 'draft' });
    harness.store.appendMessage(id, { ...base, content: 'longer draft' });
    harness.store.appendMessage(id, { ...base, content: 'final answer' });
    await vi.waitFor(() => expect(started).toEqual(['draft']));
    gate.resolve();
    await vi.waitFor(() => expect(rows).toEqual(['draft', 'longer draft', 'final answer']));
    expect(harness.store.messages().filter((m) => m.id === 'reply-1').map((m) => m.content)).toEqual(['final answer']);
  });

  it('keeps thoughts and skill-context echoes out of the database', async () => {
    const id = await spawnThread();
    harness.store.appendMessage(id, { id: 't1', type: 'thought', content: 'thinking…', timestamp: 11 });
    harness.store.appendMessage(id, { id: 'e1', type: 'assistant', content: '# Active Skills\nlist_agent_publishers, call_publisher', timestamp: 12 });
    harness.store.appendMessage(id, { id: 'a1', type: 'assistant', content: 'answer <system-reminder>x</system-reminder>', timestamp: 13 });
    await vi.waitFor(() => expect(harness.messages.get(id)?.map((m) => m.id)).toEqual(['a1']));
    expect(harness.messages.get(id)?.[0]).toMatchObject({ content: 'answer', role: 'assistant', provider: 'lmstudio', metadata: null });
    expect(harness.store.messages().map((m) => m.id)).toEqual(['t1', 'a1']);

    // After a reload only the stored answer comes back.
    await harness.store.terminateSession(id);
    await harness.store.hydratePersistedHistory(id);
    expect(harness.store.getMessagesForConversation(id).map((m) => m.id)).toEqual(['a1']);
  });

  it('keeps the messages the database lacks in the metadata for the next resume', async () => {
    const id = await spawnThread();
    harness.bridge.handlers.set('save_message', () => Promise.reject(new Error('disk full')));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    harness.store.appendMessage(id, { id: 'u1', type: 'user', content: 'hello', timestamp: 20 });
    harness.store.appendMessage(id, { id: 'th', type: 'thought', content: 'hm', timestamp: 21 });
    await harness.store.persistUnstoredTranscript(id);
    const metadata = JSON.parse(harness.conversations.get(id)!.agent_metadata!) as { pendingBootstrapMessages: { id: string }[] };
    expect(metadata.pendingBootstrapMessages.map((m) => m.id)).toEqual(['u1', 'th']);
    // A second call adds nothing twice.
    await harness.store.persistUnstoredTranscript(id);
    expect(harness.bridge.callsOf('set_agent_conversation_metadata')).toHaveLength(1);
  });

  it('shows an error once and sets the session error', async () => {
    const id = await spawnThread();
    harness.store.addErrorMessage(id, 'boom');
    harness.store.addErrorMessage(id, 'boom');
    expect(harness.store.messages().filter((m) => m.type === 'error').map((m) => m.content)).toEqual(['[LM Studio] boom']);
    expect(harness.store.error()).toBe('[LM Studio] boom');
  });
});
