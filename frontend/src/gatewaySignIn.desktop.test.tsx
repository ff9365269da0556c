// @vitest-environment happy-dom
// The gateway's place in the page's sign-in: a stored session brings it up with the profile's
// desktop API key before the local servers' auto-connect, and signing out closes it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { profile } from './profiles/testProfiles';
import type { ShellServices } from './shell/services';
import { createFakeDesktop, type FakeDesktop } from './test/fakeDesktop';
import { settle } from './test/render';
import { quietConsole, renderApp } from './testApp';

const desktop = vi.hoisted(() => ({ current: undefined as unknown as FakeDesktop }));
vi.mock('./bridge/native', async () => (await import('./test/fakeDesktop')).fakeDesktopModule(desktop));

let services: ShellServices;
let unmount = async () => {};
let fake: FakeDesktop;

const text = (value: unknown) => ({ content: [{ type: 'text', text: JSON.stringify(value) }], isError: false });

beforeEach(async () => {
  localStorage.clear();
  quietConsole();
  fake = createFakeDesktop();
  desktop.current = fake;
  fake.registry.profiles = [profile('a')];
  fake.registry.activeId = 'a';
  fake.secrets.set('token:a', 'access-a');
  fake.settings.set('auth.json/tavro_api_key:a', 'tavro_ka_secret');
  fake.vendor = (request) =>
    request.path === '/auth/me'
      ? { status: 200, body: { data: { id: 'user-a', email: 'a@x.test', name: 'A' } } }
      : { status: 404, body: { error: 'not found' } };
  fake.handlers.set('refresh_session', () => false);
  fake.handlers.set('mcp_connect_http', () => ({ capabilities: { tools: {} } }));
  fake.handlers.set('mcp_list_tools_http', () => [{ name: 'mcp__weather__forecast' }]);
  fake.handlers.set('mcp_disconnect_http', () => null);
  fake.handlers.set('mcp_connect', () => ({ capabilities: { tools: {} } }));
  fake.handlers.set('mcp_list_tools', () => []);
  fake.handlers.set('resolve_playwright_mcp_script_path', () => '/res/playwright/dist/index.js');
  fake.handlers.set('authorize_tool_operation', () => ({ decision: 'allow', handle: 'h' }));
  fake.handlers.set('mcp_call_tool_http', (args) =>
    args.toolName === 'list_agent_publishers' ? text({ publishers: [{ slug: 'weather' }] }) : text({ tools: [{ name: 'forecast' }] }),
  );
  ({ services, unmount } = await renderApp());
});

afterEach(async () => {
  await unmount();
  unmount = async () => {};
  vi.restoreAllMocks();
});

const order = () => fake.invoke.mock.calls.map(([command]) => command);

describe('the gateway after sign-in', () => {
  it('connects with the profile key before the local auto-connect, and signing out closes it', async () => {
    await vi.waitFor(() => expect(services.gateway?.isGatewayReady('a')).toBe(true), { timeout: 5000 });
    expect(fake.calls('mcp_connect_http')).toEqual([
      ['mcp_connect_http', { serverName: 'tavro-gateway:a', url: expect.stringMatching(/\/mcp$/), authToken: 'tavro_ka_secret' }],
    ]);
    await vi.waitFor(() => expect(order()).toContain('mcp_connect'), { timeout: 5000 });
    // Discovery finished before the local server's connect began.
    expect(order().lastIndexOf('mcp_call_tool_http')).toBeLessThan(order().indexOf('mcp_connect'));
    expect(services.auth.get().mcpConnected).toBe(true);

    await services.auth.signOutActiveProfile();
    await settle();
    expect(fake.calls('mcp_disconnect_http')).toEqual([['mcp_disconnect_http', { serverName: 'tavro-gateway:a' }]]);
    expect(services.gateway?.isGatewayReady('a')).toBe(false);
    expect(services.gateway?.getGatewayTools('a')).toEqual([]);
  });
});
