import { describe, expect, it } from 'vitest';
import { createTurnPrompts, mountRuns, policyAllowsTavro, type RunsArea } from './area';

function fakeArea() {
  const calls: string[] = [];
  let release: () => void = () => undefined;
  const area = {
    store: {
      ensureEventSubscription: async () => {
        calls.push('subscribe');
        return () => undefined;
      },
      hydrateLatest: () => {
        calls.push('hydrateLatest');
        return new Promise<void>((resolve) => (release = resolve));
      },
    },
    dispatcher: { start: () => void calls.push('start'), stop: () => void calls.push('stop') },
  } as unknown as RunsArea;
  return { area, calls, hydrated: () => release() };
}

describe('the shell wiring', () => {
  it('loads the latest mission of each active profile before the runner starts, and stops without one', async () => {
    const { area, calls, hydrated } = fakeArea();
    const profile = { id: null as string | null };
    const listeners = new Set<() => void>();
    const change = (id: string | null) => {
      profile.id = id;
      for (const listener of listeners) listener();
    };
    const unmount = mountRuns(area, {
      activeProfileId: () => profile.id,
      onActiveProfileChange: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    });
    expect(calls).toEqual(['subscribe', 'stop']);
    change('p1');
    expect(calls.at(-1)).toBe('hydrateLatest');
    hydrated();
    await Promise.resolve();
    await Promise.resolve();
    expect(calls.at(-1)).toBe('start');
    change(null);
    expect(calls.at(-1)).toBe('stop');
    unmount();
    expect(calls.at(-1)).toBe('stop');
    expect(listeners.size).toBe(0);
  });
});

describe('the hosted fallback policy', () => {
  it.each([
    [null, true],
    [{}, true],
    [{ mode: 'private_org_agent' }, false],
    [{ allow_tavro_agent: false }, false],
    [{ disable_tavro_models: true }, false],
    [{ allow_tavro_agent: true, disable_tavro_models: false }, true],
  ])('%j allows the hosted models: %s', (policy, allowed) => {
    expect(policyAllowsTavro(policy)).toBe(allowed);
  });
});

describe("a stopped turn's approval prompts", () => {
  function bus() {
    const handlers = new Map<string, ((event: { payload: unknown }) => void)[]>();
    const emitted: [string, unknown][] = [];
    const send = (event: string, payload: unknown) => {
      for (const handler of handlers.get(event) ?? []) handler({ payload });
    };
    const listen = async (event: string, handler: (event: { payload: unknown }) => void) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => undefined;
    };
    const emit = async (event: string, payload: unknown) => {
      emitted.push([event, payload]);
      send(event, payload);
    };
    return { listen, emit, send, emitted };
  }

  it("refuses the turn's open prompts when it stops, and one raised after, but no other conversation's", async () => {
    const b = bus();
    const prompts = createTurnPrompts(b.listen, b.emit);
    const controller = new AbortController();
    const unfollow = await prompts.follow('turn-1', controller.signal);
    b.send('shell-command-approval-request', { approvalId: 'shell-1', threadId: 'turn-1' });
    b.send('gateway-tool-approval-request', { approvalId: 'gw-1', threadId: 'turn-1' });
    b.send('shell-command-approval-request', { approvalId: 'shell-other', threadId: 'chat-7' });
    // One the user already answered stays answered.
    b.send('gateway-tool-approval-request', { approvalId: 'gw-done', threadId: 'turn-1' });
    b.send('gateway-tool-approval-response', { id: 'gw-done', approved: true });
    expect(b.emitted).toEqual([]);
    controller.abort();
    await Promise.resolve();
    expect(b.emitted).toEqual([
      ['shell-command-approval-response', { id: 'shell-1', approved: false }],
      ['gateway-tool-approval-response', { id: 'gw-1', approved: false }],
    ]);
    // A tool call already under way asks after the stop: refused at once.
    b.send('file-access-approval-request', { approvalId: 'file-1', threadId: 'turn-1' });
    unfollow();
    b.send('shell-command-approval-request', { approvalId: 'shell-2', threadId: 'turn-1' });
    await Promise.resolve();
    expect(b.emitted.slice(2)).toEqual([
      ['file-access-approval-response', { id: 'file-1', approved: false }],
      ['shell-command-approval-response', { id: 'shell-2', approved: false }],
    ]);
  });

  it('leaves the prompts of a turn that ended on its own', async () => {
    const b = bus();
    const prompts = createTurnPrompts(b.listen, b.emit);
    const unfollow = await prompts.follow('turn-1', new AbortController().signal);
    b.send('shell-command-approval-request', { approvalId: 'shell-1', threadId: 'turn-1' });
    unfollow();
    b.send('shell-command-approval-request', { approvalId: 'shell-2', threadId: 'turn-1' });
    expect(b.emitted).toEqual([]);
  });
});

