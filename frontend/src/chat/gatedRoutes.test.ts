import { describe, expect, it } from 'vitest';
import { createGatedRoutes } from './gatedRoutes';
import { createTestBridge } from '../test/testBridge';
import type { RouteCall } from './toolExecutor';
import { createToolGate, type AuthorizationDecision } from './toolGate';

function setup(decision: AuthorizationDecision) {
  const fake = createTestBridge();
  fake.handlers.set('authorize_tool_operation', () => decision);
  const gate = createToolGate({
    bridge: fake.bridge,
    emit: async () => undefined,
    activeConversationId: () => null,
    reportSupportError: () => undefined,
    log: () => undefined,
  });
  const routes = createGatedRoutes({ bridge: fake.bridge, gate, warn: () => undefined });
  return { fake, routes };
}

const route = (name: string, args: Record<string, unknown>): RouteCall => ({
  call: { id: 'call-1', type: 'function', function: { name, arguments: JSON.stringify(args) } },
  args,
  conversationId: 'c1',
  profileId: 'p1',
  context: undefined,
});

const allow: AuthorizationDecision = { decision: 'allow', handle: 'h-1' };

describe('the web fetch route', () => {
  it.each([
    [404, 'Error: HTTP 404 for https://example.test/final'],
    [200, 'page text'],
  ])('answers status %s as a normal result', async (status, content) => {
    const { fake, routes } = setup(allow);
    fake.handlers.set('web_fetch', () => ({ content: 'page text', url: 'https://example.test/final', status }));
    const result = await routes.webFetch(route('tavro_web_fetch', { url: 'https://example.test/a', timeout_ms: 500 }));
    expect(result).toEqual({ tool_call_id: 'call-1', content, is_error: false });
    expect(fake.callsOf('web_fetch')).toEqual([{ url: 'https://example.test/a', timeoutMs: 500, authHandle: 'h-1', conversationId: 'c1' }]);
    expect(fake.callsOf('authorize_tool_operation')[0]).toMatchObject({ route: 'web', publisherSlug: 'tavro', toolName: 'web_fetch', context: { host: 'example.test' } });
  });

  it('fetches nothing when the gate denies', async () => {
    const { fake, routes } = setup({ decision: 'deny' });
    const result = await routes.webFetch(route('tavro_web_fetch', { url: 'https://example.test/a' }));
    expect(JSON.parse(result.content)).toMatchObject({ status: 'action_denied', capability: 'tavro/web_fetch' });
    expect(fake.callsOf('web_fetch')).toEqual([]);
  });
});

describe('the MCP route', () => {
  it.each([
    [
      'every kind of part',
      [
        { type: 'text', text: 'a' },
        { type: 'image', mimeType: 'image/png', data: 'x' },
        { type: 'resource', resource: { uri: 'file:///r', text: 'inline' } },
        { type: 'resource', resource: { uri: 'file:///s' } },
      ],
      'a[Image: image/png]inline[Resource: file:///s]',
    ],
    ['no parts', [], 'Tool executed successfully'],
  ])('joins %s into the content', async (_name, content, expected) => {
    const { fake, routes } = setup(allow);
    fake.handlers.set('mcp_call_tool', () => ({ content, isError: true }));
    const result = await routes.mcp({ ...route('mcp__fs__list', { p: 1 }), server: 'fs', tool: 'list' });
    expect(result).toEqual({ tool_call_id: 'call-1', content: expected, is_error: true });
    expect(fake.callsOf('mcp_call_tool')).toEqual([{ serverName: 'fs', toolName: 'list', arguments: { p: 1 }, authHandle: 'h-1', conversationId: 'c1' }]);
  });

  it('answers a failed call as an MCP tool error', async () => {
    const { fake, routes } = setup(allow);
    fake.handlers.set('mcp_call_tool', () => {
      throw new Error('server gone');
    });
    const result = await routes.mcp({ ...route('mcp__fs__list', {}), server: 'fs', tool: 'list' });
    expect(result).toEqual({ tool_call_id: 'call-1', content: 'MCP tool error: server gone', is_error: true });
  });
});
