import { afterEach, describe, expect, it, vi } from 'vitest';
import { kInsufficientBalanceText } from '../providers/tavroCompletions';
import { createStore } from 'zustand/vanilla';
import { createMcpArea } from '../mcp/area';
import { memoryArea } from '../test/memoryArea';
import { connectedServerTools } from './sources';
import { buildUserContent, createToolLoop, kNudgeText, type LoopEvent, type ToolLoopDeps } from './toolLoop';

const kBase = 'http://127.0.0.1:9';

interface Sent {
  url: string;
  headers: Headers;
  body: { model: string; messages: { role: string; content: unknown; tool_call_id?: string }[]; tools?: unknown[]; tool_choice?: string; provider?: unknown };
}

const completion = (message: Record<string, unknown>, extra: Record<string, unknown> = {}) =>
  new Response(JSON.stringify({ status: 200, body: { choices: [{ message, finish_reason: 'stop' }] }, cost: 0.01, asset_symbol: 'VEZ', payment_source: 'wallet', ...extra }));
const text = (content: string) => completion({ content });
const calls = (...names: string[]) =>
  completion({ content: '', tool_calls: names.map((name, i) => ({ id: `call-${name}-${i}`, type: 'function', function: { name, arguments: '{}' } })) });

function setup(script: (Response | Error)[], over: Partial<ToolLoopDeps> = {}) {
  const sent: Sent[] = [];
  const balances: string[] = [];
  const executed: string[][] = [];
  const logs: string[] = [];
  const deps: ToolLoopDeps = {
    apiBase: kBase,
    fetch: async (url, init) => {
      sent.push({ url, headers: new Headers(init?.headers), body: JSON.parse(String(init?.body)) as Sent['body'] });
      const next = script.shift();
      if (next === undefined) throw new Error('unscripted request');
      if (next instanceof Error) throw next;
      return next;
    },
    isProxied: () => true,
    getToken: async () => null,
    updateBalance: (atomic) => balances.push(atomic),
    activeProfileId: () => 'p1',
    activeConversationId: () => 'c1',
    signedIn: () => false,
    settings: { maxToolIterations: () => 0, memoryEnabled: () => false },
    activeToolsetPublishers: () => null,
    gateway: { isReady: () => true, isLoading: () => false, waitUntilReady: async () => {}, publisherSlugs: () => [], cachedToolPublishers: () => [] },
    toolSources: { hostedTavroTools: () => [], mcpServers: () => [], gatewayPublishers: () => [], activeToolsetPublishers: () => null },
    executeTools: async (list) => {
      executed.push(list.map((c) => c.function.name));
      return list.map((c) => ({ tool_call_id: c.id, content: c.function.name === 'execute_command' ? 'Error: boom' : 'done', is_error: c.function.name === 'execute_command' }));
    },
    codeContext: async () => null,
    skillsContent: async () => null,
    connectedAccountsBlock: async () => null,
    memory: {
      excluded: () => false,
      bootstrapPrompt: async () => null,
      recallPrompt: async () => null,
      captureErrorFix: async () => {},
      capture: async () => {},
    },
    sleep: async () => {},
    log: (message) => logs.push(message),
    ...over,
  };
  return { loop: createToolLoop(deps), sent, balances, executed, logs, script };
}

async function collect(stream: AsyncGenerator<LoopEvent, void>): Promise<LoopEvent[]> {
  const events: LoopEvent[] = [];
  for await (const event of stream) events.push(event);
  return events;
}

const contents = (events: LoopEvent[]) => events.flatMap((e) => (e.type === 'content' ? [e.content] : []));

afterEach(() => vi.useRealTimers());

