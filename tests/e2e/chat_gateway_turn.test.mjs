// A chat turn with the hosted gateway's publisher tools in the real window, signed in against the
// stand-in with its hosted MCP server relayed: the model's call of a gateway publisher tool for a
// named account reaches the vendor's publisher route once the gate has given a dispatch handle,
// and the answer streams in (a call naming no account is refused until connected accounts are
// discovered); choosing another active toolset changes the tools of the next request the vendor
// stand-in records.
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
const ENTER = '\uE007';

const kAccount = {
  email: 'gia@gateway-turns.test',
  password: 'a publisher in the turn',
  user_id: 'user-gia',
  name: 'Gia Turner',
  org_id: 'org-gateway-turns',
  org_name: 'Gateway Turns',
};
const kConversation = '99999999-9999-4999-8999-999999999999';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kToolsets = {
  toolsets: [{ id: 'ts-news', name: 'News only', description: '', publisherSlugs: ['news'], createdAt: '', updatedAt: '' }],
  activeToolsetId: null,
};

const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };
const toolCall = (id, name, args) => ({
  choices: [{ delta: { tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] }, finish_reason: 'tool_calls' }],
});
const chatRequests = async () =>
  (await control('GET', '/test/chat-requests')).filter((request) => request.authorized).map((request) => JSON.parse(request.body));
const toolNames = (request) => (request.tools ?? []).map((tool) => tool.function?.name ?? tool.name);
const textOf = (message) =>
  typeof message.content === 'string' ? message.content : (message.content ?? []).map((part) => part.text ?? '').join('');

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
  const log = async () => (await fetch(`http://127.0.0.1:${port}/control/log`)).json();
  return { child, port, log };
}

async function openConversation(session) {
  await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar', timeoutMs: 30000 });
  await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
  await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the conversation in a chat pane', timeoutMs: 30000 });
}

async function send(session, text) {
  await session.typeInto(`${kScreen} textarea`, text);
  await session.press(ENTER);
}

async function waitForReply(session, text) {
  return waitFor(
    async () => {
      const line = await session.run(`return document.querySelector(arguments[0] + ' .chat-error')?.textContent ?? null`, kScreen);
      if (line !== null) throw new Error(`the turn failed: ${line}`);
      const rows = await session.call('get_messages', { conversationId: kConversation, limit: 1000 });
      return rows.find((row) => row.role === 'assistant' && row.content.includes(text)) ?? null;
    },
    { what: `the stored reply "${text}"`, timeoutMs: 60000 },
  );
}

describe('a chat turn with the gateway’s publisher tools', () => {
  let hosted;
  let driver;
  let session;
  let profileId;

  before(async () => {
    hosted = await startHostedMcp();
    await control('POST', '/test/hosted-mcp', { port: hosted.port });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(freshEnv('chat-gateway-turn'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    profileId = (await session.call('profiles_get_active')).id;
    await session.call('set_setting', { store: 'settings.json', key: `toolsets:${profileId}`, value: JSON.stringify(kToolsets) });
    await session.call('create_conversation', {
      profileId,
      id: kConversation,
      title: 'Weather',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: null,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    // The user allowed the forecast for this conversation before: the gate gives a handle at once.
    await session.call('record_tool_operation_decision', {
      route: 'gateway',
      publisherSlug: 'weather',
      toolName: 'forecast',
      conversationId: kConversation,
      approved: true,
    });
    await session.refresh();
    await session.waitForApp();
    await waitFor(async () => (await session.call('mcp_list_connected_http')).includes(`tavro-gateway:${profileId}`), {
      what: 'the gateway connection',
      timeoutMs: 30000,
    });
    await waitFor(async () => (await hosted.log()).calls.some((entry) => entry.name === 'list_mcp_tools'), { what: "the publisher's tools", timeoutMs: 30000 });
    await openConversation(session);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'chat_gateway_turn.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    await control('POST', '/test/hosted-mcp', { port: null }).catch(() => {});
    hosted?.child.kill();
  });

  it("runs the model's call of a publisher tool on the publisher's route and streams the answer in", async () => {
    const before = (await chatRequests()).length;
    const routed = async () => (await control('GET', '/test/requests')).filter((request) => request.path === '/publishers/weather/_mcp/tools/forecast');
    const routedBefore = (await routed()).length;
    await control('POST', '/test/chat-answers', {
      chunks: sse(toolCall('call_forecast', 'gateway__weather__forecast', { city: 'Oslo', connection_id: 'conn-weather-1' })),
    });
    await control('POST', '/test/chat-answers', { chunks: sse(content('Oslo will be '), content('sunny.'), done) });
    await send(session, 'What is the weather in Oslo?');
    await waitForReply(session, 'Oslo will be sunny.');
    const sent = (await chatRequests()).slice(before);
    assert.equal(sent.length, 2, JSON.stringify(sent.map(toolNames)));
    assert.ok(toolNames(sent[0]).includes('gateway__weather__forecast'), JSON.stringify(toolNames(sent[0])));
    const results = sent[1].messages.filter((message) => message.role === 'tool');
    assert.equal(results.length, 1, JSON.stringify(sent[1].messages));
    // The backend redeemed the gate's handle and sent the call; the stand-in's answer is the result.
    assert.equal((await routed()).length - routedBefore, 1, JSON.stringify(results));
    assert.match(textOf(results[0]), /ok\W+true/);
  });

  it('offers the next request only the tools of the toolset chosen in the composer', async () => {
    const selector = `${kScreen} .toolset-selector > button`;
    await waitFor(() => session.present(selector), { what: 'the toolset chooser' });
    await session.click(selector);
    await waitFor(() => session.present('.toolset-menu [role="menuitemradio"]'), { what: 'the toolset menu' });
    await session.run(
      `[...document.querySelectorAll('.toolset-menu [role="menuitemradio"]')].find((item) => item.textContent.includes('News only')).click()`,
    );
    await waitFor(async () => JSON.parse(await session.call('get_setting', { store: 'settings.json', key: `toolsets:${profileId}` })).activeToolsetId === 'ts-news', {
      what: 'the chosen toolset stored',
    });
    const before = (await chatRequests()).length;
    await control('POST', '/test/chat-answers', { chunks: sse(content('No weather tools now.'), done) });
    await send(session, 'And tomorrow?');
    await waitForReply(session, 'No weather tools now.');
    const [request] = (await chatRequests()).slice(before);
    assert.equal(toolNames(request).filter((name) => name.startsWith('gateway__')).length, 0, JSON.stringify(toolNames(request)));
  });
});
