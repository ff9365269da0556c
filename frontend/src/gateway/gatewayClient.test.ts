import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { classifyPublisherFailure, isRetryableGatewayError, McpGatewayError, publisherErrorClass } from './errors';
import { McpError } from '../mcp/errors';
import { deferred, gatewayHarness, text } from './testGateway';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const slugs = (from: number, count: number) => Array.from({ length: count }, (_, i) => ({ slug: `pub${from + i}` }));

describe('gateway initialization', () => {
  it('connects with the profile connection name, finds native and discovered tools, and reuses a valid cache', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    expect(h.commands('mcp_connect_http')).toEqual([
      ['mcp_connect_http', { serverName: 'tavro-gateway:p1', url: 'https://mcp.test/mcp', authToken: 'tavro_k1_secret' }],
    ]);
    expect(h.client.isGatewayReady()).toBe(true);
    expect(h.client.getGatewayPublisherSlugs()).toEqual(['weather', 'crm']);
    expect(h.client.getGatewayTools().map((t) => `${t.publisher}/${t.tool.name}`)).toEqual([
      'weather/forecast',
      'weather/alerts',
      'crm/search',
    ]);
    // The native one keeps its own description; a discovered one without gets the default.
    expect(h.client.getGatewayTools()[0]?.tool.description).toBe('Forecast');
    expect(h.client.getGatewayTools()[1]?.tool).toEqual({ name: 'alerts', description: 'Alerts', inputSchema: { type: 'object', properties: {} } });
    expect(h.client.getGatewayNativeTools()).toEqual([
      { name: 'list_projects', description: 'Projects', inputSchema: { type: 'object', properties: {} } },
    ]);

    const sent = h.calls.length;
    await h.client.initializeGateway();
    expect(h.calls.length).toBe(sent);
    // Past the cache lifetime it connects again.
    vi.setSystemTime(Date.now() + 600_000);
    expect(h.client.isGatewayReady()).toBe(false);
    await h.client.initializeGateway();
    expect(h.commands('mcp_connect_http')).toHaveLength(2);
  });

  it('shares one initialization between concurrent callers', async () => {
    const h = gatewayHarness();
    const connect = deferred<unknown>();
    h.handlers.mcp_connect_http = () => connect.promise;
    const first = h.client.initializeGateway();
    const second = h.client.initializeGateway();
    expect(h.client.isGatewayLoading()).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    connect.resolve({});
    await Promise.all([first, second]);
    expect(h.commands('mcp_connect_http')).toHaveLength(1);
    expect(h.client.isGatewayLoading()).toBe(false);
  });

  it('retries retryable failures after 1, 2 and 4 s and connects on the fourth attempt', async () => {
    const h = gatewayHarness();
    let attempts = 0;
    h.handlers.mcp_connect_http = () => {
      attempts += 1;
      if (attempts < 4) throw new Error('Failed to connect to MCP server: HTTP 503 Service Unavailable');
      return {};
    };
    const done = h.client.initializeGateway();
    await vi.advanceTimersByTimeAsync(0);
    expect(attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts).toBe(2);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(attempts).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(attempts).toBe(3);
    await vi.advanceTimersByTimeAsync(4_000);
    await done;
    expect(attempts).toBe(4);
    expect(h.sleeps).toEqual([1_000, 2_000, 4_000]);
    expect(h.client.isGatewayReady()).toBe(true);
    expect(h.warnings.mock.calls[0]?.[0]).toBe(
      '[MCP Gateway] POST https://mcp.test/mcp attempt 1/4 failed with retryable error; retrying in 1000ms:',
    );
  });

  it('gives up after four retryable failures', async () => {
    const h = gatewayHarness();
    h.handlers.mcp_connect_http = () => {
      throw new Error('ECONNREFUSED 127.0.0.1:443');
    };
    const done = h.client.initializeGateway().catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(7_000);
    expect(await done).toBeInstanceOf(McpError);
    expect(h.commands('mcp_connect_http')).toHaveLength(4);
    expect(h.client.isGatewayConnected()).toBe(false);
  });

  it('fails at once on a 401', async () => {
    const h = gatewayHarness();
    h.handlers.mcp_connect_http = () => {
      throw new Error('Failed to connect to MCP server: HTTP 401 Unauthorized');
    };
    await expect(h.client.initializeGateway()).rejects.toThrow(/401/);
    expect(h.commands('mcp_connect_http')).toHaveLength(1);
    expect(h.sleeps).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
    expect(h.warnings.mock.calls.some(([line]) => line === '[MCP Gateway] Failed to connect:')).toBe(true);
  });

  it('a reset during initialization leaves the record empty and disconnected and closes the new connection', async () => {
    const h = gatewayHarness();
    const connect = deferred<unknown>();
    h.handlers.mcp_connect_http = () => connect.promise;
    const done = h.client.initializeGateway();
    await vi.advanceTimersByTimeAsync(0);
    await h.client.resetGateway();
    connect.resolve({});
    await done;
    expect(h.client.isGatewayConnected()).toBe(false);
    expect(h.client.getGatewayTools()).toEqual([]);
    expect(h.client.getGatewayPublisherSlugs()).toEqual([]);
    expect(h.client.isGatewayLoading()).toBe(false);
    // The reset's disconnect and then the stale initialization's own, after its connect landed.
    expect(h.calls.map(([command]) => command)).toEqual([
      'mcp_connect_http',
      'mcp_disconnect_http',
      'mcp_list_tools_http',
      'mcp_disconnect_http',
    ]);
    expect(h.deps.mcp.getConnection('tavro-gateway:p1')).toBeUndefined();
  });

  it('a reset during discovery never commits the stale tools', async () => {
    const h = gatewayHarness();
    const page = deferred<unknown>();
    h.handlers.mcp_call_tool_http = () => page.promise;
    const done = h.client.initializeGateway();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.commands('mcp_call_tool_http')).toHaveLength(1);
    await h.client.resetGateway();
    page.resolve(text({ publishers: [] }));
    await done;
    expect(h.client.isGatewayConnected()).toBe(false);
    expect(h.client.getGatewayTools()).toEqual([]);
    expect(h.calls.at(-1)?.[0]).toBe('mcp_disconnect_http');
  });

  it('an initialization after a reset waits for the stale one, so its disconnect never closes the new connection', async () => {
    const h = gatewayHarness();
    const firstConnect = deferred<unknown>();
    let connects = 0;
    h.handlers.mcp_connect_http = () => (++connects === 1 ? firstConnect.promise : {});
    const stale = h.client.initializeGateway();
    await vi.advanceTimersByTimeAsync(0);
    void h.client.resetGateway();
    const fresh = h.client.initializeGateway();
    await vi.advanceTimersByTimeAsync(0);
    expect(connects).toBe(1);
    firstConnect.resolve({});
    await Promise.all([stale, fresh]);
    expect(connects).toBe(2);
    const order = h.calls.map(([command]) => command);
    expect(order.lastIndexOf('mcp_disconnect_http')).toBeLessThan(order.lastIndexOf('mcp_connect_http'));
    expect(h.client.isGatewayReady()).toBe(true);
    expect(h.deps.mcp.getConnection('tavro-gateway:p1')?.status).toBe('connected');
  });

  it('logs a failed disconnect and still empties the record', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    h.handlers.mcp_disconnect_http = () => {
      throw new Error('backend gone');
    };
    await h.client.resetAllGateways();
    expect(h.client.isGatewayReady()).toBe(false);
    expect(h.warnings.mock.calls.some(([line]) => line === '[MCP Gateway] Error disconnecting:')).toBe(true);
  });

  it('waitForGatewayReady answers false when the timeout passes first, true once connected', async () => {
    const h = gatewayHarness();
    const connect = deferred<unknown>();
    h.handlers.mcp_connect_http = () => connect.promise;
    const waiting = h.client.waitForGatewayReady(5_000);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await waiting).toBe(false);
    connect.resolve({});
    expect(await h.client.waitForGatewayReady(5_000)).toBe(true);
    expect(await h.client.waitForGatewayReady(0)).toBe(true);
  });
});

