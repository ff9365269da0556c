import { afterEach, describe, expect, it, vi } from 'vitest';
import { chunkedBody, cutBytes } from '../test/streams';
import { buildChatRequest, createDirectClients, openAiModelList, type DirectClientDeps } from './directClients';
import { kInsufficientBalanceText } from '../providers/tavroCompletions';

const kBase = 'http://127.0.0.1:9';

interface Sent {
  url: string;
  init: RequestInit | undefined;
}

function setup(answers: (Response | Error)[], over: Partial<DirectClientDeps> = {}) {
  const vendor: Sent[] = [];
  const outside: Sent[] = [];
  const balances: string[] = [];
  const logs: unknown[][] = [];
  const take = () => {
    const next = answers.shift();
    if (next === undefined) throw new Error('unscripted request');
    if (next instanceof Error) throw next;
    return next;
  };
  const deps: DirectClientDeps = {
    tavro: {
      apiBase: kBase,
      fetch: async (url, init) => {
        vendor.push({ url, init });
        return take();
      },
      isProxied: () => true,
      getToken: async () => null,
      updateBalance: (atomic) => balances.push(atomic),
    },
    httpFetch: async (url, init) => {
      outside.push({ url, init });
      return take();
    },
    invoke: async <T,>(command: string): Promise<T> => {
      if (command === 'get_provider_key') return 'sk-secret' as T;
      throw `command \`${command}\` is not available yet`;
    },
    requireProfileId: () => 'p1',
    activeProvider: () => 'tavro',
    hasTavroToken: async () => true,
    tavroCatalog: async () => [],
    privateModels: { listAvailable: async () => [], sendPrivateChat: async () => ({ content: 'private' }) },
    sleep: async () => {},
    log: (...args) => logs.push(args),
    ...over,
  };
  return { clients: createDirectClients(deps), vendor, outside, balances, logs };
}

const sse = (text: string, offsets: number[] = []) => new Response(chunkedBody(cutBytes(text, offsets)), { status: 200 });

async function collect(stream: AsyncGenerator<string, void>): Promise<string[]> {
  const out: string[] = [];
  for await (const piece of stream) out.push(piece);
  return out;
}

const body = (sent: Sent) => JSON.parse(String(sent.init?.body)) as Record<string, unknown>;

afterEach(() => vi.useRealTimers());

describe('stream readers', () => {
  // Cut inside "data:", inside the JSON and inside the two bytes of "é".
  const tavroStream =
    'data: {"status":200,"body":{"choices":[{"delta":{"content":"Hé"}}]}}\r\n\r\n: ping\ndata: not json\ndata: {"choices":[{"delta":{"content":"llo"}}]}\ndata: [DONE]\n';
  const anthropicStream =
    'event: message_start\ndata: {"type":"message_start"}\n\nevent: content_block_delta\ndata: {"type":"content_block_delta","delta":{"text":"Hé"}}\n\ndata: {oops\ndata: {"type":"content_block_delta","delta":{"text":"llo"}}\ndata: {"type":"message_stop"}\ndata: {"type":"content_block_delta","delta":{"text":"late"}}\n';
  const openAiStream = 'data: {"choices":[{"delta":{"content":"Hé"}}]}\n\ndata: [broken\ndata: {"choices":[{"delta":{"content":"llo"}}]}\n\ndata: [DONE]\n\n';

  it.each([
    ['tavro', tavroStream],
    ['anthropic', anthropicStream],
    ['openai', openAiStream],
  ])('%s reads pieces across cuts and skips malformed lines', async (provider, text) => {
    const bytes = new TextEncoder().encode(text).length;
    const eAcute = new TextEncoder().encode(text.slice(0, text.indexOf('é'))).length;
    for (const offsets of [[3], [eAcute + 1], [eAcute, eAcute + 1, bytes - 2]]) {
      const { clients } = setup([sse(text, offsets)]);
      const pieces = await collect(clients.streamProviderMessage(provider, buildChatRequest('hi', 'm')));
      expect(pieces.join('')).toBe('Héllo');
    }
  });

  it('a failed Tavro stream start updates the balance and names the status', async () => {
    const { clients, balances, logs } = setup([new Response('{"availableBalanceAtomic":"7"}', { status: 402 })]);
    await expect(collect(clients.streamProviderMessage('tavro', buildChatRequest('hi', 'm')))).rejects.toThrow(
      'Tavro streaming failed: 402 - {"availableBalanceAtomic":"7"}',
    );
    expect(balances).toEqual(['7']);
    expect(logs[0]![0]).toBe('[Tavro Stream Error]');
  });
});

