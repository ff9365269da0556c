import { describe, expect, it } from 'vitest';
import { createTestBridge } from '../test/testBridge';
import { createToolRouteTable } from './toolCatalog';
import { createToolExecutor, type RouteCall, type ToolRoutes } from './toolExecutor';
import { captureToolResultCommand } from './toolResults';

function setUp() {
  const fake = createTestBridge();
  const routed: { route: string; call: Record<string, unknown> }[] = [];
  const route =
    (name: keyof ToolRoutes) =>
    async (call: RouteCall) => {
      const { call: toolCall, ...rest } = call;
      routed.push({ route: name, call: rest as Record<string, unknown> });
      return { tool_call_id: toolCall.id, content: `${name} ran`, is_error: false };
    };
  const routes: ToolRoutes = {
    gateway: route('gateway'),
    tavro: route('tavro'),
    mcp: route('mcp'),
    webFetch: route('webFetch'),
    shell: route('shell'),
    skill: route('skill'),
  };
  const warnings: string[] = [];
  let active: string | null = 'p-active';
  const catalog = createToolRouteTable();
  const executor = createToolExecutor({
    bridge: fake.bridge,
    capture: captureToolResultCommand(fake.bridge),
    routes,
    activeConversationId: () => 'conv-active',
    activeProfileId: () => active,
    profileIdOwning: (id) => (id === 'conv-owned' ? 'p-owner' : null),
    catalog,
    warn: (m) => warnings.push(m),
  });
  const run = (name: string, args = '{}', conversationId?: string) =>
    executor.executeTool({ id: 'c1', type: 'function', function: { name, arguments: args } }, conversationId);
  return { fake, routed, warnings, run, executor, catalog, setActive: (p: string | null) => (active = p) };
}

describe('executeTool', () => {
  it('sends a name the catalog made to the server or publisher and tool as their source names them', async () => {
    const t = setUp();
    t.catalog.record('mcp__my_files__read_notes', { kind: 'mcp', source: 'my files', tool: 'read notes' });
    t.catalog.record('gateway___Gmail___send', { kind: 'gateway', source: ' Gmail ', tool: 'send' });
    await t.run('mcp__my_files__read_notes');
    await t.run('gateway___Gmail___send', '{"to":"a"}');
    expect(t.routed.map(({ route, call }) => [route, call.server ?? call.publisher, call.tool])).toEqual([
      ['mcp', 'my files', 'read notes'],
      ['gateway', ' Gmail ', 'send'],
    ]);
  });

  it.each([
    ['write_file', '{}', 'Error: Local file tools must execute through the protected backend worker'],
    ['write_pdf_from_html', '{}', 'Error: Local file tools must execute through the protected backend worker'],
    ['gateway__github', '{}', 'Error: Unknown tool: gateway__github'],
    ['mcp__fs__', '{}', 'Error: Unknown tool: mcp__fs__'],
    ['nope', '{}', 'Error: Unknown tool: nope'],
    ['execute_command', '{"command":', expect.stringMatching(/^Error: /)],
    ['tavro__call_publisher', '{"publisher":"gmail"}', 'Error: call_publisher requires string `publisher` and `tool` arguments'],
  ])('%s %s is refused as an error result', async (name, args, content) => {
    const t = setUp();
    expect(await t.run(name, args)).toEqual({ tool_call_id: 'c1', content, is_error: true });
    expect(t.routed).toEqual([]);
    expect(t.warnings).toEqual([`[Tool Executor] Tool "${name}" failed:`]);
  });

  it.each([
    ['gateway__git_hub__list.repos', 'gateway', { publisher: 'git_hub', tool: 'list.repos', toolArgs: { q: 1 } }],
    ['mcp__files__read__deep', 'mcp', { server: 'files', tool: 'read__deep' }],
    ['tavro__search', 'tavro', { tool: 'search' }],
    ['tavro_web_fetch', 'webFetch', {}],
    ['execute_command', 'shell', {}],
    ['run_skill_script', 'skill', {}],
  ])('%s goes to the %s route', async (name, route, extra) => {
    const t = setUp();
    expect(await t.run(name, '{"q":1}')).toEqual({ tool_call_id: 'c1', content: `${route} ran`, is_error: false });
    expect(t.routed).toEqual([
      { route, call: { args: { q: 1 }, conversationId: 'conv-active', profileId: 'p-active', context: undefined, ...extra } },
    ]);
  });

  it('sends call_publisher to the gateway with the top-level connection copied into its arguments', async () => {
    const t = setUp();
    await t.run('tavro__call_publisher', JSON.stringify({ publisher: 'gmail', tool: 'post_send', tool_args: { to: 'a' }, connection_id: ' acct ' }));
    await t.run('tavro__call_publisher', JSON.stringify({ publisher: 'gmail', tool: 'x', tool_args: [1], connection_id: 'acct' }));
    await t.run('tavro__call_publisher', JSON.stringify({ publisher: 'gmail', tool: 'y', tool_args: { connection_id: 'mine' }, connection_id: 'acct' }));
    expect(t.routed.map((r) => r.call.toolArgs)).toEqual([{ to: 'a', connection_id: 'acct' }, { connection_id: 'acct' }, { connection_id: 'mine' }]);
  });

  it("judges a call by its conversation's owner after a profile switch", async () => {
    const t = setUp();
    t.setActive('p-other');
    await t.run('execute_command', '{}', 'conv-owned');
    await t.run('execute_command', '{}', 'conv-unknown');
    expect(t.routed.map((r) => r.call.profileId)).toEqual(['p-owner', 'p-other']);
  });

  it('reads retained output, and answers its failure as a retention error', async () => {
    const t = setUp();
    t.fake.handlers.set('read_tool_result', () => 'chunk');
    expect(await t.run('read_tool_result', '{"handle":"h","offset":0}', 'conv-x')).toEqual({ tool_call_id: 'c1', content: 'chunk', is_error: false });
    expect(t.fake.callsOf('read_tool_result')).toEqual([{ conversationId: 'conv-x', toolCallId: 'c1', request: { handle: 'h', offset: 0 } }]);
    t.fake.handlers.set('read_tool_result', () => Promise.reject({ code: 'RESULT_INVALID_RANGE', message: 'past end' }));
    const failed = await t.run('read_tool_result', '{}', 'conv-x');
    expect(failed.is_error).toBe(true);
    expect(JSON.parse(failed.content)).toMatchObject({ recoverable: true, error: { code: 'RESULT_INVALID_RANGE' } });
  });

  it('retains an oversized routed result', async () => {
    const t = setUp();
    t.fake.handlers.set('capture_tool_result', () => 'preview');
    const big = createToolExecutor({
      bridge: t.fake.bridge,
      capture: captureToolResultCommand(t.fake.bridge),
      routes: { ...({} as ToolRoutes), shell: async () => ({ tool_call_id: 'c1', content: 'x'.repeat(30_001), is_error: false }) },
      activeConversationId: () => 'conv',
      activeProfileId: () => 'p',
      profileIdOwning: () => null,
    });
    const result = await big.executeTool({ id: 'c1', type: 'function', function: { name: 'execute_command', arguments: '' } });
    expect(result).toEqual({ tool_call_id: 'c1', content: 'preview', is_error: false });
  });
});