describe('credential choice', () => {
  it.each([
    { token: 'hosted-token', apiKey: 'tavro_k1_secret', sent: 'hosted-token' },
    { token: null, apiKey: 'tavro_k1_secret', sent: 'tavro_k1_secret' },
    { token: '', apiKey: 'tavro_k1_secret', sent: 'tavro_k1_secret' },
  ])('connects with $sent', async ({ token, apiKey, sent }) => {
    const h = gatewayHarness({ token, apiKey });
    await h.client.initializeGateway();
    expect(h.commands('mcp_connect_http')[0]?.[1].authToken).toBe(sent);
  });

  it('without either fails with 401 and sends nothing', async () => {
    const h = gatewayHarness({ token: null, apiKey: null });
    const error = await h.client.initializeGateway().catch((failure: unknown) => failure);
    expect(error).toBeInstanceOf(McpGatewayError);
    expect(error).toMatchObject({ message: 'Tavro sign-in required - please log in', status: 401 });
    expect(h.calls).toEqual([]);
    expect(h.warnings.mock.calls.some(([line]) => line === '[MCP Gateway] No credential - user needs to log in')).toBe(true);
  });

  it('without a profile fails the same way', async () => {
    const h = gatewayHarness({ profileId: null });
    await expect(h.client.initializeGateway()).rejects.toMatchObject({ status: 401 });
    expect(h.calls).toEqual([]);
  });
});

