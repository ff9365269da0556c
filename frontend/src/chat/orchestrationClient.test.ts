import { afterEach, describe, expect, it, vi } from 'vitest';
import fixtureText from '../../../tests/support/orchestration_events.json?raw';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import type { CapabilityInputs } from './capabilities';
import { createChatCommands, type ConversationRow } from '../conversations/commands';
import { createConversationStore, type ConversationStore } from '../conversations/conversationStore';
import type { ChatMessage } from '../conversations/messages';
import { createOrchestrationClient, kToolRequestEvent, stripToolMarkup, type OrchestrationClientDeps } from './orchestrationClient';
import { createTestBridge, deferred, type TestBridge } from '../test/testBridge';
import { createToolRequestRunner } from './toolRequests';
import type { ToolResult } from './toolResults';
import { manualClock } from './testClock';

type Recorded = { event: string; payload: unknown };
const fixture = JSON.parse(fixtureText) as { turn: Recorded[]; plan: Recorded[] };

const made: ConversationStore[] = [];
afterEach(() => {
  for (const store of made.splice(0)) unregisterProfileScopedStore(store.scoped);
  vi.restoreAllMocks();
});


const capabilityInputs = (model: string): CapabilityInputs => ({
  provider: 'openrouter',
  model,
  policy: null,
  owningProfileId: 'p1',
  agents: { availableAgents: [], selectedAgentType: null, agentModeEnabled: false, activeSessionId: null },
  providerModelIds: [],
  toolSources: {
    hostedTavroTools: () => [],
    mcpServers: () => [],
    gatewayPublishers: () => [],
    activeToolsetPublishers: () => null,
    warn: () => undefined,
  },
  activeToolsetPublishers: null,
  installedSkills: [],
  reasoningEffort: null,
  routingPreference: null,
  projectRoot: null,
  agentSettings: { agentSandboxMode: 'workspace-write', agentApprovalPolicy: 'on-request', agentAutoApproveReads: true, agentNetworkEnabled: true },
});

const flushPromises = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup(options: { row?: Partial<ConversationRow>; over?: Partial<OrchestrationClientDeps>; executeTool?: () => Promise<ToolResult> } = {}) {
  const fake: TestBridge = createTestBridge();
  let counter = 0;
  const newId = () => `id-${++counter}`;
  fake.handlers.set('save_message', () => null);
  fake.handlers.set('get_messages', () => []);
  fake.handlers.set('cancel_orchestration', () => null);
  fake.handlers.set('submit_tool_result', () => null);
  fake.handlers.set('switch_thread_provider', () => null);
  fake.handlers.set('update_conversation', () => null);
  const store = createConversationStore({
    commands: createChatCommands(fake.bridge),
    activeProfileId: () => fake.profile.activeProfileId,
    profileInitialized: () => true,
    onActiveProfileChange: fake.onProfileChange,
    routingPreference: () => 'fastest',
    hydratePrivilege: () => undefined,
    newId,
  });
  made.push(store);
  store.upsertFromDb({ id: 'c1', title: 'T', created_at: 1, selected_model: 'auto', selected_provider: 'openrouter', ...options.row });
  const m = manualClock();
  const executed: string[] = [];
  const toolRequests = createToolRequestRunner({
    bridge: fake.bridge,
    executeTool: (call) => {
      executed.push(call.id);
      return options.executeTool?.() ?? Promise.resolve({ tool_call_id: call.id, content: 'ok', is_error: false });
    },
    log: () => undefined,
  });
  const selection = { activeModel: 'auto', chatModel: 'auto' };
  const logs: string[] = [];
  const employee: string[] = [];
  const client = createOrchestrationClient({
    bridge: fake.bridge,
    store,
    toolRequests,
    capture: async () => 'preview',
    activeProfileId: () => 'p1',
    fileTreeRoot: () => null,
    providers: {
      activeProvider: () => 'openrouter',
      activeModel: () => selection.activeModel,
      setActiveModel: (model) => (selection.activeModel = model),
      setModelList: () => undefined,
    },
    chat: { compactedSummary: () => null, activeConversationId: () => 'c1', setModel: (model) => (selection.chatModel = model) },
    noteThreadActivity: () => undefined,
    privacy: { isPrivileged: () => false, isMemoryExcluded: () => false },
    privacyRefusal: () => null,
    memory: { available: () => false, context: async () => ({}), capture: async () => null },
    loadPolicy: async () => null,
    publicTavroModelsAllowed: () => true,
    refreshTavroCatalog: async () => [],
    connectedAccountsBlock: async () => null,
    capabilityInputs: async ({ model }) => capabilityInputs(model),
    employeeTurn: async (id, request) => void employee.push(`turn ${id} ${request.prompt}`),
    cancelEmployee: async (id) => void employee.push(`cancel ${id}`),
    clock: m.clock,
    newId,
    log: (message) => logs.push(message),
    ...options.over,
  });
  const messages = () => store.getMessagesFor('c1');
  return { fake, store, client, clock: m, executed, selection, logs, messages, employee };
}

