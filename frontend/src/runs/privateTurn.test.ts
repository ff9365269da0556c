// A "tavro-private" task worked end to end by the runner over the real private port: the chat's
// private-model client against a scripted vendor, the tool catalog built from scripted sources,
// and a recording tool executor. And the local spend: the store's last prompt meta as measurements.
import { describe, expect, it } from 'vitest';
import type { ToolResult } from '../chat/toolResults';
import { createPrivateModelsService } from '../providers/models';
import type { AgentStore } from '../agents/agentStore';
import { localPort, privateChatPort, spendReportOf } from './area';
import { kPrivateToolSteps } from './dispatcher';
import { billingMeasurement, costText, localMeasurements } from './spend';
import { findingsReply, harness, kGoodBlock } from './testDispatcher';
import { assignment, snapshot, task } from './testRuns';

interface Sent {
  url: string;
  body: Record<string, unknown> | null;
}

function privateSetup(options: { policy?: unknown; answers: ((body: Record<string, unknown>) => unknown)[]; models?: unknown }) {
  const sent: Sent[] = [];
  const executed: { call: unknown; conversationId: string | undefined; profileId: string | undefined; context: unknown }[] = [];
  let next = 0;
  const privateModels = createPrivateModelsService({
    apiBase: 'http://127.0.0.1:9/api',
    isProxied: () => true,
    getToken: async () => null,
    activeProfileId: () => 'p1',
    requireProfileId: () => 'p1',
    policy: () => options.policy ?? null,
    fetch: async (url, init) => {
      const body = typeof init?.body === 'string' ? (JSON.parse(init.body) as Record<string, unknown>) : null;
      sent.push({ url, body });
      if (url.endsWith('/models')) return new Response(JSON.stringify(options.models ?? { status: 200, body: { data: [] } }), { status: 200 });
      const answer = options.answers[Math.min(next, options.answers.length - 1)]!(body ?? {});
      next += 1;
      return new Response(JSON.stringify(answer), { status: 200 });
    },
  });
  const port = privateChatPort({
    privateModels,
    policy: () => options.policy ?? null,
    toolSources: {
      hostedTavroTools: () => [{ name: 'call_publisher', description: 'Call a publisher', inputSchema: { type: 'object', properties: {} } }],
      mcpServers: () => [],
      gatewayPublishers: () => [
        { slug: 'github', tools: [{ name: 'list_repos', description: 'Lists', inputSchema: { type: 'object', properties: {} } }] },
        { slug: 'slack', tools: [{ name: 'post', description: 'Posts', inputSchema: { type: 'object', properties: {} } }] },
      ],
      activeToolsetPublishers: () => null,
    } as never,
    toolsetPublishers: () => ['github'],
    executeTool: async (call, conversationId, profileId, context): Promise<ToolResult> => {
      executed.push({ call, conversationId, profileId, context });
      return { tool_call_id: call.id, content: 'listed 3 repositories', is_error: false };
    },
    skillsContent: async (root) => `Skills for ${root ?? 'nothing'}`,
  });
  return { port, sent, executed };
}

const completion = (message: Record<string, unknown>, cost: unknown = null) => () => ({
  status: 200,
  body: { choices: [{ message }] },
  cost,
  asset_symbol: 'USD',
  payment_source: 'balance',
});
const toolCall = (id: string) => ({ id, type: 'function', function: { name: 'gateway__github__list_repos', arguments: '{}' } });
const kDeployed = { deployment_id: 'dep-1', model_id: 'org/default' };

async function work(port: ReturnType<typeof privateSetup>['port'], modelId: string | null = 'org/model') {
  const h = harness({ deps: { privateChat: port } });
  h.dispatcher.start();
  h.set({ snapshot: snapshot({ tasks: [task()], assignments: [assignment({ agent_type: 'tavro-private', model_id: modelId })] }), activeRunId: 'run-1' });
  await h.dispatcher.idle();
  return h;
}

