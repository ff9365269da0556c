// The hosted MCP gateway end to end. The hosted MCP stand-in (the published SDK's streamable-HTTP
// server in a node process) is relayed at the vendor stand-in's origin, which is the test build's
// hosted MCP origin. After a password sign-in the page brings its gateway connection up in the
// background with the profile's desktop API key, discovers the stand-in's publisher and its tools
// through catalog reads the gate authorized, and a publisher tool called on that connection,
// authorized first, answers what the stand-in answered.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const hostedScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support/hosted_mcp_server.mjs');

const kAccount = {
  email: 'gus@gateway.test',
  password: 'publishers through the gateway',
  user_id: 'user-gus',
  name: 'Gus Okafor',
  org_id: 'org-gateway',
  org_name: 'Gateway',
};
const kConversation = '66666666-6666-4666-8666-666666666666';

// The stand-in process; it prints {"port": N} once it listens.
async function startHostedMcp() {
  const child = spawn('node', [hostedScript], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(JSON.parse(text.slice(0, end)).port);
    });
    child.once('exit', (code) => reject(new Error(`the hosted MCP stand-in exited with ${code}`)));
  });
  // {initializes: [{session, authorization}], calls: [{session, name, arguments, authorization}], deletes}
  const log = async () => (await fetch(`http://127.0.0.1:${port}/control/log`)).json();
  return { child, port, log };
}

describe('hosted MCP gateway', () => {
  let hosted;
  let driver;
  let session;
  let profileId;
  let serverName;
  let apiKey;

  before(async () => {
    hosted = await startHostedMcp();
    await control('POST', '/test/hosted-mcp', { port: hosted.port });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(freshEnv('gateway'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'gateway.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    await control('POST', '/test/hosted-mcp', { port: null }).catch(() => {});
    hosted?.child.kill();
  });

  it("connects in the background with the profile's desktop API key", async () => {
    profileId = (await session.call('profiles_get_active'))?.id;
    assert.ok(typeof profileId === 'string' && profileId !== '', 'the sign-in made a profile');
    serverName = `tavro-gateway:${profileId}`;
    await waitFor(async () => (await session.call('mcp_list_connected_http')).includes(serverName), {
      what: 'the gateway connection',
      timeoutMs: 30000,
    });
    apiKey = await session.call('get_setting', { store: 'auth.json', key: 'tavro_api_key', profileId });
    assert.match(apiKey, /^tavro_k\d+_/);
    const { initializes } = await hosted.log();
    assert.ok(initializes.length >= 1, JSON.stringify(initializes));
    assert.deepEqual(
      initializes.map((entry) => entry.authorization),
      initializes.map(() => `Bearer ${apiKey}`),
      'every session the page opened carries the key',
    );
  });

  it("discovers the publisher and its tools through the page's authorized catalog reads", async () => {
    await waitFor(async () => (await hosted.log()).calls.some((entry) => entry.name === 'list_mcp_tools'), {
      what: "the page's tool listing of the publisher",
    });
    const { initializes, calls } = await hosted.log();
    const pageSession = initializes.at(-1).session;
    assert.deepEqual(
      calls.map((entry) => [entry.name, entry.arguments, entry.session, entry.authorization]),
      [
        ['list_agent_publishers', { limit: 50, offset: 0 }, pageSession, `Bearer ${apiKey}`],
        ['list_mcp_tools', { publisher: 'weather' }, pageSession, `Bearer ${apiKey}`],
      ],
    );
    const tools = await session.call('mcp_list_tools_http', { serverName });
    assert.ok(
      tools.some((tool) => tool.name === 'mcp__weather__forecast'),
      JSON.stringify(tools.map((tool) => tool.name)),
    );
  });

  it("answers a publisher tool called on the page's connection, authorized first, with the stand-in's answer", async () => {
    const args = { city: 'Oslo' };
    const callsBefore = (await hosted.log()).calls.length;
    const unauthorized = await session.invoke('mcp_call_tool_http', {
      serverName,
      toolName: 'mcp__weather__forecast',
      arguments: args,
      authHandle: null,
    });
    assert.equal(unauthorized.kind, 'reject', JSON.stringify(unauthorized.value));
    assert.equal((await hosted.log()).calls.length, callsBefore, 'nothing reached the service without a handle');

    await session.call('record_tool_operation_decision', {
      route: 'gateway',
      publisherSlug: 'weather',
      toolName: 'forecast',
      conversationId: kConversation,
      approved: true,
    });
    const decision = await session.call('authorize_tool_operation', {
      profileId,
      route: 'gateway',
      publisherSlug: 'weather',
      toolName: 'forecast',
      conversationId: kConversation,
      context: {},
      callArgs: args,
    });
    assert.equal(decision.decision, 'allow', JSON.stringify(decision));
    assert.ok(typeof decision.handle === 'string' && decision.handle !== '', JSON.stringify(decision));

    const result = await session.call('mcp_call_tool_http', {
      serverName,
      toolName: 'mcp__weather__forecast',
      arguments: args,
      authHandle: decision.handle,
      conversationId: kConversation,
    });
    assert.equal(result.isError, false, JSON.stringify(result));
    assert.deepEqual(JSON.parse(result.content[0].text), { name: 'mcp__weather__forecast', arguments: args });
    const last = (await hosted.log()).calls.at(-1);
    assert.deepEqual([last.name, last.authorization], ['mcp__weather__forecast', `Bearer ${apiKey}`]);

    const spent = await session.invoke('mcp_call_tool_http', {
      serverName,
      toolName: 'mcp__weather__forecast',
      arguments: args,
      authHandle: decision.handle,
      conversationId: kConversation,
    });
    assert.equal(spent.kind, 'reject', 'the handle is spent');
  });

  it('reconnects with the replacement key after a repair in Settings, API Access', async () => {
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present('[data-testid="settings-section-api-access"]'), { what: 'the API Access entry', timeoutMs: 30000 });
    await session.click('[data-testid="settings-section-api-access"]');
    await waitFor(() => session.present('[data-testid="repair-api-access"]:not([disabled])'), { what: 'the inspected key', timeoutMs: 30000 });
    const before = (await hosted.log()).initializes.length;
    await session.click('[data-testid="repair-api-access"]');
    await waitFor(
      async () =>
        (await session.run(`return document.querySelector('[data-testid="api-access-settings"]')?.textContent ?? ''`)).includes(
          'API access repaired. Tavro MCP reconnected with the replacement key.',
        ),
      { what: 'the repaired notice', timeoutMs: 30000 },
    );
    const replacement = await session.call('get_setting', { store: 'auth.json', key: 'tavro_api_key', profileId });
    assert.match(replacement, /^tavro_k\d+_/);
    assert.notEqual(replacement, apiKey, 'the repair stored a new key');
    const opened = (await hosted.log()).initializes.slice(before);
    assert.ok(opened.length >= 1, 'the gateway opened a new session');
    assert.deepEqual(
      opened.map((entry) => entry.authorization),
      opened.map(() => `Bearer ${replacement}`),
      'the new sessions carry the replacement key only',
    );
    await waitFor(async () => (await session.call('mcp_list_connected_http')).includes(serverName), { what: 'the gateway back up' });
  });
});
