import { afterEach, describe, expect, it } from 'vitest';
import { startLoopbackServer, type LoopbackReply } from '../test/loopbackServer';
import { batchTexts, createEmbeddingsClient, estimateEmbeddingCostUsd } from './embeddings';

const servers: { close: () => Promise<void> }[] = [];
afterEach(async () => {
  for (const server of servers.splice(0)) await server.close();
});

async function client(reply: LoopbackReply, options: { proxied?: boolean; token?: string | null } = {}) {
  const server = await startLoopbackServer(() => reply);
  servers.push(server);
  const embeddings = createEmbeddingsClient({
    apiBase: server.origin,
    fetch: (url, init) => fetch(url, init),
    isProxied: () => options.proxied ?? false,
    getToken: async () => (options.token === undefined ? 'tok' : options.token),
  });
  return { embeddings, server };
}

describe('embedding batches', () => {
  const sizes = (lengths: number[]) => batchTexts(lengths, (n) => 'x'.repeat(n)).map((batch) => batch.length);
  it.each([
    ['500 short texts fit one batch', Array(500).fill(1), [500]],
    ['the 501st starts a new one', Array(501).fill(1), [500, 1]],
    ['150,000 characters fit', [100_000, 50_000], [2]],
    ['one more character does not', [100_000, 50_001], [1, 1]],
    ['a longer text stands alone', [10, 200_000, 10], [1, 1, 1]],
    ['nothing gives nothing', [], []],
  ])('%s', (_name, lengths, expected) => {
    expect(sizes(lengths as number[])).toEqual(expected);
  });

  it.each([
    [1, 10, 0.001],
    [1_000, 10, 0.002],
    [10, 300_001, 0.003],
  ])('%i texts of %i characters cost %f', (texts, chars, usd) => {
    expect(estimateEmbeddingCostUsd(texts, chars)).toBeCloseTo(usd, 10);
  });
});

describe('embeddings client', () => {
  it('posts the texts with the bearer and reads the publisher body', async () => {
    const { embeddings, server } = await client({
      body: JSON.stringify({ status: 200, body: { data: [{ embedding: [0.1, 0.2] }, { embedding: [0.3] }] } }),
    });
    expect((await embeddings.embedTexts(['a', 'b'])).map((e) => e.embedding)).toEqual([[0.1, 0.2], [0.3]]);
    const [request] = server.requests;
    expect(request!.path).toBe('/publishers/openai-embeddings/embeddings');
    expect(request!.headers.authorization).toBe('Bearer tok');
    expect(JSON.parse(request!.body)).toEqual({ input: ['a', 'b'], model: 'text-embedding-3-small' });
  });

  it('a proxied request carries no token of its own', async () => {
    const { embeddings, server } = await client({ body: JSON.stringify({ data: [{ embedding: [1] }] }) }, { proxied: true, token: null });
    expect(await embeddings.embedText('q')).toEqual([1]);
    expect(server.requests[0]!.headers.authorization).toBeUndefined();
  });

  it.each([
    ['no token', { body: '{}' }, { token: null }, 'Not authenticated - please log in'],
    ['an HTTP error', { status: 402, body: 'no funds' }, {}, 'Embedding publisher API error: 402 - no funds'],
    ['an upstream error', { body: JSON.stringify({ status: 429, body: {} }) }, {}, 'Embedding publisher upstream error: 429'],
  ])('%s fails with its text', async (_name, reply, options, message) => {
    const { embeddings } = await client(reply, options);
    await expect(embeddings.embedTexts(['a'])).rejects.toThrow(message);
  });
});
