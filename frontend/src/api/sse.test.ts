import { describe, expect, it } from 'vitest';
import { seededRandom } from '../test/random';
import { chunkedBody } from '../test/streams';
import { connectSse, kMaxSseEventLength, kSseTooLong, readSseData, readSseEvents, reconnectDelay, SseTooLongError, type SseEvent } from './sse';

async function payloads(body: ReadableStream<Uint8Array>): Promise<string[]> {
  const out: string[] = [];
  for await (const payload of readSseData(body)) out.push(payload);
  return out;
}

describe('server-sent events', () => {
  const stream = 'data: {"a":"é"}\r\n\r\n: keep-alive\nevent: x\ndata:{"b":"日本"}\n\nid: 3\ndata: [DONE]\ndata: {"after":1}\n';

  it('reads every cut of the stream the same, even inside a line or a character', async () => {
    const bytes = new TextEncoder().encode(stream);
    for (let cut = 1; cut < bytes.length; cut += 1) {
      expect(await payloads(chunkedBody([bytes.slice(0, cut), bytes.slice(cut)]))).toEqual(['{"a":"é"}', '{"b":"日本"}']);
    }
  });

  it('a body without a final line feed still hands its last line over; no body gives nothing', async () => {
    expect(await payloads(chunkedBody(['data: one\ndata: two']))).toEqual(['one', 'two']);
    const none: string[] = [];
    for await (const payload of readSseData(null)) none.push(payload);
    expect(none).toEqual([]);
  });

  it('splits a single byte per chunk', async () => {
    const text = 'data: ✓ ok\ndata: [DONE]\n';
    const bytes = new TextEncoder().encode(text);
    expect(await payloads(chunkedBody([...bytes].map((b) => new Uint8Array([b]))))).toEqual(['✓ ok']);
  });

  // Property cases: streams built of the pieces that matter (CR, LF, multi-byte characters, fields,
  // comments, "[DONE]"), each cut at random byte offsets, give what the stream gives in one piece.
  const pieces = ['data: ', 'data:', ' ', '{"a":1}', 'é', '日本', '😀', '\r', '\n', '\r\n', ': c', 'event: x', 'id: 1', '[DONE]', 'x', 'data'];
  it('gives the same payloads wherever the stream is cut', async () => {
    for (let seed = 1; seed <= 300; seed += 1) {
      const random = seededRandom(seed);
      let text = '';
      for (let count = random.below(24); count > 0; count -= 1) text += random.pick(pieces);
      const bytes = new TextEncoder().encode(text);
      const offsets = [...new Set(Array.from({ length: random.below(6) + 1 }, () => random.below(bytes.length + 1)))].sort((a, b) => a - b);
      const chunks: Uint8Array[] = [];
      let start = 0;
      for (const offset of [...offsets, bytes.length]) {
        chunks.push(bytes.slice(start, offset));
        start = offset;
      }
      expect(await payloads(chunkedBody(chunks)), `seed ${seed}: ${JSON.stringify(text)}`).toEqual(await payloads(chunkedBody([bytes])));
    }
  });
});