describe('a private turn', () => {
  it.each([
    ['no deployment', { model_id: 'org/a' }, 'org/model', 'No private model deployment is selected for this organization.'],
    ['no model', { deployment_id: 'dep-1' }, null, 'No Tavro Private model is enabled for this organization'],
  ])('fails with %s', async (_, policy, modelId, detail) => {
    const { port, sent } = privateSetup({ policy, answers: [completion({ content: 'never' })] });
    const h = await work(port, modelId);
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'failed']]);
    expect(h.client.called('addGap')[0]![0]).toMatchObject({ detail });
    expect(sent.filter((s) => s.url.endsWith('/chat/completions'))).toEqual([]);
  });

  it('takes the first enabled model when none is given', async () => {
    const { port, sent } = privateSetup({
      policy: { deployment_id: 'dep-1' },
      models: { status: 200, body: { data: [{ display_name: 'no id' }, { id: 'org/first' }, { id: 'org/second' }] } },
      answers: [completion({ content: findingsReply(kGoodBlock) })],
    });
    await work(port, '  ');
    expect(sent.find((s) => s.url.endsWith('/chat/completions'))!.body).toMatchObject({ model: 'org/first', stream: false });
  });

  it('runs a tool round through the executor and bills each completion', async () => {
    const { port, sent, executed } = privateSetup({
      policy: kDeployed,
      answers: [completion({ content: 'Looking.', tool_calls: [toolCall('c1')] }, 0.0000005), completion({ content: findingsReply(kGoodBlock) }, 1.5)],
    });
    const h = await work(port, ' org/model ');
    const requests = sent.filter((s) => s.url.endsWith('/chat/completions')).map((s) => s.body!);
    expect(requests).toHaveLength(2);
    expect(requests[0]).toMatchObject({ model: 'org/model', stream: false });
    const names = (requests[0]!.tools as { function: { name: string } }[]).map((t) => t.function.name);
    expect(names).toContain('gateway__github__list_repos');
    expect(names).not.toContain('gateway__slack__post');
    expect(names).not.toContain('read_file');
    expect(names).not.toContain('write_file');
    expect((requests[0]!.messages as { role: string; content: string }[])[0]).toEqual({ role: 'system', content: 'Skills for /repo' });
    expect((requests[0]!.messages as { role: string }[])[1]!.role).toBe('user');
    expect((requests[1]!.messages as unknown[]).slice(2)).toEqual([
      { role: 'assistant', content: 'Looking.', tool_calls: [toolCall('c1')] },
      { role: 'tool', content: 'listed 3 repositories', tool_call_id: 'c1' },
    ]);
    expect(executed).toEqual([
      { call: toolCall('c1'), conversationId: 'uuid-1', profileId: 'p1', context: { workspaceRoot: '/repo', runId: 'run-1', taskId: 'task-1', toolsetPublishers: ['github'] } },
    ]);
    expect(h.client.called('finishAttempt')).toEqual([['run-1', 'att-1', 'completed']]);
    expect(h.client.called('recordSpend').map((a) => a[0])).toEqual([
      expect.objectContaining({ amount_micros: 1, usd_micros: 1, asset_symbol: 'USD', kind: 'charged', source: 'tavro-private-models', payment_source: 'balance' }),
      expect.objectContaining({ amount_micros: 1_500_000, usd_micros: 1_500_000, source: 'tavro-private-models' }),
    ]);
  });

  it('stops at its step limit without a public fallback, keeping what was billed', async () => {
    const { port, sent, executed } = privateSetup({ policy: kDeployed, answers: [completion({ content: '', tool_calls: [toolCall('c')] }, '0.25')] });
    const h = await work(port);
    expect(sent.filter((s) => s.url.endsWith('/chat/completions'))).toHaveLength(kPrivateToolSteps);
    expect(executed).toHaveLength(kPrivateToolSteps);
    expect(h.client.called('addGap')[0]![0]).toMatchObject({
      detail: 'Private task exceeded its 20-step tool limit; no public-model fallback was used.',
    });
    // The envelope's cost is read as a number only: a text there bills nothing.
    expect(h.client.called('recordSpend')).toEqual([]);
    expect(h.streams).toEqual([]);
  });
});

