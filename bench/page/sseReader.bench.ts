// The page's event-stream reader on a 5 MB stream delivered in 16 KiB chunks (UTF-8 decoding
// across chunk edges, line cutting, "data:" payloads) against splitting the same text at line
// feeds in one go: the reader's own cost as a ratio of the bare split.
import { describe } from 'vitest';
import { bench } from './bench';
import { readSseData } from '../../frontend/src/api/sse';

const kTargetBytes = 5 * 1024 * 1024;
const kChunkBytes = 16 * 1024;

const line = `data: ${JSON.stringify({ choices: [{ delta: { content: 'héllo wörld, a streamed piece of text ' } }] })}\n\n`;
const text = line.repeat(Math.ceil(kTargetBytes / line.length)) + 'data: [DONE]\n';
const bytes = new TextEncoder().encode(text);
const chunks: Uint8Array[] = [];
for (let at = 0; at < bytes.length; at += kChunkBytes) chunks.push(bytes.subarray(at, at + kChunkBytes));

function body(): ReadableStream<Uint8Array> {
  let index = 0;
  return new ReadableStream({
    pull(controller) {
      if (index < chunks.length) controller.enqueue(chunks[index++]!);
      else controller.close();
    },
  });
}

describe('a 5 MB event stream', () => {
  bench('splitting the text at line feeds', () => {
    let payloads = 0;
    for (const part of text.split('\n')) if (part.startsWith('data:')) payloads += 1;
    if (payloads === 0) throw new Error('no payloads');
  });

  bench('reading it with the page reader', async () => {
    let payloads = 0;
    for await (const payload of readSseData(body())) if (payload !== '') payloads += 1;
    if (payloads === 0) throw new Error('no payloads');
  });
});
