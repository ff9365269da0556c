import { describe, expect, it } from 'vitest';
import { createSettingsStore } from '../settings/settingsStore';
import { memoryArea as settingsArea } from '../test/memoryArea';
import { memoryPageClient } from '../settings/memoryPort';
import { createMemoryArea } from './area';

async function made(reply: () => Response, desktop = true) {
  const settings = createSettingsStore({ area: settingsArea(), platform: 'linux' });
  await settings.loaded();
  const sent: { path: string; body: unknown; profile?: string }[] = [];
  const area = createMemoryArea({
    fetch: async (input, init) => {
      const profile = (init?.headers as Record<string, string> | undefined)?.['x-tavro-scoped-profile'];
      sent.push({ path: new URL(String(input)).pathname, body: JSON.parse(String(init?.body)), ...(profile !== undefined ? { profile } : {}) });
      return reply();
    },
    apiBase: 'http://127.0.0.1:9',
    settings,
    desktop: () => desktop,
    signedIn: () => true,
    activeProfileId: () => 'p1',
    excluded: (id) => id === 'private',
    report: () => undefined,
    clientFor: () => {
      throw new Error('no database in this test');
    },
  });
  return { area, sent, settings };
}

describe('the memory area', () => {
  it('registers the client the settings and the privacy row read, with the breaker behind it', async () => {
    const { area } = await made(() => new Response('{"message":"down"}', { status: 503 }));
    expect(memoryPageClient()).toBe(area.client);
    expect(await area.chat.context('c1', 'hello there')).toEqual({});
    expect(memoryPageClient()?.serviceState('p1')).toBe('degraded');
  });

  it("fills a chat turn's memory: recall and bootstrap first, the answer's capture after", async () => {
    const { area, sent } = await made(
      () =>
        new Response(
          JSON.stringify({ data: { memories: [{ id: 'm1', content: 'tea', memory_type: 'preference' }], episodic: [{ content: 'said hi' }], stored_memory_ids: ['e1'] } }),
        ),
    );
    const context = await area.chat.context('c1', 'which tea?');
    expect(context.recallPrompt).toBe('## Relevant memories for this request\n- [preference] tea');
    expect(context.usage?.used.map((entry) => entry.id)).toContain('m1');
    const captured = await area.chat.capture('hi', {
      conversationId: 'c1',
      model: 'm',
      userQuery: 'hello',
      sessionId: 'c1',
      projectContext: null,
      sourceExternalId: 'desktop:orchestrator:x',
      sourceUri: 'tavro://desktop/conversations/c1',
    });
    expect(captured?.captureStatus).toBe('remembered');
    expect(captured?.captured?.[0]).toMatchObject({ id: 'e1', type: 'episodic', summary: 'said hi' });
    expect(sent.map((request) => request.path).sort()).toEqual([
      '/publishers/tavro-memory/bootstrap',
      '/publishers/tavro-memory/process_conversation',
      '/publishers/tavro-memory/recall',
    ]);
    expect(await area.chat.capture('hi', { conversationId: 'private', model: 'm', userQuery: 'x', sessionId: 'x', projectContext: null, sourceExternalId: 'x', sourceUri: 'x' })).toBeNull();
  });

  it("reads and writes the memory of the conversation's owner named by the turn, else the active profile's", async () => {
    const { area, sent } = await made(() => new Response(JSON.stringify({ data: { memories: [], stored_memory_ids: [] } })));
    const capture = { conversationId: 'c1', model: 'm', userQuery: 'q', sessionId: 'c1', projectContext: null, sourceExternalId: 'x', sourceUri: 'x' };
    await area.chat.context('c1', 'which tea?', 'owner-a');
    await area.chat.capture('hi', { ...capture, profileId: 'owner-a' });
    expect(sent.map((request) => [request.path, request.profile]).sort()).toEqual([
      ['/publishers/tavro-memory/bootstrap', 'owner-a'],
      ['/publishers/tavro-memory/process_conversation', 'owner-a'],
      ['/publishers/tavro-memory/recall', 'owner-a'],
    ]);
    sent.length = 0;
    await area.chat.context('c1', 'which tea?', null);
    await area.chat.capture('hi', capture);
    expect(new Set(sent.map((request) => request.profile))).toEqual(new Set(['p1']));
  });

  it('provisions no memory database outside the desktop shell', async () => {
    const { area } = await made(() => new Response('{}'), false);
    expect(await area.client.memoryDatabase('p1')).toBeNull();
    expect(await area.agents.memoryProvisioning('p1')).toBeNull();
  });

  it("sends an agent's answer for the active profile at once and keeps another profile's for later", async () => {
    const { area, sent } = await made(() => new Response(JSON.stringify({ data: { stored_memory_ids: [] } })));
    const source = { conversationId: 'c1', agentType: 'claude-code', messageId: 'a1', userQuery: 'which tea?' };
    await area.agents.extractAnswer('Jasmine.', { ...source, profileId: 'p1' });
    expect(sent).toHaveLength(1);
    expect(sent[0]!.body).toMatchObject({
      transcript: 'User: which tea?\n\nAssistant: Jasmine.\n\nMetadata:\nModel: agent:claude-code',
      source_external_id: 'desktop:agent:a1',
    });
    await area.agents.extractAnswer('Green.', { ...source, profileId: 'p2' });
    expect(sent).toHaveLength(1);
    expect(area.cloud.queuedCount('p2')).toBe(1);
  });
});