// `orchestrate` answers only after the recorded events have been delivered.
function replay(fake: TestBridge, events: Recorded[]) {
  fake.handlers.set('orchestrate', () => {
    for (const recorded of events) fake.fire(recorded.event, recorded.payload);
    return null;
  });
}

const workerEvent = (worker_event: Record<string, unknown>, subtask_id?: string): Recorded => ({
  event: 'orchestrator://event',
  payload: { conversation_id: 'c1', worker_event, ...(subtask_id ? { subtask_id } : {}) },
});

const summary = (list: ChatMessage[]) => list.map((m) => [m.id, m.type, m.status, m.content]);

describe('sendOrchestratedTurn', () => {
  it("replays the backend's recorded turn into the conversation's messages", async () => {
    const { fake, client, store, messages } = setup();
    replay(fake, fixture.turn);
    await client.sendOrchestratedTurn('c1', 'What does a.txt say?');

    expect(summary(messages())).toEqual([
      ['id-2', 'transition', 'complete', 'Working with anthropic/claude-sonnet-4.5 on your question'],
      // The text before the tool call keeps the turn's first id; the reply goes on under a new one.
      ['id-1', 'assistant', 'complete', 'Looking.'],
      ['id-4', 'tool_call', 'complete', 'Read a.txt'],
      ['id-5', 'tool_result', 'complete', 'hello'],
      ['id-3', 'assistant', 'complete', 'Looking. It says hello.'],
    ]);
    const [orchestrate] = fake.callsOf('orchestrate');
    expect(orchestrate?.assistantMessageId).toBe('id-1');
    const call = messages()[2]!;
    expect(call.toolCall).toMatchObject({ status: 'completed', name: 'read_file', parameters: { path: 'a.txt' }, result: 'hello', isError: false });
    // Every message but error rows reaches the database, the tool call twice (running, then done:
    // the second save once the first has answered).
    await vi.waitFor(() => expect(fake.callsOf('save_message')).toHaveLength(6));
    expect(fake.callsOf('save_message').map((a) => a.id)).toEqual(['id-2', 'id-1', 'id-4', 'id-5', 'id-3', 'id-4']);
    expect(store.getLoadingFor('c1')).toBe(false);
    expect(client.hasTurn('c1')).toBe(false);
  });

  it('gives each sub-task its own message under "{messageId}:{subtask_id}"', async () => {
    const { fake, client, messages } = setup();
    replay(fake, fixture.plan);
    await client.sendOrchestratedTurn('c1', 'plan it');
    const replies = messages().filter((m) => m.type === 'assistant');
    expect(replies.map((m) => [m.id, m.content])).toEqual([
      ['id-1:sub-a', 'A done'],
      ['id-1:sub-b', 'B done'],
    ]);
  });

  it('shows the streamed text rather than final_content, without tool markup lines', async () => {
    const { fake, client, messages } = setup();
    replay(fake, [
      workerEvent({ type: 'content', text: 'Streamed\n｜DSML｜<call>\n\nanswer' }),
      workerEvent({ type: 'complete', final_content: 'final', thinking: 'thought' }),
    ]);
    await client.sendOrchestratedTurn('c1', 'q');
    expect(messages().map((m) => [m.content, m.thinking])).toEqual([['Streamed\n\nanswer', 'thought']]);
  });

  it.each([
    ['only markup lines', '｜DSML｜a\n｜DSML｜b', ''],
    ['leading blank lines and doubled blanks', '\n\nA\n\n\n｜DSML｜x\nB', 'A\n\nB'],
  ])('strips tool markup: %s', (_name, text, expected) => {
    expect(stripToolMarkup(text)).toBe(expected);
  });

  it('ignores events after the turn ended', async () => {
    const { fake, client, messages, store } = setup();
    replay(fake, []);
    await client.sendOrchestratedTurn('c1', 'q');
    fake.fire('orchestrator://event', { conversation_id: 'c1', worker_event: { type: 'content', text: 'late' } });
    fake.fire('orchestrator://event', { conversation_id: 'c1', worker_event: { type: 'complete', final_content: 'late', thinking: null } });
    expect(messages()).toEqual([]);
    expect(store.getStreamingContentFor('c1')).toBe('');
  });

  it('keeps non-JSON tool arguments without parameters', async () => {
    const { fake, client, messages, logs } = setup();
    replay(fake, [workerEvent({ type: 'tool_call', tool_call_id: 't', name: 'shell', arguments: '{not json', title: '' })]);
    await client.sendOrchestratedTurn('c1', 'q');
    const call = messages()[0]!;
    expect(call.content).toBe('shell');
    expect(call.toolCall?.arguments).toBe('{not json');
    expect(call.toolCall && 'parameters' in call.toolCall).toBe(false);
    expect(logs).toContain('[orchestrator] Failed to parse tool arguments for shell:');
  });

  it('updates the newest running tool call when an id has two', async () => {
    const { fake, client, messages } = setup();
    const call = { type: 'tool_call', tool_call_id: 't', name: 'shell', arguments: '{}', title: '' };
    replay(fake, [
      workerEvent(call),
      workerEvent(call),
      workerEvent({ type: 'tool_result', tool_call_id: 't', content: 'two', is_error: true }),
    ]);
    await client.sendOrchestratedTurn('c1', 'q');
    const calls = messages().filter((m) => m.type === 'tool_call');
    expect(calls.map((m) => [m.status, m.toolCall?.status, m.toolCall?.result])).toEqual([
      ['streaming', 'running', undefined],
      ['complete', 'error', 'two'],
    ]);
  });

  it.each([
    ['an "auto" conversation keeps "auto"', 'auto', 'auto', 0],
    ['a pinned model follows the reroute', 'openai/gpt-4o', 'anthropic/claude', 1],
  ])('reroute: %s', async (_name, pinned, expected, switches) => {
    const { fake, client, messages, selection, store } = setup({ row: { selected_model: pinned } });
    selection.activeModel = pinned;
    replay(fake, [
      workerEvent({ type: 'content', text: 'before' }),
      workerEvent({ type: 'reroute', from_model: 'openai/gpt-4o', to_model: 'anthropic/claude', reason: 'rate limited' }),
      workerEvent({ type: 'complete', final_content: 'after', thinking: null }),
    ]);
    await client.sendOrchestratedTurn('c1', 'q');
    await flushPromises();
    expect(messages().map((m) => [m.type, m.content, m.modelId])).toEqual([
      ['assistant', 'before', pinned],
      ['reroute', 'rate limited', 'anthropic/claude'],
      ['assistant', 'after', 'anthropic/claude'],
    ]);
    expect(messages()[1]?.error).toBe('openai/gpt-4o');
    expect(selection.activeModel).toBe(expected);
    expect(selection.chatModel).toBe(switches ? expected : 'auto');
    expect(fake.callsOf('switch_thread_provider')).toHaveLength(switches);
    expect(store.findConversation('c1')?.selectedModel).toBe(expected);
  });

  it('shows an error event in the turn message and never stores it', async () => {
    const { fake, client, messages, store } = setup();
    replay(fake, [workerEvent({ type: 'failure', message: 'boom', retryable: false, cost: 0.5 })]);
    await client.sendOrchestratedTurn('c1', 'q');
    expect(messages()).toMatchObject([{ id: 'id-1', status: 'error', error: 'boom', cost: 0.5, content: '' }]);
    expect(fake.callsOf('save_message')).toEqual([]);
    expect(store.getLoadingFor('c1')).toBe(false);
  });

  it('hands the balance of a refused payment to the wallet, and nothing for other failures', async () => {
    const balances: string[] = [];
    const { fake, client, messages } = setup({ over: { updateBalance: (atomic) => void balances.push(atomic) } });
    const refused = 'Gateway returned HTTP 402 Payment Required: insufficient balance';
    replay(fake, [workerEvent({ type: 'failure', message: refused, retryable: false, available_balance_atomic: '4560000' })]);
    await client.sendOrchestratedTurn('c1', 'q');
    expect(balances).toEqual(['4560000']);
    expect(messages()).toMatchObject([{ status: 'error', error: refused }]);
    replay(fake, [workerEvent({ type: 'failure', message: 'Gateway returned HTTP 500 Internal Server Error', retryable: true })]);
    await client.sendOrchestratedTurn('c1', 'again');
    expect(balances).toEqual(['4560000']);
  });

  it("hands the balance of a plan's refused sub-task to the wallet", async () => {
    const balances: string[] = [];
    const { fake, client, messages } = setup({ over: { updateBalance: (atomic) => void balances.push(atomic) } });
    const refused = 'Gateway returned HTTP 402 Payment Required: insufficient balance';
    replay(fake, [
      workerEvent({ type: 'complete', final_content: 'A done' }, 'sub-a'),
      workerEvent({ type: 'failure', message: refused, retryable: false, available_balance_atomic: '120000' }, 'sub-b'),
    ]);
    await client.sendOrchestratedTurn('c1', 'plan it');
    expect(balances).toEqual(['120000']);
    expect(messages().some((m) => m.status === 'error' && m.error === refused)).toBe(true);
  });

  it('shows a failed orchestrate call in the turn message', async () => {
    const { fake, client, messages } = setup();
    fake.handlers.set('orchestrate', () => {
      throw new Error('backend down');
    });
    await client.sendOrchestratedTurn('c1', 'q');
    expect(messages()).toMatchObject([{ id: 'id-1', status: 'error', error: 'backend down' }]);
  });

  it('runs one tool request heard by two running sends once', async () => {
    const { fake, client, store, executed } = setup();
    store.upsertFromDb({ id: 'c2', title: 'T2', created_at: 1, selected_model: 'auto', selected_provider: 'openrouter' });
    const answers = [deferred<null>(), deferred<null>()];
    let n = 0;
    fake.handlers.set('orchestrate', () => answers[n++]!.promise);
    const sends = [client.sendOrchestratedTurn('c1', 'a'), client.sendOrchestratedTurn('c2', 'b')];
    await flushPromises();
    expect(fake.callsOf('orchestrate')).toHaveLength(2);
    const request = { tool_call_id: 'call-9', name: 'read_file', arguments: '{}', conversation_id: 'c2' };
    // Two sends subscribed, so the one request reaches the runner twice.
    fake.fire(kToolRequestEvent, request);
    await flushPromises();
    expect(executed).toEqual(['call-9']);
    expect(fake.callsOf('submit_tool_result')).toEqual([{ toolCallId: 'call-9', content: 'ok', isError: false }]);
    for (const answer of answers) answer.resolve(null);
    await Promise.all(sends);
  });

  it('shows a stall and then ends a silent turn with the watchdog text', async () => {
    const { fake, client, clock, store, messages } = setup();
    fake.handlers.set('orchestrate', () => new Promise(() => undefined));
    const send = client.sendOrchestratedTurn('c1', 'q');
    await flushPromises();
    clock.advance(30_000);
    expect(store.getStreamingStalledFor('c1')).toBe(true);
    fake.fire('orchestrator://event', { conversation_id: 'c1', worker_event: { type: 'content', text: 'x' } });
    expect(store.getStreamingStalledFor('c1')).toBe(false);
    clock.advance(300_000);
    await send;
    expect(fake.callsOf('cancel_orchestration')).toEqual([{ conversationId: 'c1' }]);
    expect(messages()).toMatchObject([{ id: 'id-1', status: 'error', error: expect.stringContaining('for 5 minutes') }]);
    expect(store.getLoadingFor('c1')).toBe(false);
    expect(clock.active()).toBe(0);
  });

  it('shows nothing when the turn times out after a complete answer', async () => {
    const { fake, client, clock, messages } = setup();
    fake.handlers.set('orchestrate', () => {
      fake.fire('orchestrator://event', { conversation_id: 'c1', worker_event: { type: 'complete', final_content: 'answer', thinking: null } });
      return new Promise(() => undefined);
    });
    const send = client.sendOrchestratedTurn('c1', 'q');
    await flushPromises();
    clock.advance(300_000);
    await send;
    expect(summary(messages())).toEqual([['id-1', 'assistant', 'complete', 'answer']]);
  });

  it('stops at the Privacy Mode guard with no loading flag and no turn', async () => {
    const { fake, client, store } = setup({ over: { privacyRefusal: () => 'Privacy Mode blocks openrouter' } });
    await client.sendOrchestratedTurn('c1', 'q');
    expect(store.error()).toBe('Privacy Mode blocks openrouter');
    expect(store.state().loading).toEqual({});
    expect(fake.callsOf('orchestrate')).toEqual([]);
  });

  it.each([
    [
      'the owner policy cannot be fetched',
      { loadPolicy: async () => Promise.reject(new Error('offline')) },
      "Could not verify the owning organization's model policy: offline",
    ],
    [
      "the owner's fetched policy refuses the provider",
      {
        loadPolicy: async () => ({ mode: 'private_org_agent' }),
        policyRefusal: (_id: string, provider: string, policy: { mode?: string } | null) =>
          policy?.mode === 'private_org_agent' ? `Your organization does not allow ${provider}` : null,
      },
      'Your organization does not allow tavro',
    ],
    [
      'the Tavro Models catalog fails on an auto turn',
      { refreshTavroCatalog: async () => Promise.reject(new Error('x')) },
      'Tavro Models could not load its current model catalog. Please retry.',
    ],
  ])('ends before the turn when %s', async (_name, over, text) => {
    const { fake, client, store } = setup({ row: { selected_provider: 'tavro' }, over });
    await client.sendOrchestratedTurn('c1', 'q');
    expect(store.error()).toBe(text);
    expect(store.getLoadingFor('c1')).toBe(false);
    expect(fake.callsOf('orchestrate')).toEqual([]);
  });

  it('puts the leading system messages in order: accounts, recall, bootstrap, summary', async () => {
    const { fake, client } = setup({
      over: {
        connectedAccountsBlock: async () => 'accounts',
        memory: {
          available: () => true,
          context: async () => ({ bootstrapPrompt: 'bootstrap', recallPrompt: 'recall' }),
          capture: async () => null,
        },
        chat: { compactedSummary: () => 'S', activeConversationId: () => 'c1', setModel: () => undefined },
      },
    });
    replay(fake, []);
    await client.sendOrchestratedTurn('c1', 'q');
    const history = fake.callsOf('orchestrate')[0]?.history as { content: string }[];
    expect(history.map((entry) => entry.content)).toEqual([
      'accounts',
      'recall',
      'bootstrap',
      'Here is a summary of the earlier part of this conversation:\n\nS',
    ]);
  });

  it('sends the newest History Limit entries, the summary kept in front', async () => {
    const { fake, client, store } = setup({
      over: {
        maxHistoryMessages: () => 10,
        chat: { compactedSummary: () => 'S', activeConversationId: () => 'c1', setModel: () => undefined },
      },
    });
    for (let i = 0; i < 30; i += 1)
      store.addMessage(
        { id: `m${i}`, type: i % 2 === 0 ? 'user' : 'assistant', role: i % 2 === 0 ? 'user' : 'assistant', content: `m${i}`, timestamp: i, status: 'complete' },
        'c1',
      );
    replay(fake, []);
    await client.sendOrchestratedTurn('c1', 'q');
    const history = fake.callsOf('orchestrate')[0]?.history as { content: string }[];
    expect(history.map((entry) => entry.content)).toEqual([
      'Here is a summary of the earlier part of this conversation:\n\nS',
      ...Array.from({ length: 10 }, (_, i) => `m${20 + i}`),
    ]);
  });

  it.each([
    ['a checked reply is captured and its memory stored again', 'It says hello.', 1],
    ['an unverified claim is kept out of memory', 'I ran the script.', 0],
  ])('memory: %s', async (_name, text, captures) => {
    const seen: { text: string; options: unknown }[] = [];
    const used = [{ type: 'fact', summary: 'u', id: 'm1' }];
    const { fake, client, messages } = setup({
      over: {
        memory: {
          available: () => true,
          context: async () => ({ usage: { used } }),
          capture: async (captured, options) => {
            seen.push({ text: captured, options });
            return { captured: [{ type: 'fact', summary: 'new' }], captureStatus: 'stored' };
          },
        },
      },
    });
    replay(fake, [workerEvent({ type: 'complete', final_content: text, thinking: null })]);
    await client.sendOrchestratedTurn('c1', 'the question');
    await flushPromises();
    expect(seen).toHaveLength(captures);
    if (captures === 0) return;
    expect(seen[0]).toEqual({
      text,
      options: {
        conversationId: 'c1',
        model: 'auto',
        userQuery: 'the question',
        sessionId: 'c1',
        projectContext: null,
        sourceExternalId: 'desktop:orchestrator:id-1',
        sourceUri: 'tavro://desktop/conversations/c1',
        profileId: 'p1',
      },
    });
    const memory = { used, captured: [{ type: 'fact', summary: 'new' }], captureStatus: 'stored' };
    expect(messages()[0]?.memory).toEqual(memory);
    const saves = fake.callsOf('save_message');
    expect(saves.map((a) => a.id)).toEqual(['id-1', 'id-1']);
    expect(String(saves[1]?.metadata)).toContain('stored');
  });

  it("keeps a change made to the reply's memory while its capture ran", async () => {
    let release: (() => void) | null = null;
    const used = [{ type: 'fact', summary: 'u', id: 'm1' }];
    const { fake, client, messages, store } = setup({
      over: {
        memory: {
          available: () => true,
          context: async () => ({ usage: { used } }),
          capture: () =>
            new Promise((resolve) => {
              release = () => resolve({ captured: [{ type: 'fact', summary: 'new', id: 'c1' }], captureStatus: 'remembered' });
            }),
        },
      },
    });
    replay(fake, [workerEvent({ type: 'complete', final_content: 'It says hello.', thinking: null })]);
    await client.sendOrchestratedTurn('c1', 'the question');
    await flushPromises();
    store.updateMessage('id-1', { memory: { used: [], notice: 'This answer will not use that detail.' } }, 'c1');
    release!();
    await flushPromises();
    expect(messages()[0]?.memory).toEqual({
      used: [],
      notice: 'This answer will not use that detail.',
      captured: [{ type: 'fact', summary: 'new', id: 'c1' }],
      captureStatus: 'remembered',
    });
  });

  it('sends an employee conversation down the employee path, for turns and for stop', async () => {
    const { fake, client, employee, store } = setup({ row: { employee_id: 'e1' } });
    await client.sendOrchestratedTurn('c1', 'hi');
    await client.stopConversationTurn('c1');
    expect(employee).toEqual(['turn c1 hi', 'cancel c1']);
    expect(fake.callsOf('orchestrate')).toEqual([]);
    expect(fake.callsOf('cancel_orchestration')).toEqual([]);
    expect(store.getLoadingFor('c1')).toBe(false);
  });

  it('stops an orchestrated turn through the backend, logging a failed cancel', async () => {
    const { fake, client, logs } = setup();
    await client.stopConversationTurn('c1');
    expect(fake.callsOf('cancel_orchestration')).toEqual([{ conversationId: 'c1' }]);
    fake.handlers.delete('cancel_orchestration');
    await client.stopConversationTurn('c1');
    expect(logs).toEqual(['[orchestrator] Cancel failed:']);
  });

  it('retries the last request, and does nothing without one', async () => {
    const { fake, client } = setup();
    replay(fake, []);
    await client.retryLastTurn('c1');
    expect(fake.callsOf('orchestrate')).toEqual([]);
    await client.sendOrchestratedTurn('c1', 'again', undefined, 'u1');
    await client.retryLastTurn('c1');
    expect(fake.callsOf('orchestrate').map((a) => a.prompt)).toEqual(['again', 'again']);
  });
});