// A body that sends its chunks and then fails the read, as a dropped connection does.
function droppingBody(chunks: string[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  const left = [...chunks];
  return new ReadableStream({
    pull(controller) {
      const chunk = left.shift();
      if (chunk === undefined) controller.error(new TypeError('network error'));
      else controller.enqueue(encoder.encode(chunk));
    },
  });
}

async function collect(events: AsyncGenerator<SseEvent, void>): Promise<SseEvent[]> {
  const out: SseEvent[] = [];
  for await (const event of events) out.push(event);
  return out;
}

describe('server-sent events with names and ids', () => {
  it('frames events across CR, CR LF and chunk cuts, joining data lines', async () => {
    const fields: string[] = [];
    const events = await collect(
      readSseEvents(chunkedBody(['event: delta\r', '\nid: 7\rdata: {"a":', '1}\r\n\r\n', 'data: line one\ndata: line two\n\n', 'event: ping\n\n', 'retry: 500\n: note\ndata: tail']), (field, value) =>
        fields.push(`${field}=${value}`),
      ),
    );
    expect(events).toEqual([
      { event: 'delta', data: { a: 1 }, id: '7', ownId: '7' },
      { event: 'message', data: 'line one\nline two', id: '7' },
    ]);
    expect(fields).toEqual(['id=7', 'retry=500']);
  });

  it('reconnects after a dropped stream with Last-Event-ID and the growing delay', async () => {
    const opened: (string | null)[] = [];
    const slept: number[] = [];
    const bodies = [droppingBody(['retry: 1000\nid: 1\ndata: "a"\n\n']), droppingBody(['id: 2\ndata: "b"\n\n']), chunkedBody(['id: 3\ndata: "c"\n\n'])];
    const events = await collect(
      connectSse({
        open: async (lastEventId) => {
          opened.push(lastEventId);
          return new Response(bodies.shift()!);
        },
        maxAttempts: 3,
        signal: new AbortController().signal,
        sleep: async (ms) => void slept.push(ms),
      }),
    );
    expect(events.map((event) => event.data)).toEqual(['a', 'b', 'c']);
    expect(opened).toEqual([null, '1', '2']);
    expect(slept).toEqual([1000, 2000]);
  });

  it('spends the attempt budget, the first connection included, then throws the last failure', async () => {
    let opens = 0;
    const stream = connectSse({
      open: async () => {
        opens += 1;
        return new Response('busy', { status: 503, statusText: 'Service Unavailable' });
      },
      maxAttempts: 4,
      signal: new AbortController().signal,
      sleep: async () => {},
    });
    await expect(collect(stream)).rejects.toThrow('SSE failed: 503 Service Unavailable');
    expect(opens).toBe(4);
  });

  it('caps the delay at 30 s', () => {
    expect([1, 2, 3, 4, 5, 6].map((attempt) => reconnectDelay(3_000, attempt))).toEqual([3_000, 6_000, 12_000, 24_000, 30_000, 30_000]);
  });
});

describe('the event reader bound', () => {
  // A body handing out `pieces` and then, unless `end`, staying open; it records being cancelled.
  function heldBody(pieces: string[], end = false) {
    const encoder = new TextEncoder();
    const state = { cancelled: false, pulled: 0 };
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        const next = pieces[state.pulled++];
        if (next !== undefined) controller.enqueue(encoder.encode(next));
        else if (end) controller.close();
        else return new Promise(() => {});
      },
      cancel() {
        state.cancelled = true;
      },
    });
    return { body, state };
  }
  const collect = async (body: ReadableStream<Uint8Array>) => {
    const out: SseEvent[] = [];
    for await (const event of readSseEvents(body)) out.push(event);
    return out;
  };
  const slices = (text: string, size: number) => Array.from({ length: Math.ceil(text.length / size) }, (_, index) => text.slice(index * size, (index + 1) * size));

  it.each([
    ['a line without a line end', ['data: "first"\n\n', ...slices(`data: ${'x'.repeat(kMaxSseEventLength)}`, 65_536)]],
    ['a whole line past the bound', ['data: "first"\n\n', `event: ${'x'.repeat(kMaxSseEventLength)}\n`]],
    ['an event whose data lines never end it', ['data: "first"\n\n', ...Array.from({ length: 40 }, () => `data: ${'y'.repeat(60_000)}\n`)]],
  ])('fails %s with its error after the events before it, and lets the connection go', async (_label, pieces) => {
    const { body, state } = heldBody(pieces);
    const seen: SseEvent[] = [];
    const reading = (async () => {
      for await (const event of readSseEvents(body)) seen.push(event);
    })();
    await expect(reading).rejects.toThrow(SseTooLongError);
    await expect(reading).rejects.toThrow(kSseTooLong);
    expect(seen.map((event) => event.data)).toEqual(['first']);
    expect(state.cancelled).toBe(true);
  });

  it('is not reconnected: the same stream would send the same event again', async () => {
    let opens = 0;
    const events = connectSse({
      open: async () => {
        opens += 1;
        return new Response(`data: ${'x'.repeat(kMaxSseEventLength + 1)}`);
      },
      signal: new AbortController().signal,
      maxAttempts: 5,
      sleep: async () => {},
    });
    await expect((async () => {
      for await (const _event of events) void _event;
    })()).rejects.toThrow(SseTooLongError);
    expect(opens).toBe(1);
  });

  it('delivers an event just under the bound whole', async () => {
    const payload = 'z'.repeat(kMaxSseEventLength - 10);
    const { body } = heldBody([...slices(`data: ${payload}\n\n`, 65_536)], true);
    const events = await collect(body);
    expect(events).toHaveLength(1);
    expect(events[0]!.data).toBe(payload);
  });
});
