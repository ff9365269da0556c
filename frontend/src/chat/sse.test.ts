import { describe, expect, it } from 'vitest';
import { chunkedBody } from '../test/streams';
import { readSseData } from './sse';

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
});