describe('discovery', () => {
  it('authorizes every catalog read and sends its handle with the call', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    const authorizations = h.commands('authorize_tool_operation').map(([, args]) => args);
    expect(authorizations[0]).toEqual({
      profileId: 'p1',
      route: 'tavro',
      publisherSlug: 'tavro',
      toolName: 'list_agent_publishers',
      conversationId: 'gateway-catalog',
      context: {},
      callArgs: { limit: 50, offset: 0 },
    });
    expect(authorizations.slice(1).map((a) => a.callArgs)).toEqual([{ publisher: 'weather' }, { publisher: 'crm' }]);
    expect(h.toolCalls().map((c) => [c.toolName, c.authHandle])).toEqual([
      ['list_agent_publishers', 'h-1'],
      ['list_mcp_tools', 'h-2'],
      ['list_mcp_tools', 'h-3'],
    ]);
  });

  it('keeps the native tools when the catalog read is not authorized', async () => {
    const h = gatewayHarness();
    h.handlers.authorize_tool_operation = () => ({ decision: 'prompt', promptKind: 'session' });
    await h.client.initializeGateway();
    expect(h.toolCalls()).toEqual([]);
    expect(h.client.isGatewayConnected()).toBe(true);
    expect(h.client.getGatewayTools().map((t) => t.tool.name)).toEqual(['forecast']);
    const logged = h.warnings.mock.calls.find(([line]) => line === '[MCP Gateway] Failed to discover publisher tools:');
    expect(logged?.[1]).toMatchObject({ message: 'Gateway catalog read list_agent_publishers was not authorized', status: 403 });
  });

  it('an allow without a handle is refused too', async () => {
    const h = gatewayHarness();
    h.handlers.authorize_tool_operation = () => ({ decision: 'allow' });
    await h.client.initializeGateway();
    expect(h.toolCalls()).toEqual([]);
  });

  it.each([
    { name: 'a page of 50 new slugs asks for the next', pages: [slugs(0, 50), slugs(50, 3)], offsets: [0, 50], count: 53 },
    { name: 'a page of 50 known slugs stops', pages: [slugs(0, 50), slugs(0, 50), slugs(100, 50)], offsets: [0, 50], count: 50 },
    { name: 'a short page stops', pages: [slugs(0, 49), slugs(49, 50)], offsets: [0], count: 49 },
    { name: 'two full pages and an empty one', pages: [slugs(0, 50), slugs(50, 50), []], offsets: [0, 50, 100], count: 100 },
  ])('$name', async ({ pages, offsets, count }) => {
    const h = gatewayHarness();
    h.service.pages = Object.fromEntries(pages.map((page, i) => [i * 50, text({ publishers: page })]));
    h.handlers.authorize_tool_operation = (args) =>
      (args.callArgs as Record<string, unknown>).publisher === undefined ? { decision: 'allow', handle: 'h' } : { decision: 'deny' };
    await h.client.initializeGateway();
    expect(h.toolCalls().map((c) => (c.arguments as { offset: number }).offset)).toEqual(offsets);
    expect(h.client.getGatewayPublisherSlugs()).toHaveLength(count);
  });

  it.each([
    { shape: 'publishers', body: { publishers: [{ slug: 'a' }, { name: 'b' }] } },
    { shape: 'data', body: { data: [{ slug: 'a' }, { slug: 'b' }] } },
    { shape: 'a bare array', body: [{ slug: 'a' }, { slug: '' }, { slug: 7, name: 'x' }, { name: 'b' }, { slug: 'a' }, 'c'] },
  ])('reads publishers from $shape', async ({ body }) => {
    const h = gatewayHarness();
    h.service.pages = { 0: text(body) };
    await h.client.initializeGateway();
    expect(h.client.getGatewayPublisherSlugs()).toEqual(['a', 'b']);
  });

  it.each([
    {
      page: { isError: true, content: [{ type: 'text', text: 'boom' }] },
      kind: 'McpGatewayPublisherListFailure',
      message: 'list_agent_publishers returned error/empty content at offset 0 (isError=true, hasContent=true)',
    },
    {
      page: { content: [] },
      kind: 'McpGatewayPublisherListFailure',
      message: 'list_agent_publishers returned error/empty content at offset 0 (isError=false, hasContent=false)',
    },
    {
      page: { content: [{ type: 'image', data: 'x' }] },
      kind: 'McpGatewayPublisherListFailure',
      message: 'list_agent_publishers returned no text content at offset 0',
    },
    {
      page: text('not json'),
      kind: 'McpGatewayPublisherListParseFailure',
      message: /^failed to parse list_agent_publishers response at offset 0: /,
    },
  ])('a bad publisher page ends discovery with nothing and a report: $kind', async ({ page, kind, message }) => {
    const h = gatewayHarness();
    h.service.pages = { 0: page };
    await h.client.initializeGateway();
    expect(h.client.getGatewayPublisherSlugs()).toEqual([]);
    expect(h.client.getGatewayTools().map((t) => t.tool.name)).toEqual(['forecast']);
    expect(h.reports).toHaveLength(1);
    expect(h.reports[0]?.[0]).toBe(kind);
    expect(h.reports[0]?.[1]).toMatch(message);
  });

  it('a bad page after a good one drops the good page too', async () => {
    const h = gatewayHarness();
    h.service.pages = { 0: text({ publishers: slugs(0, 50) }), 50: { isError: true, content: [] } };
    await h.client.initializeGateway();
    expect(h.client.getGatewayPublisherSlugs()).toEqual([]);
    expect(h.commands('authorize_tool_operation')).toHaveLength(2);
  });

  it("one publisher's failed tool listing leaves the others alone", async () => {
    const h = gatewayHarness();
    h.service.pages = { 0: text({ publishers: [{ slug: 'weather' }, { slug: 'crm' }, { slug: 'mail' }, { slug: 'docs' }] }) };
    h.service.tools.weather = text('{broken');
    h.service.tools.mail = { isError: true, content: [{ type: 'text', text: 'no' }] };
    h.service.tools.docs = text({ tools: [{ name: 'read' }, { description: 'nameless' }] });
    await h.client.initializeGateway();
    expect(h.client.getGatewayTools().map((t) => `${t.publisher}/${t.tool.name}`)).toEqual(['weather/forecast', 'crm/search', 'docs/read']);
    expect(h.reports.map(([kind, message]) => [kind, message.split(':')[0]])).toEqual([
      ['McpGatewayPublisherToolsParseFailure', 'failed to parse list_mcp_tools(weather) response'],
    ]);
    expect(h.client.getGatewayTools().find((t) => t.tool.name === 'read')?.tool.description).toBe('read from docs');
  });

  it('warns when there are no publishers at all', async () => {
    const h = gatewayHarness();
    h.service.pages = { 0: text({ publishers: [] }) };
    await h.client.initializeGateway();
    expect(h.warnings.mock.calls.some(([line]) => line === '[MCP Gateway] list_agent_publishers returned 0 publishers')).toBe(true);
    expect(h.commands('authorize_tool_operation')).toHaveLength(1);
  });
});

