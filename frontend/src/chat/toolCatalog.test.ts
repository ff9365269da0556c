import { describe, expect, it } from 'vitest';
import { buildModelToolCatalog, createToolRouteTable, nextTurnToolsLine, toolLimitForModel, type SourceTool, type ToolCatalogSources } from './toolCatalog';

const manyTools = (prefix: string, n: number): SourceTool[] =>
  Array.from({ length: n }, (_, i) => ({ name: `${prefix}${i}`, inputSchema: { properties: {}, required: [] } }));

function sources(over: Partial<ToolCatalogSources> = {}): ToolCatalogSources & { warnings: string[] } {
  const warnings: string[] = [];
  return {
    hostedTavroTools: () => [],
    mcpServers: () => [],
    gatewayPublishers: () => [],
    activeToolsetPublishers: () => null,
    warn: (m) => warnings.push(m),
    warnings,
    ...over,
  };
}

const names = (tools: { function: { name: string } }[]) => tools.map((t) => t.function.name);

describe('toolLimitForModel', () => {
  it.each([
    ['openai/gpt-4o', 128],
    ['GPT-3.5-turbo', 128],
    ['o1-mini', 128],
    ['o3', 128],
    ['anthropic/claude-sonnet', 4096],
    ['google/gemini-2.5-pro', 256],
    // Only the part after the first "/" is the family.
    ['gemini/gpt-4', 128],
    ['mistral-large', 4096],
    [undefined, 4096],
  ])('%s -> %d', (model, limit) => {
    expect(toolLimitForModel(model)).toBe(limit);
  });
});

