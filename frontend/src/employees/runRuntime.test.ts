import { describe, expect, it, vi } from 'vitest';
import { createCloudAdapter } from './cloudAdapter';
import { createRunRuntime, EmployeeRunFailure, type FollowCallbacks, type RuntimeOptions } from './runRuntime';
import { json, kTestApiBase, scriptedVendor, type Route } from './testVendor';

const kRuns = '/publishers/tavro-cloud/deployments/dep-1/runs';
const kStream = `${kRuns}/run-1/stream`;
const sse = (text: string) => new Response(text, { status: 200, headers: { 'content-type': 'text/event-stream' } });
const textEvent = (seq: number | null, text: string, id?: number) =>
  `${id === undefined ? '' : `id: ${id}\n`}event: run.event\ndata: ${JSON.stringify({ type: 'text', text, ...(seq === null ? { event_type: 'delta', kind: 'message', item_id: 'i1' } : { sequence_number: seq }) })}\n\n`;
const run = (status: string, extra: Record<string, unknown> = {}) => json({ data: { status, ...extra } });

function setup(routes: Route[], options: RuntimeOptions = {}) {
  const vendor = scriptedVendor([{ method: 'POST', path: kRuns, answers: [json({ data: { run_id: 'run-1', status: 'queued' } })] }, ...routes]);
  const adapter = createCloudAdapter({ client: vendor.client, fetch: vendor.fetch, apiBase: kTestApiBase, profileId: 'p1' });
  const streamErrors: unknown[] = [];
  const runtime = createRunRuntime(adapter, { pollIntervalMs: 1, streamIdleTimeoutMs: 2_000, onStreamOpenError: (error) => streamErrors.push(error), ...options });
  const texts: string[] = [];
  const callbacks: FollowCallbacks = { onText: (chunk) => texts.push(chunk) };
  return { vendor, runtime, texts, callbacks, streamErrors };
}