describe('call routes', () => {
  it('fails with 503 while not connected', async () => {
    const h = gatewayHarness();
    await expect(h.client.callPublisherTool('weather', 'forecast', {}, 'h')).rejects.toMatchObject({
      message: 'MCP Gateway not connected',
      status: 503,
    });
    await expect(h.client.callGatewayTool('list_projects', {}, 'h')).rejects.toMatchObject({ status: 503 });
    expect(h.calls).toEqual([]);
  });

  it('calls a tool the service offers natively by its native name, without the two routing members', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    const answer = await h.client.callPublisherTool('weather', 'forecast', { city: 'Oslo', connection_id: '' }, 'h-9', undefined, 'c1');
    expect(h.toolCalls().at(-1)).toEqual({
      serverName: 'tavro-gateway:p1',
      toolName: 'mcp__weather__forecast',
      arguments: { city: 'Oslo' },
      authHandle: 'h-9',
      conversationId: 'c1',
    });
    const body = JSON.stringify([{ type: 'text', text: 'answer of mcp__weather__forecast' }]);
    expect(answer).toMatchObject({
      result: [{ type: 'text', text: 'answer of mcp__weather__forecast' }],
      is_error: false,
      response_bytes: body.length,
    });
  });

  it('calls other publisher tools through call_publisher with tool_args, and a paid retry too', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    await h.client.callPublisherTool('crm', 'search', { q: 'x' }, 'h-1', undefined, 'c1');
    await h.client.callPublisherTool('weather', 'forecast', { city: 'Oslo', _x402_payment: 'cGF5' }, 'h-2', undefined, 'c2');
    expect(h.toolCalls().slice(-2)).toEqual([
      {
        serverName: 'tavro-gateway:p1',
        toolName: 'call_publisher',
        arguments: { publisher: 'crm', tool: 'search', tool_args: { q: 'x' } },
        authHandle: 'h-1',
        conversationId: 'c1',
      },
      {
        serverName: 'tavro-gateway:p1',
        toolName: 'call_publisher',
        arguments: { publisher: 'weather', tool: 'forecast', tool_args: { city: 'Oslo' }, _x402_payment: 'cGF5' },
        authHandle: 'h-2',
        conversationId: 'c2',
      },
    ]);
  });

  it('calls a vendor tool on the connection', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    const answer = await h.client.callGatewayTool('list_projects', { limit: 1 }, 'h-5');
    expect(h.toolCalls().at(-1)).toMatchObject({ toolName: 'list_projects', arguments: { limit: 1 }, authHandle: 'h-5' });
    expect(answer).toMatchObject({ is_error: false, result: [{ type: 'text', text: 'answer of list_projects' }] });
  });

  it('answers a payment request with payment_proxy and leaves the health alone', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    const requirements = { x402Version: 2, accepts: [] };
    h.handlers.mcp_call_tool_http = () => ({
      isError: true,
      content: [
        { type: 'text', text: 'Payment needed' },
        { type: 'text', text: JSON.stringify({ error: 'payment_required', proxy_payment: true, payment_required_header: 'aGVhZA==', payment_requirements: requirements }) },
      ],
    });
    const answer = await h.client.callPublisherTool('crm', 'search', {}, 'h');
    expect(answer).toMatchObject({ is_error: true, payment_proxy: { payment_required_header: 'aGVhZA==', payment_requirements: requirements } });
    expect(h.client.publisherHealth('crm')).toBe('healthy');
  });

  it('a thrown failure becomes an error answer', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    h.handlers.mcp_call_tool_http = () => {
      throw new Error('Dispatch refused: no valid host authorization for this operation.');
    };
    const answer = await h.client.callPublisherTool('crm', 'search', {}, 'h');
    expect(answer).toMatchObject({ result: 'Dispatch refused: no valid host authorization for this operation.', is_error: true, response_bytes: 0 });
    expect(h.warnings.mock.calls.at(-1)?.[0]).toBe('[MCP Gateway] Tool call failed: Dispatch refused: no valid host authorization for this operation.');
  });
});