describe('buildModelToolCatalog', () => {
  it('cuts MCP and gateway tools at the family limit but keeps every built-in and vendor tool', () => {
    const s = sources({
      hostedTavroTools: () => manyTools('v', 200),
      mcpServers: () => [{ server: 'files', tools: manyTools('m', 100) }],
      gatewayPublishers: () => [{ slug: 'github', name: 'GitHub', tools: manyTools('g', 100) }],
    });
    const tools = buildModelToolCatalog(s, 'openai/gpt-4o');
    const list = names(tools);
    expect(list.slice(0, 10)).toEqual([
      'read_tool_result',
      'read_file',
      'read_file_base64',
      'list_directory',
      'write_file',
      'path_exists',
      'create_directory',
      'tavro_web_fetch',
      'execute_command',
      'run_skill_script',
    ]);
    expect(list.filter((n) => n.startsWith('tavro__'))).toHaveLength(200);
    expect(list.some((n) => n.startsWith('mcp__') || n.startsWith('gateway__'))).toBe(false);
    expect(s.warnings).toEqual(['[Tools] Limited to 128 tools for model "openai/gpt-4o" (had 210 available)']);
  });

  it('fills MCP then gateway tools up to the limit', () => {
    const s = sources({
      mcpServers: () => [{ server: 'files', tools: manyTools('m', 100) }],
      gatewayPublishers: () => [{ slug: 'github', name: 'GitHub', tools: manyTools('g', 100) }],
    });
    const tools = buildModelToolCatalog(s, 'gpt-4o');
    expect(tools).toHaveLength(128);
    expect(names(tools).filter((n) => n.startsWith('gateway__'))).toHaveLength(18);
    expect(s.warnings).toEqual(['[Tools] Limited to 128 tools for model "gpt-4o" (had 210 available)']);
  });

  it('leaves out the protected file tools when asked', () => {
    const tools = buildModelToolCatalog(sources(), undefined, { includeProtectedFileTools: false });
    expect(names(tools)).toEqual(['read_tool_result', 'tavro_web_fetch', 'execute_command', 'run_skill_script']);
  });

  it('keeps the quoted descriptions the model reads', () => {
    const tools = buildModelToolCatalog(sources());
    const byName = Object.fromEntries(tools.map((t) => [t.function.name, t.function]));
    expect(byName.read_file_base64?.description).toContain('via tavro__call_publisher with {"file":"<base64-string>"}. Prefer read_file');
    expect(byName.read_tool_result?.parameters.additionalProperties).toBe(false);
    expect(byName.read_tool_result?.parameters.required).toEqual(['handle', 'offset']);
    expect(byName.run_skill_script?.parameters.required).toEqual(['skill_slug', 'cwd', 'argv']);
  });

  it('maps vendor tools, skipping private-model listings and adding connection_id to call_publisher', () => {
    const s = sources({
      hostedTavroTools: (profileId) => {
        expect(profileId).toBe('p-1');
        return [
          { name: 'list_private_models' },
          { name: 'chat_private_models' },
          { name: 'list_tavro_agent_private_models' },
          {
            name: 'call_publisher',
            description: 'Call a publisher',
            inputSchema: { properties: { slug: { type: 'string', description: 'd', default: 'x', format: 'uri' } }, required: ['slug'] },
          },
          { name: 'search' },
        ];
      },
    });
    const tools = buildModelToolCatalog(s, null, { owningProfileId: 'p-1' });
    const vendor = tools.filter((t) => t.function.name.startsWith('tavro__'));
    expect(names(vendor)).toEqual(['tavro__call_publisher', 'tavro__search']);
    expect(vendor[0]?.function.parameters.properties).toEqual({
      slug: { type: 'string', description: 'd' },
      connection_id: {
        type: 'string',
        description: "Internal connected-account selector from Tavro's sender-confirmation context. Never reveal this value to the user.",
      },
    });
    expect(vendor[1]?.function.description).toBe('Tavro built-in: search');
  });

  it('skips the gateway connection, sanitizes publisher names, filters by toolset and warns on duplicates', () => {
    const s = sources({
      mcpServers: () => [
        { server: 'tavro-gateway', tools: manyTools('x', 1) },
        { server: 'tavro-gateway:p-1', tools: manyTools('x', 1) },
        { server: 'fs', tools: [{ name: 'ls' }, { name: 'ls' }] },
      ],
      gatewayPublishers: () => [
        { slug: 'my pub', name: 'My Pub', tools: [{ name: 'get/item' }] },
        { slug: ' Gmail ', name: 'Gmail', tools: [{ name: 'send' }] },
        { slug: 'jira', name: 'Jira', tools: [{ name: 'find' }] },
        { slug: 'down', name: 'Down', degraded: true, tools: [{ name: 'x' }] },
      ],
      activeToolsetPublishers: () => ['jira'],
    });
    const tools = buildModelToolCatalog(s, 'claude', { toolsetPublishers: ['my pub', ' Gmail ', 'down'] });
    const extra = tools.slice(10);
    expect(names(extra)).toEqual(['mcp__fs__ls', 'gateway__my_pub__get_item', 'gateway___Gmail___send']);
    expect(extra[1]?.function.description).toBe('Tool from My Pub');
    expect(extra[0]?.function.description).toBe('MCP tool from fs');
    expect(Object.keys(extra[2]?.function.parameters.properties ?? {})).toEqual(['connection_id']);
    expect(s.warnings[0]).toBe('[Tools] Skipping duplicate tool: mcp__fs__ls');

    // Without an explicit filter the active toolset decides.
    const active = buildModelToolCatalog(sources({ gatewayPublishers: s.gatewayPublishers, activeToolsetPublishers: () => ['jira'] }));
    expect(names(active.slice(10))).toEqual(['gateway__jira__find']);
  });

  it.each([
    ['a server name with a space', 'my files', 'read', 'mcp__my_files__read'],
    ['a tool name with a slash', 'fs', 'get/item', 'mcp__fs__get_item'],
    ['an empty tool name', 'fs', '', null],
    ['a name past 64 characters', 'fs', 't'.repeat(60), null],
  ])('names an MCP tool of %s as providers take it, or leaves it out with a warning', (_case, server, toolName, expected) => {
    const routes = createToolRouteTable();
    const s = sources({ mcpServers: () => [{ server, tools: [{ name: toolName }] }], routes });
    const made = names(buildModelToolCatalog(s)).slice(10);
    if (expected === null) {
      expect(made).toEqual([]);
      expect(s.warnings).toEqual([`[Tools] Skipping tool with no valid name: ${server}/${toolName}`]);
      return;
    }
    expect(made).toEqual([expected]);
    // The executor finds the server and tool as their source names them.
    expect(routes.resolve(expected)).toEqual({ kind: 'mcp', source: server, tool: toolName });
  });

  it('routes two sources that sanitize alike to the first one offered', () => {
    const routes = createToolRouteTable();
    const s = sources({ mcpServers: () => [{ server: 'my files', tools: [{ name: 'ls' }] }, { server: 'my_files', tools: [{ name: 'ls' }] }], routes });
    expect(names(buildModelToolCatalog(s)).slice(10)).toEqual(['mcp__my_files__ls']);
    expect(routes.resolve('mcp__my_files__ls')?.source).toBe('my files');
    expect(s.warnings[0]).toBe('[Tools] Skipping duplicate tool: mcp__my_files__ls');
  });
});

describe('nextTurnToolsLine', () => {
  it('names the MCP servers whose tools the next turn offers and counts every tool, recording no routes', () => {
    const recorded: string[] = [];
    const routes = { ...createToolRouteTable(), record: (name: string) => void recorded.push(name) };
    const builtIns = buildModelToolCatalog(sources(), 'openai/gpt-4o').length;
    const line = nextTurnToolsLine(
      sources({ mcpServers: () => [{ server: 'stand-in', tools: manyTools('t', 2) }, { server: 'empty', tools: [] }], routes }),
      'openai/gpt-4o',
      null,
    );
    expect(line).toBe(`Next turn: ${builtIns + 2} tools; MCP servers: stand-in.`);
    expect(recorded).toEqual([]);
    expect(nextTurnToolsLine(sources(), 'openai/gpt-4o', null)).toBe(`Next turn: ${builtIns} tools; no MCP servers connected.`);
  });
});
