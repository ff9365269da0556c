/// <reference types="node" />
// Tests only: the two vendor routes the compaction summarizer uses, on a loopback port: the Tavro
// Models listing and non-streamed chat completions (each answered per model by the test's script,
// in the publisher envelope), with the bearer token checked.
import { createServer, type IncomingMessage } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface VendorChat {
  model: string;
  body: Record<string, unknown>;
}

export async function startVendorStandIn(options: { token?: string; models: { id: string; name?: string }[] }) {
  const token = options.token ?? 'vendor-token';
  const chats: VendorChat[] = [];
  // Per model: the summary text, or an HTTP status to fail with.
  const answers = new Map<string, string | number>();
  const read = (request: IncomingMessage) =>
    new Promise<string>((resolve) => {
      let text = '';
      request.on('data', (chunk: Buffer) => (text += chunk.toString()));
      request.on('end', () => resolve(text));
    });
  const server = createServer((request, response) => {
    void (async () => {
      const body = await read(request);
      const json = (status: number, value: unknown) => {
        response.writeHead(status, { 'content-type': 'application/json' });
        response.end(JSON.stringify(value));
      };
      if (request.headers.authorization !== `Bearer ${token}`) return json(401, { error: 'unauthorized' });
      if (request.method === 'GET' && request.url === '/publishers/tavro-models/models') {
        return json(200, { status: 200, body: { data: options.models } });
      }
      if (request.method === 'POST' && request.url === '/publishers/tavro-models/chat/completions') {
        const parsed = JSON.parse(body) as Record<string, unknown>;
        const model = String(parsed.model);
        chats.push({ model, body: parsed });
        const answer = answers.get(model) ?? 'ACTIVE_TASK: none';
        if (typeof answer === 'number') return json(answer, { error: { message: `failed with ${answer}` } });
        return json(200, { status: 200, body: { choices: [{ message: { role: 'assistant', content: answer }, finish_reason: 'stop' }] } });
      }
      return json(404, {});
    })();
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const apiBase = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    apiBase,
    token,
    chats,
    answer: (model: string, reply: string | number) => answers.set(model, reply),
    deps: {
      apiBase,
      fetch: (input: string, init?: RequestInit) => fetch(input, init),
      isProxied: () => false,
      getToken: async () => token,
    },
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