describe('direct calls for a connected account', () => {
  const headersOf = (request: Request | undefined) => Object.fromEntries(request?.headers.entries() ?? []);

  it('posts to the publisher path with the account, the handle and the owning profile, never through MCP', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    const before = h.toolCalls().length;
    const answer = await h.client.callPublisherTool('g mail', 'send/x', { to: 'a@b', connection_id: 'conn-1' }, 'h-7', undefined, 'c1');
    expect(h.toolCalls()).toHaveLength(before);
    const request = h.requests[0];
    expect(request?.method).toBe('POST');
    expect(request?.url).toBe('https://api.test/publishers/g%20mail/_mcp/tools/send%2Fx');
    expect(await request?.text()).toBe('{"to":"a@b"}');
    expect(headersOf(request)).toEqual({
      accept: 'application/json',
      'content-type': 'application/json',
      'x-tavro-oauth-connection-id': 'conn-1',
      'x-tavro-auth-handle': 'h-7',
      'x-tavro-conversation-id': 'c1',
      'x-tavro-scoped-profile': 'p1',
    });
    expect(answer).toMatchObject({ result: [{ type: 'text', text: '{"ok":true}' }], is_error: false, response_bytes: 11 });
  });

  it.each([
    { payment: btoa(JSON.stringify({ x402Version: 2, payload: {} })), header: 'payment-signature' },
    { payment: btoa(JSON.stringify({ x402Version: 1 })), header: 'x-payment' },
    { payment: 'not base64 at all', header: 'x-payment' },
  ])('sends the payment under $header', async ({ payment, header }) => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    await h.client.callPublisherTool('gmail', 'send', { connection_id: 'c', _x402_payment: payment }, null);
    const headers = headersOf(h.requests[0]);
    expect(headers[header]).toBe(payment);
    expect(Object.keys(headers).filter((name) => name === 'payment-signature' || name === 'x-payment')).toEqual([header]);
    expect(headers['x-tavro-auth-handle']).toBeUndefined();
    expect(await h.requests[0]?.text()).toBe('{}');
  });

  it('outside the shell sends the API key itself, and refuses without one', async () => {
    const h = gatewayHarness({ bridged: false });
    await h.client.initializeGateway();
    await h.client.callPublisherTool('gmail', 'send', { connection_id: 'c' }, 'h');
    expect(headersOf(h.requests[0]).authorization).toBe('Bearer tavro_k1_secret');
    expect(headersOf(h.requests[0])['x-tavro-scoped-profile']).toBeUndefined();

    const keyless = gatewayHarness({ bridged: false, token: 'hosted' });
    keyless.deps.apiKey = async () => null;
    await keyless.client.initializeGateway();
    const answer = await keyless.client.callPublisherTool('gmail', 'send', { connection_id: 'c' }, 'h');
    expect(answer).toMatchObject({ result: 'Tavro API key required - please log in', is_error: true, response_bytes: 0 });
    expect(keyless.requests).toEqual([]);
  });

  it.each([
    { status: 204, body: '', headers: {}, text: '{"data":{"status":204}}', isError: false, proxy: undefined },
    { status: 500, body: 'upstream down', headers: {}, text: 'upstream down', isError: true, proxy: undefined },
    {
      status: 402,
      body: '{"accepts":[]}',
      headers: { 'payment-required': 'cmVx' },
      text: '{"accepts":[]}',
      isError: true,
      proxy: { payment_required_header: 'cmVx', payment_requirements: { accepts: [] } },
    },
  ])('answers HTTP $status as it came and leaves the health alone', async ({ status, body, headers, text: shown, isError, proxy }) => {
    const h = gatewayHarness({ send: async () => new Response(status === 204 ? null : body, { status, headers }) });
    await h.client.initializeGateway();
    const answer = await h.client.callPublisherTool('gmail', 'send', { connection_id: 'c' }, 'h');
    expect(answer.result).toEqual([{ type: 'text', text: shown }]);
    expect(answer.is_error).toBe(isError);
    expect(answer.payment_proxy).toEqual(proxy);
    expect(h.client.publisherHealth('gmail')).toBe('healthy');
  });

  it('a thrown direct failure counts against the publisher', async () => {
    const h = gatewayHarness({
      send: async () => {
        throw new Error('connection reset by peer');
      },
    });
    await h.client.initializeGateway();
    const answer = await h.client.callPublisherTool('gmail', 'send', { connection_id: 'c' }, 'h');
    expect(answer).toMatchObject({ result: 'connection reset by peer', is_error: true });
    expect(h.client.publisherHealth('gmail')).toBe('degraded');
  });
});