describe('tool loop', () => {
  it('sends the aliased model with tools, runs the calls and completes', async () => {
    const billing = vi.fn();
    const { loop, sent, executed } = setup([calls('read_tool_result'), text('All done.')]);
    const events = await collect(
      loop.streamMessageWithTools('hi', 'claude-sonnet-4-20250514', undefined, true, [
        { role: 'user', content: 'before' },
        { role: 'system', content: 'dropped' },
      ], undefined, undefined, 'price', 'p2', undefined, undefined, billing),
    );
    expect(events.map((e) => e.type)).toEqual(['tool_calls', 'tool_results', 'content', 'complete']);
    expect(sent[0]!.url).toBe(`${kBase}/publishers/tavro-models/chat/completions`);
    expect(sent[0]!.headers.get('x-tavro-scoped-profile')).toBe('p2');
    expect(sent[0]!.body).toMatchObject({ model: 'anthropic/claude-sonnet-4', stream: false, tool_choice: 'auto', provider: { sort: 'price' } });
    expect(sent[0]!.body.messages.map((m) => m.role)).toEqual(['system', 'user', 'user']);
    expect(sent[1]!.body.messages.slice(-2).map((m) => m.role)).toEqual(['assistant', 'tool']);
    expect(executed).toEqual([['read_tool_result']]);
    expect(billing).toHaveBeenCalledWith({ cost: 0.01, asset_symbol: 'VEZ', payment_source: 'wallet' });
    expect(events.at(-1)).toMatchObject({ type: 'complete', finalContent: 'All done.' });
  });

  it.each([
    ['connects and offers its tools', false, ['browser_navigate']],
    ['fails: the turn goes on without its tools', true, []],
  ])('a server waiting for its first use: the first turn %s, and no turn connects it again', async (_what, fails, offered) => {
    const commands: string[] = [];
    const invoke = async (command: string) => {
      commands.push(command);
      if (command === 'resolve_playwright_mcp_script_path') return '/res/mcp-servers/playwright-stealth/dist/index.js';
      if (command === 'mcp_connect') {
        if (fails) throw 'spawn node ENOENT';
        return { capabilities: {} };
      }
      if (command === 'mcp_list_tools') return [{ name: 'browser_navigate', description: 'Opens a page', inputSchema: { type: 'object', properties: {} } }];
      throw new Error(`unexpected ${command}`);
    };
    const profiles = createStore(() => ({ profiles: [{}], activeProfileId: 'p1' as string | null }));
    const mcp = createMcpArea({ invoke, profiles, mcpArea: memoryArea(), toolsetArea: () => memoryArea(), fetch: async () => new Response('{}') });
    await mcp.signedIn();
    expect(commands).not.toContain('mcp_connect');
    const { loop, sent } = setup([text('One.'), text('Two.')], {
      toolSources: {
        hostedTavroTools: () => [],
        mcpServers: () => connectedServerTools(mcp.client.store.getState().connections),
        gatewayPublishers: () => [],
        activeToolsetPublishers: () => null,
      },
    });
    await collect(loop.streamMessageWithTools('open the page', 'claude-sonnet-4-20250514'));
    await collect(loop.streamMessageWithTools('and again', 'claude-sonnet-4-20250514'));
    expect(commands.filter((command) => command === 'mcp_connect')).toHaveLength(1);
    for (const request of sent) {
      const names = (request.body.tools ?? []).map((tool) => (tool as { function: { name: string } }).function.name);
      expect(offered.filter((name) => names.some((offeredName) => offeredName.endsWith(name)))).toEqual(offered);
      expect(names.some((name) => name.includes('browser_navigate'))).toBe(!fails);
    }
  });

  it('the system prompt has its sections in order, with execute_command without file tools', async () => {
    const { loop, sent } = setup([text('ok')], {
      signedIn: () => true,
      gateway: { isReady: () => true, isLoading: () => false, waitUntilReady: async () => {}, publisherSlugs: () => ['zeta', 'alpha'], cachedToolPublishers: () => ['alpha', 'hidden'] },
      activeToolsetPublishers: () => ['alpha', 'zeta'],
      codeContext: async () => '## Relevant Codebase Context',
      skillsContent: async () => {
        throw new Error('skills down');
      },
      connectedAccountsBlock: async () => 'CONNECTED',
    });
    await collect(
      loop.streamMessageWithTools('q', 'openai/gpt-4o', { file: 'a.ts', range: { startLine: 1, endLine: 2 }, content: 'x' }, true, [], undefined, undefined, undefined, undefined, undefined, {
        catalog: { includeProtectedFileTools: false },
      }),
    );
    const system = String(sent[0]!.body.messages[0]!.content);
    expect(sent[0]!.body.tools).toHaveLength(4);
    expect(system.startsWith('You are a helpful coding assistant running inside Tavro Desktop with access to 4 tools. ')).toBe(true);
    expect(system).toContain('Use execute_command for workspace file inspection or changes');
    const order = [
      'IMPORTANT — Tool Usage Guidelines:',
      'IMPORTANT - Available Tavro MCP Publishers:',
      'IMPORTANT — Tavro Product Identity:',
      'Model identity: you are GPT-4o (`openai/gpt-4o`)',
      'Tone and behavior:',
      'The user has selected code from a.ts (lines 1-2):',
      '## Relevant Codebase Context',
      'CONNECTED',
    ].map((s) => system.indexOf(s));
    expect(order.every((i) => i >= 0)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    expect(system).toContain('alpha, zeta.');
    expect(system).not.toContain('hidden');
  });

  it('without tools the prompt says so and a loading gateway gets its status section', async () => {
    const { loop, sent } = setup([text('ok')], {
      signedIn: () => true,
      gateway: { isReady: () => false, isLoading: () => true, waitUntilReady: async () => {}, publisherSlugs: () => [], cachedToolPublishers: () => [] },
    });
    await collect(loop.streamMessageWithTools('q', 'm', undefined, false));
    const system = String(sent[0]!.body.messages[0]!.content);
    expect(system).toContain('Note: File system tools are currently not available.');
    expect(system).toContain('IMPORTANT — Tavro MCP Gateway Status:');
    expect(sent[0]!.body.tools).toBeUndefined();
  });

  it('nudges an empty answer after tools once; a second empty answer completes empty', async () => {
    const { loop, sent } = setup([calls('read_tool_result'), text(''), text('')]);
    const events = await collect(loop.streamMessageWithTools('q', 'm'));
    expect(sent).toHaveLength(3);
    expect(sent[2]!.body.messages.at(-1)).toEqual({ role: 'user', content: kNudgeText });
    expect(sent[2]!.body.messages.filter((m) => m.content === kNudgeText)).toHaveLength(1);
    expect(events.at(-1)).toMatchObject({ type: 'complete', finalContent: '' });
  });

  it('content shown with tool calls is not yielded again at completion', async () => {
    const { loop } = setup([completion({ content: 'Looking. ', tool_calls: [{ id: 'a', function: { name: 'read_tool_result', arguments: '{}' } }] }), text('Found it.')]);
    const events = await collect(loop.streamMessageWithTools('q', 'm'));
    expect(contents(events)).toEqual(['Looking. ', 'Found it.']);
    expect(events.at(-1)).toMatchObject({ finalContent: 'Looking. Found it.' });
  });

  it('a limit of 0 runs until the model stops calling tools', async () => {
    const script = [...Array.from({ length: 12 }, () => calls('read_tool_result')), text('end')];
    const { loop, executed } = setup(script);
    const events = await collect(loop.streamMessageWithTools('q', 'm'));
    expect(executed).toHaveLength(12);
    expect(events.at(-1)!.type).toBe('complete');
  });

  it('stops at the limit and continues from the state', async () => {
    const { loop, sent, script } = setup([calls('read_tool_result'), calls('read_tool_result')], {
      settings: { maxToolIterations: () => 2, memoryEnabled: () => false },
    });
    const events = await collect(loop.streamMessageWithTools('q', 'm'));
    const limit = events.at(-1)!;
    expect(limit).toMatchObject({ type: 'iteration_limit', currentIteration: 2, maxIterations: 2 });
    if (limit.type !== 'iteration_limit') throw new Error('no limit');
    script.push(calls('read_tool_result'), text('finally'));
    const more = await collect(loop.continueToolIteration(limit.continueState, 1));
    expect(more.at(-1)).toMatchObject({ type: 'iteration_limit', currentIteration: 3, maxIterations: 1 });
    if (more.at(-1)!.type !== 'iteration_limit') throw new Error('no limit');
    const last = more.at(-1) as Extract<LoopEvent, { type: 'iteration_limit' }>;
    const done = await collect(loop.continueToolIteration(last.continueState, 5));
    expect(done.at(-1)).toMatchObject({ type: 'complete', finalContent: 'finally' });
    // The continuation sends the whole list so far, system prompt first and not rebuilt.
    expect(sent.at(-1)!.body.messages[0]).toEqual(sent[0]!.body.messages[0]);
    expect(sent.at(-1)!.body.messages.filter((m) => m.role === 'tool')).toHaveLength(3);
  });

  it('hands the first tool error and the reply to memory when storage is allowed', async () => {
    const fixes: string[][] = [];
    const captured: unknown[] = [];
    const { loop } = setup([calls('execute_command'), text('Fixed it.')], {
      signedIn: () => true,
      settings: { maxToolIterations: () => 0, memoryEnabled: () => true },
      memory: {
        excluded: () => false,
        bootstrapPrompt: async () => null,
        recallPrompt: async () => null,
        captureErrorFix: async (error, reply) => void fixes.push([error, reply]),
        capture: async (_reply, source) => void captured.push(source),
      },
    });
    await collect(loop.streamMessageWithTools('q', 'm', undefined, true, [], undefined, { conversationId: 'c9' }));
    expect(fixes).toEqual([['execute_command: Error: boom', 'Fixed it.']]);
    expect(captured).toEqual([{ conversationId: 'c9', model: 'm', profileId: 'p1', userQuery: 'q' }]);
  });
});

describe('tools request errors', () => {
  it.each([
    ['HTTP 402 updates the balance', new Response('{"availableBalanceAtomic":"1200"}', { status: 402 }), 'Tavro request failed: 402 {"availableBalanceAtomic":"1200"}', ['1200']],
    ['envelope 402', new Response(JSON.stringify({ status: 402, body: { error: { message: 'x' } } })), kInsufficientBalanceText, []],
    ['"credits" in the text', new Response(JSON.stringify({ status: 400, body: { error: { message: 'Not enough Credits' } } })), kInsufficientBalanceText, []],
    [
      'provider error from metadata.raw',
      new Response(JSON.stringify({ status: 400, body: { error: { message: 'm', metadata: { raw: 'bad schema', provider_name: 'Groq' } } } })),
      'Groq error (400): bad schema',
      [],
    ],
    ['no error object', new Response(JSON.stringify({ status: 418, body: {} })), 'Tavro upstream error: 418', []],
  ])('%s', async (_name, response, message, balances) => {
    const run = setup([response]);
    await expect(collect(run.loop.streamMessageWithTools('q', 'm'))).rejects.toThrow(message);
    expect(run.balances).toEqual(balances);
  });

  it('parses the answer forms', async () => {
    const { loop } = setup([
      new Response('"text"'),
      new Response(JSON.stringify({ choices: [] })),
      completion({ content: [{ text: 'a' }, 'b'] }, { status: 200 }),
      new Response(JSON.stringify({ choices: [{ message: { content: { text: 'obj' } }, finish_reason: 'length' }] })),
    ]);
    expect(await loop.sendToolsRequest([], 'm')).toMatchObject({ content: '', finish_reason: 'stop' });
    expect(await loop.sendToolsRequest([], 'm')).toMatchObject({ content: null, finish_reason: 'stop' });
    expect(await loop.sendToolsRequest([], 'm')).toMatchObject({ content: 'ab' });
    expect(await loop.sendToolsRequest([], 'm')).toMatchObject({ content: 'obj', finish_reason: 'length', billing: { cost: null } });
  });

  it('retries "429" after 1 s and then 2 s', async () => {
    vi.useFakeTimers();
    const fail = () => new Response('rate limited', { status: 429 });
    const { loop, sent, logs } = setup([fail(), fail(), text('ok')], { sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)) });
    const answer = loop.sendWithToolsRetry([], 'm');
    await vi.advanceTimersByTimeAsync(999);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(sent).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await expect(answer).resolves.toMatchObject({ content: 'ok' });
    expect(logs.filter((l) => l.startsWith('[sendWithToolsRetry]'))).toEqual([
      '[sendWithToolsRetry] Attempt 1 failed (Tavro request failed: 429 rate limited), retrying in 1000ms...',
      '[sendWithToolsRetry] Attempt 2 failed (Tavro request failed: 429 rate limited), retrying in 2000ms...',
    ]);
  });

  it.each([
    ['Tavro request failed: 401 429', 1],
    ['Invalid API key (503)', 1],
    ['Tavro request failed: 400 bad', 1],
    ['Tavro request failed: 502 x', 3],
  ])('"%s" is tried %i time(s)', async (message, tries) => {
    const { loop, sent } = setup([new Error(message), new Error(message), new Error(message)]);
    await expect(loop.sendWithToolsRetry([], 'm')).rejects.toThrow(message);
    expect(sent).toHaveLength(tries);
  });
});