describe('employee run runtime', () => {
  it('adds each text piece once across a reconnect that repeats sequence numbers', async () => {
    const { runtime, texts, callbacks, vendor } = setup([
      { method: 'GET', path: kStream, answers: [sse(textEvent(1, 'Hel', 1)), sse(textEvent(1, 'Hel', 1) + textEvent(2, 'lo', 2) + 'event: end\ndata: {}\n\n')] },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('completed', { output: 'Hello' })] },
    ]);
    const result = await runtime.runEmployeeMessage('dep-1', 'hi', { conversationId: 'c1', ...callbacks });
    expect(result).toMatchObject({ text: 'Hello', status: 'completed', runId: 'run-1' });
    expect(texts).toEqual(['Hel', 'lo']);
    const opens = vendor.sent.filter((request) => new URL(request.url).pathname === kStream);
    expect(opens.map((request) => request.headers.get('Last-Event-ID'))).toEqual([null, '1']);
    expect(opens[0]!.headers.get('x-tavro-scoped-profile')).toBe('p1');
    expect(opens[0]!.headers.get('Accept')).toBe('text/event-stream');
  });

  it('counts a content-keyed duplicate once', async () => {
    const { runtime, texts, callbacks } = setup([
      { method: 'GET', path: kStream, answers: [sse(textEvent(null, 'same') + textEvent(null, 'same') + 'event: end\ndata: {}\n\n')] },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('completed')] },
    ]);
    expect((await runtime.runEmployeeMessage('dep-1', 'hi', callbacks)).text).toBe('same');
    expect(texts).toEqual(['same']);
  });

  it.each([
    ['two identical pieces with their own ids are both shown', [sse(textEvent(null, 'ha', 1) + textEvent(null, 'ha', 2) + 'event: end\ndata: {}\n\n')], ['ha', 'ha']],
    [
      'a reconnect replaying the same ids shows each once',
      [sse(textEvent(null, 'ha', 1)), sse(textEvent(null, 'ha', 1) + textEvent(null, 'ha', 2) + 'event: end\ndata: {}\n\n')],
      ['ha', 'ha'],
    ],
    ['pieces with neither id nor sequence keep the content rule', [sse(textEvent(null, 'ha') + textEvent(null, 'ha') + 'event: end\ndata: {}\n\n')], ['ha']],
  ])('keys a piece without a sequence number: %s', async (_label, streams, expected) => {
    const { runtime, texts, callbacks } = setup([
      { method: 'GET', path: kStream, answers: streams },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('completed')] },
    ]);
    await runtime.runEmployeeMessage('dep-1', 'hi', callbacks);
    expect(texts).toEqual(expected);
  });

  it.each([
    ['a stream gone silent past the idle limit', () => new Response(new ReadableStream({ start: (c) => c.enqueue(new TextEncoder().encode(': hi\n\n')) }), { status: 200, headers: { 'content-type': 'text/event-stream' } })],
    ['a stream that ends with "end" but keeps its connection', () => new Response(new ReadableStream({ start: (c) => c.enqueue(new TextEncoder().encode(textEvent(1, 'Hi', 1) + 'event: end\ndata: {}\n\n')) }), { status: 200, headers: { 'content-type': 'text/event-stream' } })],
  ])('closes the stream request the moment streaming ends: %s', async (_label, answer) => {
    const { runtime, vendor, callbacks } = setup(
      [
        { method: 'GET', path: kStream, answers: [answer] },
        { method: 'GET', path: `${kRuns}/run-1`, answers: [run('completed', { output: 'Hi' })] },
      ],
      { streamIdleTimeoutMs: 30 },
    );
    const result = await runtime.runEmployeeMessage('dep-1', 'hi', callbacks);
    expect(result.text).toBe('Hi');
    const opens = vendor.sent.filter((request) => new URL(request.url).pathname === kStream);
    expect(opens).toHaveLength(1);
    expect(opens[0]!.signal.aborted).toBe(true);
  });

  it('reopens a stream closed without an end four times, then lets polling decide', async () => {
    const { runtime, vendor, texts, callbacks } = setup([
      { method: 'GET', path: kStream, answers: [sse(textEvent(1, 'A', 7))] },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('running'), run('completed', { output: 'A and more' })] },
    ]);
    const result = await runtime.runEmployeeMessage('dep-1', 'hi', callbacks);
    const opens = vendor.sent.filter((request) => new URL(request.url).pathname === kStream);
    expect(opens).toHaveLength(5);
    expect(opens.slice(1).every((request) => request.headers.get('Last-Event-ID') === '7')).toBe(true);
    expect(result.text).toBe('A and more');
    // The polled text extends the streamed one: only its tail is told.
    expect(texts).toEqual(['A', ' and more']);
  });

  it('replaces a streamed text silently when the polled one differs', async () => {
    const { runtime, texts, callbacks } = setup([
      { method: 'GET', path: kStream, answers: [sse(textEvent(1, 'draft') + 'event: end\ndata: {}\n\n')] },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('completed', { output_events: [{ type: 'text', text: 'Final answer', sequence_number: 1 }] })] },
    ]);
    expect((await runtime.runEmployeeMessage('dep-1', 'hi', callbacks)).text).toBe('Final answer');
    expect(texts).toEqual(['draft']);
  });

  it('settles awaiting_approval as a normal result', async () => {
    const { runtime } = setup([
      { method: 'GET', path: kStream, answers: [sse('event: end\ndata: {}\n\n')] },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('awaiting_approval', { status_message: 'Needs your approval' })] },
    ]);
    await expect(runtime.runEmployeeMessage('dep-1', 'hi')).resolves.toMatchObject({ status: 'awaiting_approval', errorMessage: 'Needs your approval' });
  });

  it.each([
    ['blocked with nothing said', [], 'Employee run blocked', null],
    ['a busy conversation', [{ type: 'error', message: 'busy', code: 'conversation_busy', retryable: true }], 'This employee is still working on your previous message. Send this again in a moment.', 'conversation_busy'],
    ['a raw provider message', [{ type: 'error', message: 'Anthropic returned 400 invalid_request_error' }], 'The employee could not complete this request because the model provider rejected it.', null],
  ])('fails %s with an EmployeeRunFailure', async (_name, events, message, code) => {
    const { runtime } = setup([
      { method: 'GET', path: kStream, answers: [sse('event: end\ndata: {}\n\n')] },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('blocked', { output_events: events })] },
    ]);
    const failure = await runtime.runEmployeeMessage('dep-1', 'hi').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(EmployeeRunFailure);
    expect((failure as EmployeeRunFailure).message).toBe(message);
    expect((failure as EmployeeRunFailure).code).toBe(code);
    expect((failure as EmployeeRunFailure).runId).toBe('run-1');
  });

  it('falls back to polling when the stream cannot be opened', async () => {
    const { runtime, streamErrors } = setup([
      { method: 'GET', path: kStream, answers: [json({ message: 'nope' }, 500)] },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('completed', { output: 'polled' })] },
    ], { streamMaxRetryAttempts: 1 });
    expect((await runtime.runEmployeeMessage('dep-1', 'hi')).text).toBe('polled');
    expect(String(streamErrors[0])).toContain('SSE failed: 500');
  });

  it('retries a start-up until the deployment is up, telling each wait', async () => {
    const vendor = scriptedVendor([
      { method: 'POST', path: kRuns, answers: [json({ message: 'Deployment is still starting' }, 409), json({ data: { run_id: null, status: 'completed', result: { text: 'hi there' } } })] },
    ]);
    const waits = vi.fn();
    const live = createRunRuntime(createCloudAdapter({ client: vendor.client, fetch: vendor.fetch, apiBase: kTestApiBase, profileId: null }), { startupRetryDelayMs: 1 });
    await expect(live.runEmployeeMessage('dep-1', 'hi', { onStartupWait: waits })).resolves.toMatchObject({ text: 'hi there', runId: null });
    expect(waits).toHaveBeenCalledWith(expect.objectContaining({ attempt: 1, message: 'Deployment is still starting' }));
    const refused = scriptedVendor([{ method: 'POST', path: kRuns, answers: [json({ detail: 'quota exhausted' }, 402)] }]);
    const other = createRunRuntime(createCloudAdapter({ client: refused.client, fetch: refused.fetch, apiBase: kTestApiBase, profileId: null }));
    await expect(other.runEmployeeMessage('dep-1', 'hi')).rejects.toThrow('Failed to start employee run: quota exhausted');
  });

  it('waits for a queued session message, telling each change, then follows its run', async () => {
    const session = '/publishers/tavro-cloud/deployments/dep-1/sessions/c1';
    const task = (state: string, position?: number) => ({ task_id: 't1', state, ...(position === undefined ? {} : { position }) });
    const vendor = scriptedVendor([
      { method: 'GET', path: session, answers: [json({ data: { interactive_session_id: 'c1' } }), json({ data: { messages: [{ task: task('waiting', 2) }] } }), json({ data: { messages: [{ task: task('waiting', 2) }] } }), json({ data: { messages: [{ task: task('running'), run: { id: 'run-1' } }] } })] },
      { method: 'POST', path: `${session}/messages`, answers: [json({ data: { run: null, task: task('waiting', 3) } })] },
      { method: 'GET', path: kStream, answers: [sse(textEvent(1, 'done') + 'event: end\ndata: {}\n\n')] },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('completed')] },
    ]);
    const waits: unknown[] = [];
    const live = createRunRuntime(createCloudAdapter({ client: vendor.client, fetch: vendor.fetch, apiBase: kTestApiBase, profileId: null }), { taskPollIntervalMs: 1, pollIntervalMs: 1 });
    const result = await live.runEmployeeMessage('dep-1', 'hi', { conversationId: 'c1', clientMessageId: 'm1', onTaskWait: (t) => waits.push(t) });
    expect(result).toMatchObject({ text: 'done', runId: 'run-1', sessionId: 'c1' });
    expect(waits).toEqual([task('waiting', 2)]);
    const posted = vendor.sent.find((request) => request.method === 'POST')!;
    expect(await posted.json()).toEqual({ content: 'hi', client_message_id: 'm1', idempotency_key: 'm1', metadata: null });
  });

  it('cancels by run key: local waits end and a known run is cancelled at the vendor', async () => {
    const { runtime, vendor } = setup([
      { method: 'GET', path: kStream, answers: [sse('event: end\ndata: {}\n\n')] },
      { method: 'GET', path: `${kRuns}/run-1`, answers: [run('running')] },
      { method: 'POST', path: `${kRuns}/run-1/cancel`, answers: [new Response(null, { status: 204 })] },
    ], { pollIntervalMs: 50 });
    const following = runtime.runEmployeeMessage('dep-1', 'hi', { runKey: 'c9' });
    await vi.waitFor(() => expect(vendor.sent.some((request) => new URL(request.url).pathname === `${kRuns}/run-1`)).toBe(true));
    runtime.cancelEmployeeRun('c9');
    await expect(following).rejects.toThrow();
    await vi.waitFor(() => expect(vendor.sent.some((request) => new URL(request.url).pathname === `${kRuns}/run-1/cancel`)).toBe(true));
  });
});

