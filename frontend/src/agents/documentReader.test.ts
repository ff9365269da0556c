import { afterEach, describe, expect, it } from 'vitest';
import { startLoopbackServer, type LoopbackReply } from '../test/loopbackServer';
import { createDocumentReader, kDocReaderBalanceText, kDocReaderSignInText } from './documentReader';

let close = async () => {};
afterEach(async () => {
  await close();
  close = async () => {};
});

async function reader(reply: LoopbackReply, token: string | null = 'access-a') {
  const server = await startLoopbackServer(() => reply);
  close = server.close;
  const balances: string[] = [];
  const read = createDocumentReader({
    apiBase: server.origin,
    fetch: (url, init) => fetch(url, init),
    isProxied: () => false,
    getToken: async () => token,
    activeProfileId: () => 'a',
    noteBalance: (balance) => balances.push(balance),
  });
  return { read, server, balances };
}

const doc = { name: 'spec.pdf', base64: 'JVBERi0=' };
const published = (body: unknown, status = 200) => JSON.stringify({ status, body });

describe('the document reader', () => {
  it('posts the file with the bearer token to the reader', async () => {
    const { read, server } = await reader({ body: published({ text: 'Hello' }) });
    await expect(read(doc)).resolves.toBe('Hello');
    expect(server.requests).toHaveLength(1);
    expect(server.requests[0]).toMatchObject({ method: 'POST', path: '/publishers/tavro-docreader/process', body: '{"file":"JVBERi0="}' });
    expect(server.requests[0]!.headers.authorization).toBe('Bearer access-a');
  });

  it.each([
    ['text', published({ text: 'the text' }), 'the text'],
    ['a content text', published({ text: '  ', content: 'the content' }), 'the content'],
    ['a content record', published({ content: { content: 'inner' } }), 'inner'],
    ['a content list', published({ content: ['one', { text: 'two' }, { content: 'three' }, ''] }), 'one\n\ntwo\n\nthree'],
    ['pages', published({ pages: [{ text: 'p1' }, { content: 'p2' }] }), 'p1\n\np2'],
    ['a data envelope', JSON.stringify({ data: { status: 200, body: JSON.stringify({ text: 'wrapped' }) } }), 'wrapped'],
    ['a bare payload', JSON.stringify({ text: 'bare' }), 'bare'],
  ])('reads %s', async (_form, body, text) => {
    const { read } = await reader({ body });
    await expect(read(doc)).resolves.toBe(text);
  });

  it.each([
    ['nothing readable', { body: published({ pages: [] }) }, 'DocReader returned no content for spec.pdf'],
    ['a 401', { status: 401, body: '{"error":"unauthorized"}' }, kDocReaderSignInText],
    ['a 500', { status: 500, body: 'down' }, 'DocReader error 500: down'],
    ['a publisher 401', { body: published({}, 401) }, kDocReaderSignInText],
    ['a publisher failure with a message', { body: published({ error: { message: 'bad pdf' } }, 422) }, 'DocReader service failed (422): bad pdf'],
    ['a publisher failure without one', { body: published({}, 503) }, 'DocReader service failed (503). Try again later.'],
  ])('refuses %s', async (_case, reply, message) => {
    const { read } = await reader(reply);
    await expect(read(doc)).rejects.toThrow(message);
  });

  it('notes the balance a 402 carries, in the HTTP answer or the publisher reply', async () => {
    const first = await reader({ status: 402, body: '{"availableBalanceAtomic":"1500"}' });
    await expect(first.read(doc)).rejects.toThrow(kDocReaderBalanceText);
    expect(first.balances).toEqual(['1500']);
    await close();
    const second = await reader({ body: published({ error: { availableBalanceAtomic: 20 } }, 402) });
    await expect(second.read(doc)).rejects.toThrow(kDocReaderBalanceText);
    expect(second.balances).toEqual(['20']);
  });

  it('asks for a sign-in without a token and sends nothing', async () => {
    const { read, server } = await reader({ body: published({ text: 'x' }) }, null);
    await expect(read(doc)).rejects.toThrow(kDocReaderSignInText);
    expect(server.requests).toHaveLength(0);
  });
});