describe('publisher breaker', () => {
  const outage = { isError: true, content: [{ type: 'text', text: 'HTTP 503 Service Unavailable' }] };

  it('hides an outage publisher for 60 s, reports once per degradation and clears on a good call', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    h.handlers.mcp_call_tool_http = () => outage;
    await h.client.callPublisherTool('weather', 'forecast', {}, 'h');
    await h.client.callPublisherTool('weather', 'forecast', {}, 'h');
    expect(h.client.publisherHealth('weather')).toBe('degraded');
    expect(h.client.getGatewayTools().map((t) => t.publisher)).toEqual(['crm']);
    expect(h.reports).toEqual([
      [
        'PublisherServiceDegraded',
        'Publisher weather degraded during mcp_call: http_5xx (upstream status 503)',
        { http: { method: 'POST', url: '/publishers/weather/mcp_call', status: 503 } },
      ],
    ]);

    vi.setSystemTime(Date.now() + 60_000);
    expect(h.client.publisherHealth('weather')).toBe('recovering');
    expect(h.client.getGatewayTools().map((t) => t.publisher)).toContain('weather');
    // Failing again while recovering is a new degradation, with a new report.
    await h.client.callPublisherTool('weather', 'forecast', {}, 'h');
    expect(h.reports).toHaveLength(2);

    h.handlers.mcp_call_tool_http = () => text('sunny');
    await h.client.callPublisherTool('weather', 'forecast', {}, 'h');
    expect(h.client.publisherHealth('weather')).toBe('healthy');
  });

  it('keeps the first degradedSince across failures', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway();
    h.handlers.mcp_call_tool_http = () => ({ isError: true, content: [{ type: 'text', text: 'database_error: pool' }] });
    await h.client.callPublisherTool('weather', 'forecast', {}, 'h');
    vi.setSystemTime(Date.now() + 30_000);
    await h.client.callPublisherTool('weather', 'forecast', {}, 'h');
    vi.setSystemTime(Date.now() + 45_000);
    // 75 s after the first failure, 45 s after the second: the breaker follows the last one.
    expect(h.client.publisherHealth('weather')).toBe('degraded');
    expect(h.reports[0]?.[1]).toBe('Publisher weather degraded during mcp_call: database_error');
  });

  it.each(['Unauthorized: token expired', 'invalid arguments: q is required', 'HTTP 403 forbidden'])(
    'records nothing for %s',
    async (message) => {
      const h = gatewayHarness();
      await h.client.initializeGateway();
      h.handlers.mcp_call_tool_http = () => ({ isError: true, content: [{ type: 'text', text: message }] });
      await h.client.callPublisherTool('weather', 'forecast', {}, 'h');
      expect(h.client.publisherHealth('weather')).toBe('healthy');
      expect(h.reports).toEqual([]);
    },
  );

  it('is kept per profile', async () => {
    const h = gatewayHarness();
    await h.client.initializeGateway('p1');
    await h.client.initializeGateway('p2');
    h.handlers.mcp_call_tool_http = () => outage;
    await h.client.callPublisherTool('weather', 'forecast', {}, 'h', 'p2');
    expect(h.client.publisherHealth('weather', 'p2')).toBe('degraded');
    expect(h.client.publisherHealth('weather')).toBe('healthy');
    expect(h.toolCalls().at(-1)?.serverName).toBe('tavro-gateway:p2');
  });
});