describe('user content', () => {
  const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
  it('text stays text without attachments', () => {
    expect(buildUserContent('hi')).toBe('hi');
    expect(buildUserContent('hi', [])).toBe('hi');
  });

  it('fences text files and notes what cannot be sent', () => {
    expect(
      buildUserContent('look', [
        { name: 'a.json', mimeType: 'application/json', data: b64('{"é":1}') },
        { name: 'b.zip', mimeType: 'application/zip', data: 'AAAA' },
      ]),
    ).toBe(
      '```json (a.json)\n{"é":1}\n```\n\n[Note: The following files cannot be processed: b.zip (application/zip). Supported formats: images (jpg, png, gif, webp), PDFs, and text/code files.]\n\nlook',
    );
  });

  it('documents, then images, then the text', () => {
    expect(
      buildUserContent('see', [
        { name: 'i.png', mimeType: 'image/png', data: 'PNG' },
        { name: 'd.pdf', mimeType: 'application/pdf', data: 'PDF' },
      ]),
    ).toEqual([
      { type: 'document', source: { type: 'base64', media_type: 'application/pdf', data: 'PDF' } },
      { type: 'image_url', image_url: { url: 'data:image/png;base64,PNG' } },
      { type: 'text', text: 'see' },
    ]);
  });
});