describe("a hosted turn's system prompt", () => {
  const reply = () =>
    new Response(JSON.stringify({ status: 200, body: { choices: [{ message: { content: 'Done.' }, finish_reason: 'stop' }] } }));
  type Sources = import('./area').HostedPromptSources;
  const healthy = (): Required<Sources> & { asked: string[] } => {
    const asked: string[] = [];
    return {
      asked,
      gateway: {
        isReady: () => true,
        isLoading: () => false,
        waitUntilReady: async () => undefined,
        publisherSlugs: (profileId) => (profileId === 'owner' ? ['weather'] : []),
        cachedToolPublishers: () => ['alpha-news'],
      },
      skillsContent: async (root) => `\n\n# Active Skills\n\nSKILLS OF ${root}`,
      codeContext: async (root) => {
        asked.push(`code ${root}`);
        return '\n\n## Relevant Codebase Context\n\nCODE';
      },
      memory: {
        excluded: () => false,
        bootstrapPrompt: async (profileId) => `BOOTSTRAP OF ${profileId}`,
        recallPrompt: async (query, options) => {
          asked.push(`recall ${query} ${options.limit} ${options.deadlineMs} ${options.profileId}`);
          return '## Relevant memories for this request\n- [fact] RECALLED';
        },
        learnFromError: async () => undefined,
      },
    };
  };
  const systemOf = async (sources: Sources) => {
    const bodies: { messages: { role: string; content: string }[] }[] = [];
    const chat = {
      vendor: {
        apiBase: 'http://127.0.0.1:9',
        fetch: async (_url: string, init?: RequestInit) => {
          bodies.push(JSON.parse(String(init?.body)));
          return reply();
        },
        isProxied: () => true,
        getToken: async () => null,
        updateBalance: () => undefined,
      },
      settings: { get: (key: string) => ({ chatMaxToolIterations: 0, memoryEnabled: true })[key as 'memoryEnabled'] },
      sources: () => null,
      toolSources: { hostedTavroTools: () => [], mcpServers: () => [], gatewayPublishers: () => [], activeToolsetPublishers: () => null },
      tools: { executor: { executeTools: async () => [] } },
    } as unknown as import('./area').HostedLoopParts['chat'];
    const { createToolLoop } = await import('../chat/toolLoop');
    const { hostedLoopDeps } = await import('./area');
    const loop = createToolLoop({
      ...hostedLoopDeps({ chat, activeProfileId: () => 'active', isSignedIn: () => true, sources }, new AbortController().signal, 'owner', '/repo'),
      log: () => undefined,
    });
    for await (const event of loop.streamMessageWithTools('fix the parser', 'openai/gpt-4o', undefined, true, [], undefined, undefined, undefined, 'owner', 'task-conv'))
      void event;
    return bodies[0]!.messages[0]!.content;
  };
  const kMarks = ['IMPORTANT - Available Tavro MCP Publishers:', '## Relevant Codebase Context', 'SKILLS OF /repo', 'BOOTSTRAP OF owner', 'RECALLED'];

  it("carries the owner's publishers, the code context, skills and memory in that order", async () => {
    const sources = healthy();
    const system = await systemOf(sources);
    const at = kMarks.map((mark) => system.indexOf(mark));
    expect(at.every((i) => i >= 0)).toBe(true);
    expect([...at].sort((a, b) => a - b)).toEqual(at);
    expect(system).toContain('alpha-news, weather');
    expect(sources.asked).toEqual(['code /repo', 'recall fix the parser 5 2500 owner']);
  });

  const failing = (): Promise<never> => Promise.reject(new Error('down'));
  it.each([
    ['code context', (s: Sources) => ({ ...s, codeContext: failing }), '## Relevant Codebase Context'],
    ['skills', (s: Sources) => ({ ...s, skillsContent: failing }), 'SKILLS OF /repo'],
    ['memory', (s: Sources) => ({ ...s, memory: { ...s.memory!, recallPrompt: failing } }), 'RECALLED'],
  ])('a failing %s source drops only its section', async (_name, breakIt, lost) => {
    const system = await systemOf(breakIt(healthy()));
    expect(system).not.toContain(lost);
    for (const mark of kMarks.filter((m) => m !== lost && !(lost === 'RECALLED' && m.startsWith('BOOTSTRAP')))) expect(system).toContain(mark);
  });

  it('says the gateway is still loading while it has no publishers yet, and has no memory section without the source', async () => {
    const { memory: _memory, ...sources } = healthy();
    const system = await systemOf({
      ...sources,
      gateway: { ...sources.gateway, isReady: () => false, isLoading: () => true, publisherSlugs: () => [], cachedToolPublishers: () => [] },
    });
    expect(system).toContain('IMPORTANT — Tavro MCP Gateway Status:');
    expect(system).not.toContain('RECALLED');
  });
});
