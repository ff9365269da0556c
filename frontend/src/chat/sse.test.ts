import { describe, expect, it } from 'vitest';
import { seededRandom } from '../test/random';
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