describe('sending', () => {
  it('Tavro: the aliased model through the vendor fetch, the envelope errors', async () => {
    const { clients, vendor } = setup([
      new Response(JSON.stringify({ status: 200, body: { choices: [{ message: { content: 'answer' } }] } })),
      new Response(JSON.stringify({ status: 402, body: { error: { message: 'no' } } })),
      new Response(JSON.stringify({ content: 'bare' })),
    ]);
    expect(await clients.sendProviderMessage('tavro', buildChatRequest('hi', 'claude-sonnet-4-20250514', undefined, [], 'price'))).toBe('answer');
    expect(vendor[0]!.url).toBe(`${kBase}/publishers/tavro-models/chat/completions`);
    expect(body(vendor[0]!)).toMatchObject({ model: 'anthropic/claude-sonnet-4', stream: false, provider: { sort: 'price' } });
    await expect(clients.sendProviderMessage('tavro', buildChatRequest('hi', 'm'))).rejects.toThrow(kInsufficientBalanceText);
    expect(await clients.sendProviderMessage('tavro', buildChatRequest('hi', 'm'))).toBe('bare');
  });

  it('Anthropic: system apart, image blocks, the key header; errors from the answer', async () => {
    const { clients, outside } = setup([
      new Response(JSON.stringify({ content: [{ type: 'thinking' }, { type: 'text', text: 'claude says' }] })),
      new Response(JSON.stringify({ error: { message: 'overloaded' } }), { status: 529 }),
      new Response('nope', { status: 500 }),
    ]);
    const request = {
      model: 'claude-3-haiku-20240307',
      stream: false,
      messages: [
        { role: 'system', content: [{ type: 'text', text: 'a' }, { type: 'text', text: 'b' }] },
        { role: 'user', content: [{ type: 'image_url', image_url: { url: 'data:image/png;base64,QUJD' } }, { type: 'image_url', image_url: { url: 'https://x/y.png' } }] },
      ],
    };
    expect(await clients.sendProviderMessage('anthropic', request)).toBe('claude says');
    const sent = outside[0]!;
    expect(sent.url).toBe('https://api.anthropic.com/v1/messages');
    expect(new Headers(sent.init?.headers).get('x-api-key')).toBe('sk-secret');
    expect(new Headers(sent.init?.headers).get('anthropic-version')).toBe('2023-06-01');
    expect(body(sent)).toEqual({
      model: 'claude-3-haiku-20240307',
      max_tokens: 4096,
      system: 'a\nb',
      messages: [
        {
          role: 'user',
          content: [
            { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'QUJD' } },
            { type: 'image', source: { type: 'url', url: 'https://x/y.png' } },
          ],
        },
      ],
    });
    await expect(clients.sendProviderMessage('anthropic', request)).rejects.toThrow('overloaded');
    await expect(clients.sendProviderMessage('anthropic', request)).rejects.toThrow('Anthropic API error: 500');
  });

  it.each([
    ['an unknown provider', 'mystery', 'Unknown provider: mystery'],
    ['a missing key', 'openai', 'No API key configured for openai. Please add your API key in Settings > AI Providers.'],
  ])('%s fails with its text', async (_name, provider, message) => {
    const { clients } = setup([], { invoke: async () => null as never });
    await expect(clients.sendProviderMessage(provider, buildChatRequest('hi', 'm'))).rejects.toThrow(message);
  });

  it('OpenAI: bearer key, the first choice; the model list filtered, named and sorted', async () => {
    const { clients, outside } = setup([
      new Response(JSON.stringify({ choices: [{ message: { content: 'gpt says' } }] })),
      new Response(JSON.stringify({ data: ['gpt-4', 'gpt-4o-mini', 'whisper-1', 'gpt-4o-realtime', 'o1', 'gpt-4o', 'davinci-instruct'].map((id) => ({ id })) })),
      new Response('{}', { status: 500 }),
    ]);
    expect(await clients.sendProviderMessage('openai', buildChatRequest('hi', 'gpt-4o'))).toBe('gpt says');
    expect(new Headers(outside[0]!.init?.headers).get('authorization')).toBe('Bearer sk-secret');
    const models = await clients.listModels('openai');
    expect(models.map((m) => [m.id, m.name, m.contextWindow])).toEqual([
      // "gpt-4o-mini" contains "gpt-4o" too: both rank first and keep their order.
      ['gpt-4o-mini', 'GPT-4o Mini', 128_000],
      ['gpt-4o', 'GPT-4o', 128_000],
      ['o1', 'o1', 200_000],
      ['gpt-4', 'GPT-4', 8_192],
    ]);
    expect((await clients.listModels('openai')).map((m) => m.id)).toEqual(['gpt-4o', 'gpt-4o-mini', 'gpt-4-turbo', 'o1', 'o1-mini']);
  });

  it('the list filter keeps chat ids only', () => {
    expect(openAiModelList(['text-embedding-3', 'gpt-4-vision', 'o1-preview', 'my-turbo', 'gpt-audio']).map((m) => m.id)).toEqual([
      'o1-preview',
      'my-turbo',
    ]);
  });
});