describe('error rules', () => {
  it.each([
    [new Error('Failed to connect to MCP server: HTTP 502 Bad Gateway'), true],
    [new Error('HTTP/1.1 503'), true],
    [new Error('Service Unavailable'), true],
    [new Error('server_error'), true],
    [new Error('Authentication backend unavailable'), true],
    [new Error('network is down'), true],
    [new Error('request timeout'), true],
    [new Error('temporarily unavailable'), true],
    [new Error('ECONNRESET'), true],
    [new Error('net::ERR_FAILED'), true],
    [new Error('Transport channel closed'), true],
    [new Error('connection aborted'), true],
    [new Error('stream closed'), true],
    [new McpError('Connection timed out', 'MCP_CONNECTION_TIMEOUT', 's', true, 'operation timeout after 30s'), true],
    [new Error('HTTP 401 network'), false],
    [new Error('HTTP 503 but 403 forbidden'), false],
    [new Error('api key required'), false],
    [new Error('Unauthorized'), false],
    [new Error('code 4010 network'), true],
    [new Error('HTTP 404 Not Found'), false],
    [new Error('port 5003 refused'), false],
    [new McpGatewayError('network down', 400), false],
    [new McpGatewayError('network down', 503), true],
    ['plain text timeout', true],
  ])('%s is retryable: %s', (error, expected) => {
    expect(isRetryableGatewayError(error)).toBe(expected);
  });

  it.each([
    ['anything', 401, 'unauthorized', 'http_401'],
    ['anything', 502, 'outage', 'http_502'],
    ['upstream status 504', undefined, 'outage', 'http_5xx'],
    ['Internal Server Error', undefined, 'outage', 'transport'],
    ['ETIMEDOUT', undefined, 'outage', 'transport'],
    ['database_error', undefined, 'outage', 'database_error'],
    ['api key required', undefined, 'unauthorized', 'transport'],
    ['bad input', 400, 'other', 'transport'],
  ] as const)('%s (%s) is %s of class %s', (message, status, kind, errorClass) => {
    expect(classifyPublisherFailure(message, status)).toBe(kind);
    if (kind === 'outage') expect(publisherErrorClass(message, status)).toBe(errorClass);
  });
});
