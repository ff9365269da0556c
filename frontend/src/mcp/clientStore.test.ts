import { describe, expect, it } from 'vitest';
import { deferred } from '../test/testBridge';
import { createMcpClientStore, type McpInvoke } from './clientStore';
import { McpConnectionError, McpError } from './errors';

function scripted(handlers: Record<string, (args: Record<string, unknown> | undefined) => unknown>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const invoke: McpInvoke = async (command, args) => {
    calls.push([command, args]);
    const handler = handlers[command];
    if (handler === undefined) throw new Error(`unexpected ${command}`);
    return handler(args);
  };
  return { invoke, calls };
}

const tools = [{ name: 'echo', description: 'Echo', inputSchema: { type: 'object' } }];

describe('MCP client store', () => {
  it('connects, lists tools, and lists resources only when the server offers them', async () => {
    for (const [capabilities, expected] of [
      [{ tools: {} }, []],
      [{ tools: {}, resources: {} }, [{ uri: 'file:///a' }]],
    ] as const) {
      const { invoke, calls } = scripted({
        mcp_connect: () => ({ protocolVersion: '2024-11-05', capabilities, serverInfo: { name: 's', version: '1' } }),
        mcp_list_tools: () => tools,
        mcp_list_resources: () => [{ uri: 'file:///a' }],
      });
      const client = createMcpClientStore(invoke);
      const connection = await client.connect('s', 'node', ['srv.js'], null);
      expect(connection).toMatchObject({ status: 'connected', tools, resources: expected });
      expect(calls.map(([command]) => command)).toEqual(
        expected.length ? ['mcp_connect', 'mcp_list_tools', 'mcp_list_resources'] : ['mcp_connect', 'mcp_list_tools'],
      );
      expect(calls[0]?.[1]).toEqual({ serverName: 's', command: 'node', args: ['srv.js'], env: null });
      expect(client.getAllTools()).toEqual([{ serverName: 's', tool: tools[0] }]);
    }
  });

  it('shows "connecting" while the handshake runs, then keeps an error record and rethrows', async () => {
    const answer = deferred<unknown>();
    const { invoke } = scripted({ mcp_connect: () => answer.promise });
    const client = createMcpClientStore(invoke);
    const connecting = client.connect('s', 'nope', [], null);
    expect(client.status('s')).toBe('connecting');
    answer.reject("Failed to spawn MCP server 's': spawn nope ENOENT");
    await expect(connecting).rejects.toMatchObject({ code: 'MCP_SERVER_NOT_FOUND', serverName: 's' });
    expect(client.getConnection('s')).toMatchObject({ status: 'error', error: 'MCP server command not found' });
    expect(client.getAllTools()).toEqual([]);
  });

  it('removes the record on disconnect even when the command fails', async () => {
    const { invoke } = scripted({
      mcp_connect: () => ({ capabilities: {} }),
      mcp_list_tools: () => [],
      mcp_disconnect: () => {
        throw new Error('boom');
      },
    });
    const client = createMcpClientStore(invoke);
    await client.connect('s', 'node', [], null);
    await expect(client.disconnect('s')).rejects.toBeInstanceOf(McpError);
    expect(client.getConnection('s')).toBeUndefined();
  });

  it('classifies tool-call failures and passes the handle', async () => {
    const cases: [string, string, boolean][] = [
      ['connect ECONNREFUSED 127.0.0.1:9', 'Connection refused to MCP server', true],
      ['Invalid JSON in answer', 'Invalid response from MCP server', false],
    ];
    for (const [text, message, recoverable] of cases) {
      const { invoke, calls } = scripted({
        mcp_call_tool: () => {
          throw text;
        },
      });
      const client = createMcpClientStore(invoke);
      const failure = await client.callTool('s', { name: 'echo', arguments: { a: 1 } }, { authHandle: 'h1' }).catch((e: unknown) => e);
      expect(failure).toMatchObject({ message, recoverable });
      expect(failure instanceof McpConnectionError).toBe(recoverable);
      expect(calls[0]?.[1]).toEqual({ serverName: 's', toolName: 'echo', arguments: { a: 1 }, authHandle: 'h1', conversationId: null });
    }
  });

  it('stops waiting for an aborted call, before or during it', async () => {
    const answer = deferred<unknown>();
    const { invoke, calls } = scripted({ mcp_call_tool: () => answer.promise });
    const client = createMcpClientStore(invoke);
    const before = new AbortController();
    before.abort();
    await expect(client.callTool('s', { name: 't' }, { signal: before.signal })).rejects.toMatchObject({
      name: 'AbortError',
      message: 'Operation aborted',
    });
    const during = new AbortController();
    const running = client.callTool('s', { name: 't' }, { signal: during.signal });
    during.abort();
    await expect(running).rejects.toMatchObject({ name: 'AbortError' });
    // The command itself was sent both times and is not stopped.
    expect(calls.length).toBe(2);
    answer.resolve({ content: [] });
  });
});