describe('the chat request and its retries', () => {
  it('puts the selected context first and keeps user and assistant history', () => {
    expect(
      buildChatRequest('q', 'm', { file: 'a.ts', range: { startLine: 2, endLine: 4 }, content: 'code' }, [
        { role: 'assistant', content: 'a' },
        { role: 'tool', content: 't' },
      ]),
    ).toEqual({
      model: 'm',
      stream: false,
      messages: [
        { role: 'system', content: 'The user selected the following context from a.ts lines 2-4. Use it when responding.\n\n<context>\ncode\n</context>' },
        { role: 'assistant', content: 'a' },
        { role: 'user', content: 'q' },
      ],
    });
    expect(buildChatRequest('q', 'm', { content: '  ' }).messages).toHaveLength(1);
  });

  it('"429" is retried after 1 s and 2 s with onRetry before each wait', async () => {
    vi.useFakeTimers();
    const { clients, vendor } = setup(
      [
        new Response('busy', { status: 429 }),
        new Response('busy', { status: 429 }),
        new Response(JSON.stringify({ choices: [{ message: { content: 'ok' } }] })),
      ],
      { sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)) },
    );
    const retries: number[] = [];
    const answer = clients.sendChatWithRetry('q', 'm', 'tavro', undefined, (n) => retries.push(n), [], 'price');
    await vi.advanceTimersByTimeAsync(999);
    expect(vendor).toHaveLength(1);
    expect(retries).toEqual([1]);
    await vi.advanceTimersByTimeAsync(2_001);
    await expect(answer).resolves.toBe('ok');
    expect(retries).toEqual([1, 2]);
    expect(body(vendor[0]!)).toMatchObject({ provider: { sort: 'price' } });
  });

  it.each([
    ['Tavro request failed: 401 429 no', 1],
    ['bad API key 500', 1],
    ['Tavro request failed: 504 x', 3],
  ])('"%s" is tried %i time(s)', async (message, tries) => {
    const { clients, vendor } = setup([new Error(message), new Error(message), new Error(message)]);
    await expect(clients.sendChatWithRetry('q', 'm', 'tavro')).rejects.toThrow(message);
    expect(vendor).toHaveLength(tries);
  });

  it('the sort goes only to Tavro', async () => {
    const { clients, outside } = setup([new Response(JSON.stringify({ choices: [{ message: { content: 'x' } }] }))]);
    await clients.sendChatWithRetry('q', 'gpt-4o', 'openai', undefined, undefined, [], 'price');
    expect(body(outside[0]!).provider).toBeUndefined();
  });
});
