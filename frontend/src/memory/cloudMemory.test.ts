import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCloudMemory, kBreakerMs, kNotAvailable, kProbeQuery, memoryCaptureExcluded, type CloudMemoryDeps } from './cloudMemory';
import { createPrivacyStore } from '../conversations/privacyStore';
import type { ChatCommands } from '../conversations/commands';
import { classifyFailure, MemoryRequestError, normaliseMemory, parseReplyText, unwrapReply } from './replies';

interface Sent {
  path: string;
  body: Record<string, unknown>;
  headers: Headers;
  signal: AbortSignal | undefined;
}

type Answer = { status?: number; body: unknown } | 'hang' | Error;

function harness(options: { memoryEnabled?: boolean; signedIn?: boolean; active?: string | null; excluded?: (id: string) => boolean } = {}) {
  const sent: Sent[] = [];
  const answers: Answer[] = [];
  const reports: { kind: string; message: string; options: unknown }[] = [];
  const log = { debug: vi.fn(), info: vi.fn(), warn: vi.fn() };
  const settings = { memoryEnabled: options.memoryEnabled ?? true, sourceRetentionEnabled: false };
  let active: string | null = options.active === undefined ? 'p1' : options.active;
  const fetch: CloudMemoryDeps['fetch'] = async (input, init) => {
    const url = new URL(String(input));
    const signal = init?.signal ?? undefined;
    sent.push({ path: url.pathname, body: JSON.parse(String(init?.body)) as Record<string, unknown>, headers: new Headers(init?.headers), signal });
    const answer = answers.shift() ?? { body: { data: {} } };
    if (answer instanceof Error) throw answer;
    if (answer === 'hang')
      return new Promise<Response>((_resolve, reject) => signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
    return new Response(text, { status: answer.status ?? 200 });
  };
  const memory = createCloudMemory({
    fetch,
    apiBase: 'http://127.0.0.1:9',
    settings: () => settings,
    signedIn: () => options.signedIn ?? true,
    activeProfileId: () => active,
    excluded: options.excluded ?? ((id) => id === 'secret'),
    report: (kind, message, given) => reports.push({ kind, message, options: given }),
    log,
  });
  return { memory, sent, answers, reports, log, settings, setActive: (id: string | null) => (active = id) };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('reply unwrapping', () => {
  it.each([
    ['plain data', { data: { memory_id: 'm1' } }, { memory_id: 'm1' }],
    ['a publisher envelope', { data: { status: 200, body: { memory_id: 'm2' } } }, { memory_id: 'm2' }],
    ['a paginated list', { data: { data: [{ id: 'a' }], pagination: { next: null } } }, [{ id: 'a' }]],
    ['an envelope around a paginated list', { data: { status: 201, body: { data: [1], pagination: {} } } }, [1]],
    ['data beside other members stays whole', { data: { data: [1], meta: {} } }, { data: [1], meta: {} }],
    ['a reply without data is the result', { memories: [] }, { memories: [] }],
  ])('%s', (_name, reply, result) => {
    expect(unwrapReply('remember memory', reply)).toEqual(result);
  });

  it.each([
    ['an inner failure with a message', { data: { status: 503, body: { message: 'busy' } } }, 'Failed to recall memories: busy (upstream status 503)', 503],
    ['an inner failure without a text', { data: { status: 404, body: {} } }, 'Failed to recall memories: upstream status 404', 404],
    ['an empty reply', null, 'Failed to recall memories', null],
  ])('%s fails with its text', (_name, reply, message, status) => {
    let caught: unknown;
    try {
      unwrapReply('recall memories', reply);
    } catch (error) {
      caught = error;
    }
    expect(caught).toBeInstanceOf(MemoryRequestError);
    expect((caught as MemoryRequestError).message).toBe(message);
    expect((caught as MemoryRequestError).status).toBe(status);
  });

  it('refuses a body that is no JSON, too deep or too large, naming the operation', () => {
    expect(() => parseReplyText('forget memory', '{"data":', 200)).toThrow('Failed to forget memory: malformed reply');
    expect(() => parseReplyText('forget memory', '['.repeat(40) + ']'.repeat(40), 200)).toThrow('Failed to forget memory: reply nested too deeply');
    expect(() => parseReplyText('forget memory', ' '.repeat(4 * 1024 * 1024 + 1), 200)).toThrow(/larger than/);
    expect(() => parseReplyText('forget memory', '{"error":"nope"}', 401)).toThrow('Failed to forget memory: nope (upstream status 401)');
  });

  // The reply reader is the page's reader of the publisher's bytes: whatever arrives, it gives a
  // value or the operation's own failure, never another exception.
  it('reads any reply as a value or its failure (seeded random replies)', () => {
    let seed = 0x5eed;
    const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
    const pieces = ['{', '}', '[', ']', '"data"', '"status"', '"body"', ':', ',', '503', '200', '"x"', 'null', '"pagination"', '\\', '"'];
    for (let round = 0; round < 3000; round += 1) {
      let text = '';
      const length = Math.floor(random() * 24);
      for (let index = 0; index < length; index += 1) text += pieces[Math.floor(random() * pieces.length)];
      const status = [200, 201, 401, 500, 503][Math.floor(random() * 5)]!;
      try {
        unwrapReply('recall memories', parseReplyText('recall memories', text, status));
      } catch (error) {
        expect(error).toBeInstanceOf(MemoryRequestError);
        expect((error as Error).message.startsWith('Failed to recall memories')).toBe(true);
      }
    }
  });
});

describe('failure classes', () => {
  it.each([
    [new MemoryRequestError('Failed to x', 401), 'unauthorized', null],
    [new Error('Failed to x: api key required'), 'unauthorized', null],
    [new Error('request denied with 403 by the gate'), 'unauthorized', null],
    [new MemoryRequestError('Failed to x: busy (upstream status 503)', 503), 'outage', 'http_503'],
    [new Error('upstream status 502 from the relay'), 'outage', 'http_5xx'],
    [new Error('database_error: pool exhausted'), 'outage', 'database_error'],
    [new Error('connect ECONNREFUSED 127.0.0.1:9'), 'outage', 'transport'],
    [new Error('status 5030 is no status'), 'other', null],
    [new Error('4013 items'), 'other', null],
  ])('%s is %s', (error, failureClass, errorClass) => {
    const found = classifyFailure(error);
    expect(found.failureClass).toBe(failureClass);
    expect(found.errorClass).toBe(errorClass);
  });
});

describe('the breaker', () => {
  it('opens for 60 s on a 503, reads recovering after, and clears on the next success', async () => {
    const { memory, sent, answers, reports } = harness();
    answers.push({ status: 503, body: { message: 'overloaded' } });
    expect(await memory.recall({ query: 'q' })).toEqual({ status: 'degraded', reason: 'service-outage' });
    expect(memory.serviceState('p1')).toBe('degraded');
    expect(reports).toEqual([
      {
        kind: 'PublisherServiceDegraded',
        message: 'Publisher tavro-memory degraded during recall: http_503 (upstream status 503)',
        options: { http: { method: 'POST', url: '/publishers/tavro-memory/recall', status: 503 } },
      },
    ]);
    // No request while it is open, for recall and bootstrap alike.
    expect(await memory.recall({ query: 'q' })).toEqual({ status: 'degraded', reason: 'circuit-open' });
    expect(await memory.bootstrap('p1')).toBeNull();
    expect(sent).toHaveLength(1);
    // Another profile is not held back.
    expect(memory.serviceState('p2')).toBe('healthy');
    vi.advanceTimersByTime(kBreakerMs - 1);
    expect(memory.serviceState('p1')).toBe('degraded');
    vi.advanceTimersByTime(1);
    expect(memory.serviceState('p1')).toBe('recovering');
    answers.push({ body: { data: { memories: [] } } });
    expect((await memory.recall({ query: 'q' })).status).toBe('ok');
    expect(memory.serviceState('p1')).toBe('healthy');
  });

  it('keeps the first outage time across repeated outages and reports only the first', async () => {
    const { memory, answers, reports } = harness();
    answers.push({ status: 503, body: {} });
    await memory.recall({ query: 'q' });
    const since = memory.healthRecord('p1')!.degradedSince;
    vi.advanceTimersByTime(kBreakerMs + 5);
    answers.push({ status: 500, body: {} });
    await memory.recall({ query: 'q' });
    expect(memory.healthRecord('p1')!.degradedSince).toBe(since);
    expect(memory.healthRecord('p1')!.lastError.errorClass).toBe('http_500');
    // Recovering is not degraded, so the second outage is reported again; one during an open breaker is not.
    expect(reports).toHaveLength(2);
  });

  it('a 401 never opens it, is sent once and keeps its message', async () => {
    const { memory, sent, answers, log } = harness();
    answers.push({ status: 401, body: { message: 'Invalid token' } });
    expect(await memory.recall({ query: 'q' })).toEqual({ status: 'unavailable', reason: 'unauthorized' });
    expect(sent).toHaveLength(1);
    expect(memory.serviceState('p1')).toBe('healthy');
    expect(log.warn).toHaveBeenCalledWith('[Memory] Failed to recall memories:', expect.objectContaining({ message: 'Failed to recall memories: Invalid token (upstream status 401)' }));
    answers.push({ status: 401, body: { message: 'Invalid token' } });
    await expect(memory.remember('note')).rejects.toThrow('Failed to remember memory: Invalid token (upstream status 401)');
    expect(sent).toHaveLength(2);
  });

  it('the health probe bypasses an open breaker', async () => {
    const { memory, sent, answers } = harness();
    answers.push({ status: 503, body: {} });
    await memory.recall({ query: 'q' });
    answers.push({ body: { data: { memories: [] } } });
    expect(await memory.probe('p1')).toBe(true);
    expect(sent[1]!.body).toEqual({ query: kProbeQuery, project_id: null, limit: 1 });
    expect(memory.serviceState('p1')).toBe('healthy');
  });

  it('the health probe answers false at its deadline and aborts the request', async () => {
    const { memory, sent, answers } = harness();
    answers.push('hang');
    const probe = memory.probe('p1');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await probe).toBe(false);
    expect(sent[0]!.signal?.aborted).toBe(true);
  });
});

describe('recall for a prompt', () => {
  it('aborts the request at the deadline and gives nothing', async () => {
    const { memory, sent, answers, log } = harness();
    answers.push('hang');
    const recall = memory.recallPrompt('what did I say?');
    await vi.advanceTimersByTimeAsync(2_500);
    expect(await recall).toBeNull();
    expect(sent[0]!.signal?.aborted).toBe(true);
    expect(log.warn).toHaveBeenCalledWith('[Memory] recall deadline 2500ms exceeded — proceeding without recalled context');
    // A late abort is no outage.
    expect(memory.serviceState('p1')).toBe('healthy');
  });

  it('builds the prompt from the normalised memories, scoped to the profile, the query cut to 5,000 characters', async () => {
    const { memory, sent, answers } = harness();
    answers.push({
      body: { data: { memories: [{ id: 'm1', content: 'likes tea', memory_type: 'preference', relevance_score: 0.9 }, { id: 'm2' }, 'plain text'] } },
    });
    const recall = await memory.recallPrompt(`  ${'x'.repeat(6_000)}  `, { profileId: 'p2' });
    expect(recall?.prompt).toBe('## Relevant memories for this request\n- [preference] likes tea\n- [memory] plain text');
    expect(recall?.memories[0]).toEqual({ id: 'm1', type: 'preference', summary: 'likes tea', confidence: 0.9 });
    expect((sent[0]!.body.query as string).length).toBe(5_000);
    expect(sent[0]!.headers.get('x-tavro-scoped-profile')).toBe('p2');
    expect(sent[0]!.path).toBe('/publishers/tavro-memory/recall');
  });

  it('sends nothing with memory off, signed out or for a blank text', async () => {
    for (const given of [{ memoryEnabled: false }, { signedIn: false }]) {
      const { memory, sent } = harness(given);
      expect(await memory.recallPrompt('hello')).toBeNull();
      expect(await memory.recall({ query: 'hello' })).toEqual({ status: 'unavailable', reason: 'memory-disabled' });
      await expect(memory.remember('x')).rejects.toThrow(kNotAvailable);
      await expect(memory.forget('m1')).rejects.toThrow(kNotAvailable);
      await expect(memory.learnFromError('e', 'f')).rejects.toThrow(kNotAvailable);
      await expect(memory.replace('m1', 'x', 'semantic')).rejects.toThrow(kNotAvailable);
      expect(sent).toHaveLength(0);
    }
    const { memory, sent } = harness();
    expect(await memory.recallPrompt('   ')).toBeNull();
    expect(sent).toHaveLength(0);
  });

  it('a malformed reply is a failure class, never a throw into the turn', async () => {
    const { memory, answers } = harness();
    answers.push({ body: '<html>gateway</html>' });
    expect(await memory.recallPrompt('hello')).toBeNull();
    answers.push({ body: '<html>gateway</html>' });
    expect(await memory.recall({ query: 'hello' })).toEqual({ status: 'unavailable', reason: 'other' });
    answers.push({ body: { data: { memories: 'not a list' } } });
    expect(await memory.recall({ query: 'hello' })).toEqual({ status: 'ok', memories: [] });
    answers.push({ body: '{"data":' });
    expect(await memory.bootstrap('p1')).toBeNull();
  });
});

describe('bootstrap', () => {
  it.each([
    [
      'memories by type',
      { memories_by_type: { semantic: ['uses vim', { content: 'on linux' }], preference: [{ summary: 'short answers' }] }, total_memories: 3 },
      '## Relevant memories\n- [semantic] uses vim\n- [semantic] on linux\n- [preference] short answers',
      3,
    ],
    ['a prompt of its own', { assembled_prompt: 'You know things.', totalMemories: 0, source: 'cache' }, '## Relevant memories\nYou know things.', 0],
    ['a flat list', { memories: [{ content: 'a', memory_type: 'code' }] }, '## Relevant memories\n- [code] a', 1],
  ])('reads %s', async (_name, reply, prompt, total) => {
    const { memory, answers, sent } = harness();
    answers.push({ body: { data: reply } });
    const context = await memory.bootstrap('p1', { projectId: 'proj', orgId: 'org', tokenBudget: 800 });
    expect(context?.prompt).toBe(prompt);
    expect(context?.totalMemories).toBe(total);
    expect(sent[0]!.body).toEqual({ project_id: 'proj', org_id: 'org', token_budget: 800 });
  });

  it('gives nothing for an empty context and at its deadline', async () => {
    const { memory, answers } = harness();
    answers.push({ body: { data: {} } });
    expect(await memory.bootstrap('p1')).toBeNull();
    answers.push('hang');
    const late = memory.bootstrap('p1');
    await vi.advanceTimersByTimeAsync(2_500);
    expect(await late).toBeNull();
  });
});

describe('writes', () => {
  it('remembers with a normalised type and replaces by remembering, then forgetting', async () => {
    const { memory, sent, answers, log } = harness();
    answers.push({ body: { data: { memory_id: 'new1' } } }, { body: { data: {} } });
    expect(await memory.replace('old1', 'fixed', 'mood', { from: 'x' })).toEqual({ memoryId: 'new1', replacedMemoryForgotten: true });
    expect(sent[0]!.body).toMatchObject({ content: 'fixed', memory_type: 'semantic', metadata: { from: 'x', supersedes_memory_id: 'old1' }, skip_conflict_check: true });
    expect(sent[1]).toMatchObject({ path: '/publishers/tavro-memory/forget', body: { memory_id: 'old1' } });
    answers.push({ body: { data: { memory_id: 'new2' } } }, { status: 500, body: {} });
    expect(await memory.replace('old2', 'fixed', 'code')).toEqual({ memoryId: 'new2', replacedMemoryForgotten: false });
    expect(log.warn).toHaveBeenCalledWith('[Memory] stored correction new2 but could not forget old2:', expect.any(Error));
  });

  it('processes a conversation, pairing stored ids with the memories in order', async () => {
    const { memory, sent, answers } = harness();
    answers.push({
      body: { data: { semantic: [{ content: 'a' }], error_fixes: [{ summary: 'b' }], preferences: ['c'], stored_memory_ids: ['1', '2', '3'] } },
    });
    const result = await memory.extractFromAnswer('the answer', { conversationId: 'c1', userQuery: 'the question', model: 'gpt', sourceId: 'desktop:orchestrator:m1' });
    expect(sent[0]!.body).toMatchObject({
      transcript: 'User: the question\n\nAssistant: the answer\n\nMetadata:\nModel: gpt',
      retain_source: false,
      source_external_id: 'desktop:orchestrator:m1',
      source_uri: 'tavro://desktop/conversations/c1',
    });
    expect(result?.extractedCount).toBe(3);
    expect(result?.messageMemory?.captureStatus).toBe('remembered');
    expect(result?.messageMemory?.captured?.map((entry) => [entry.id, entry.type, entry.summary])).toEqual([
      ['1', 'semantic', 'a'],
      ['2', 'error_fix', 'b'],
      ['3', 'preference', 'c'],
    ]);
  });

  it('sends nothing for an excluded conversation or a blank answer', async () => {
    const { memory, sent } = harness();
    expect(await memory.extractFromAnswer('text', { conversationId: 'secret' })).toBeNull();
    expect(await memory.extractFromAnswer('  ', { conversationId: 'c1' })).toBeNull();
    expect(sent).toHaveLength(0);
  });

  it("keeps an inactive profile's answers, 20 at most and one per source id, until it is active", async () => {
    const { memory, sent, setActive } = harness();
    for (let index = 0; index < 22; index += 1)
      await memory.extractForProfile(`answer ${index}`, { conversationId: 'c1', profileId: 'p2', sourceId: `desktop:agent:${index}` });
    await memory.extractForProfile('again', { conversationId: 'c1', profileId: 'p2', sourceId: 'desktop:agent:21' });
    expect(memory.queuedCount('p2')).toBe(20);
    expect(sent).toHaveLength(0);
    setActive('p2');
    await memory.flushQueued('p2');
    expect(sent).toHaveLength(20);
    expect(sent[0]!.body.transcript).toBe('Assistant: answer 2');
    expect(sent.every((request) => request.headers.get('x-tavro-scoped-profile') === 'p2')).toBe(true);
    expect(memory.queuedCount('p2')).toBe(0);
  });
});

describe('erased conversations', () => {
  const privacy = () => createPrivacyStore({ area: { read: async () => null, write: async () => undefined }, commands: {} as ChatCommands });

  it("captures nothing of a conversation erased while its reply was on the way", async () => {
    const store = privacy();
    const { memory, sent } = harness({ excluded: memoryCaptureExcluded(store) });
    await memory.extractFromAnswer('kept', { conversationId: 'c1' });
    expect(sent).toHaveLength(1);
    store.markConversationErased('c1');
    expect(await memory.extractFromAnswer('late reply', { conversationId: 'c1' })).toBeNull();
    expect(await memory.processConversation({ conversationId: 'c1', transcript: 'Assistant: late' })).toBeNull();
    expect(sent).toHaveLength(1);
  });

  it('drops a capture queued before the erase when its turn comes', async () => {
    const store = privacy();
    const { memory, sent, setActive } = harness({ excluded: memoryCaptureExcluded(store) });
    await memory.extractForProfile('queued', { conversationId: 'gone', profileId: 'p2', sourceId: 's1' });
    await memory.extractForProfile('other', { conversationId: 'kept', profileId: 'p2', sourceId: 's2' });
    store.markConversationErased('gone');
    setActive('p2');
    await memory.flushQueued('p2');
    expect(sent.map((request) => request.body.transcript)).toEqual(['Assistant: other']);
  });

  it('still skips what is excluded from memory', async () => {
    const store = privacy();
    await store.setConversationPrivacy('quiet', { excludeMemory: true });
    const { memory, sent } = harness({ excluded: memoryCaptureExcluded(store) });
    expect(await memory.extractFromAnswer('text', { conversationId: 'quiet' })).toBeNull();
    expect(sent).toHaveLength(0);
  });
});

describe('normalising a memory', () => {
  it.each([
    [{ memory_id: 'x', text: 't', updated_at: 5, provenance: { session_id: 's' } }, { id: 'x', type: 'memory', summary: 't', recency: 5, source: 's' }],
    [{ summary: 's', type: 'code', confidence: 0.5, metadata: { source: 'file.ts' } }, { type: 'code', summary: 's', confidence: 0.5, source: 'file.ts' }],
    [{ content: 'c', source: { title: 'T' }, created_at: 'yesterday' }, { type: 'memory', summary: 'c', source: 'T', recency: 'yesterday' }],
    [{ id: 'no-summary' }, null],
    [42, null],
  ])('%j', (raw, entry) => {
    expect(normaliseMemory(raw)).toEqual(entry);
  });
});