describe('billing costs', () => {
  it.each([
    [0.0000005, '0.0000005', 1],
    [1.5, '1.5', 1_500_000],
    [1e21, '1000000000000000000000', null],
    [0, '0', 0],
    [-1, null, null],
    [Number.NaN, null, null],
    [null, null, null],
  ])('%s is %j, %j millionths', (cost, text, micros) => {
    expect(costText(cost)).toBe(text);
    expect(billingMeasurement({ cost: costText(cost) }, 'tavro-private-models')?.amountMicros ?? null).toBe(micros);
  });
  it.each(['1e-7', 'abc', '', '-1', '1.2.3'])('the text %j gives no measurement', (cost) => {
    expect(billingMeasurement({ cost }, 'tavro-models')).toBeNull();
  });
});

describe('local spend from the last prompt meta', () => {
  it.each([
    ['cost given', { usage: { input_tokens: 1000, output_tokens: 200 }, cost_usd: 0.0123 }, false, [{ amountMicros: 12_300, kind: 'charged', source: 'claude-code:sonnet', paymentSource: 'provider_reported', inputTokens: 1000, outputTokens: 200 }]],
    ['tokens only', { usage: { input_tokens: 1000, output_tokens: 200 } }, false, [{ amountMicros: 10_000, kind: 'estimated', source: 'claude-code:sonnet', paymentSource: null }]],
    ['a non-finite cost falls to tokens', { usage: { input_tokens: 1000, output_tokens: 200 }, cost_usd: Number.POSITIVE_INFINITY }, false, [{ amountMicros: 10_000, kind: 'estimated' }]],
    ['no counts', { usage: {} }, false, []],
    [
      'paired roles',
      { role_spend: { planner: { turns: 2, costed_turns: 2, input_tokens: 10, output_tokens: 5, cost_usd: 0.5 }, executor: { turns: 1, costed_turns: 0, input_tokens: 1000, output_tokens: 200, cost_usd: 0.2 } } },
      true,
      [
        { amountMicros: 500_000, kind: 'charged', source: 'paired:planner' },
        { amountMicros: 10_000, kind: 'estimated', source: 'paired:executor' },
      ],
    ],
  ])('%s', (_, meta, paired, expected) => {
    expect(localMeasurements(spendReportOf(meta as Record<string, unknown>), paired, 'claude-code:sonnet')).toEqual(expected.map((e) => expect.objectContaining(e)));
  });

  it('a turn without meta gives none', () => {
    expect(localMeasurements(spendReportOf(null), false, 'codex:gpt-5')).toEqual([]);
  });
});

describe("the local port's spend report", () => {
  // The agent store as the port reads it: one session whose turns the test completes.
  function store(meta: Record<string, unknown> | null, completedTurns: number) {
    const session = { completedTurns, lastPromptSpendMeta: meta };
    const agents = {
      getState: () => ({ sessions: { s1: session } }),
      sendPrompt: async () => undefined,
    } as unknown as AgentStore;
    return { session, port: localPort(agents) };
  }

  it("reports the prompt's own turn once", async () => {
    const { session, port } = store(null, 3);
    await port.sendPrompt('s1', 'go');
    expect(port.spendReport('s1')).toBeNull();
    Object.assign(session, { completedTurns: 4, lastPromptSpendMeta: { usage: { input_tokens: 1000, output_tokens: 200 } } });
    expect(port.spendReport('s1')).toEqual({ input_tokens: 1000, output_tokens: 200, cost_usd: undefined, roles: null });
    expect(port.spendReport('s1')).toBeNull();
  });

  it("gives none for a resumed session's old meta", () => {
    const { port } = store({ usage: { input_tokens: 9, output_tokens: 9 }, cost_usd: 1 }, 7);
    expect(port.spendReport('s1')).toBeNull();
  });
});
