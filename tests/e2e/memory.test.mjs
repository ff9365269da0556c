// Cloud memory in the real window, signed in against the stand-in's memory publisher: a finished
// answer is stored as a memory of the signed-in profile, the next turn recalls it and hands it to
// the model as a system message, and "Recheck" reports a scripted 503 and then a healthy service.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const ENTER = '\uE007';

const kAccount = {
  email: 'mona@memory.test',
  password: 'remember this one',
  user_id: 'user-mona',
  name: 'Mona Memory',
  org_id: 'org-memory',
  org_name: 'Memory',
};
const kConversation = '7e7e7e7e-0000-4000-8000-00000000a11c';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kSettings = '.slide-panel[data-panel="settings"]';
const env = freshEnv('memory');
const project = path.join(env.HOME, 'tea-project');

const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };

const chatRequests = async () =>
  (await control('GET', '/test/chat-requests')).filter((request) => request.authorized).map((request) => JSON.parse(request.body));
const textOf = (message) =>
  typeof message.content === 'string' ? message.content : (message.content ?? []).map((part) => part.text ?? '').join('');
const memoryState = () => control('GET', '/test/memory');

describe('cloud memory', () => {
  let driver;
  let session;

  const send = async (text) => {
    await session.typeInto(`${kScreen} textarea`, text);
    await session.press(ENTER);
  };
  const storedReply = (text) =>
    waitFor(
      async () => {
        const rows = await session.call('get_messages', { conversationId: kConversation, limit: 1000 });
        return rows.find((row) => row.role === 'assistant' && row.content.includes(text)) ?? null;
      },
      { what: `the stored reply "${text}"`, timeoutMs: 60000 },
    );

  before(async () => {
    mkdirSync(project, { recursive: true });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kConversation, title: 'Tea', projectRoot: project });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar' });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the conversation in a chat pane', timeoutMs: 30000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'memory.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('stores an answer as a memory, recalls it for the next turn and hands it to the model', async () => {
    await control('POST', '/test/chat-answers', { chunks: sse(content('Noted: Ana drinks jasmine tea every morning.'), done) });
    await send('Remember that Ana drinks jasmine tea');
    await storedReply('jasmine tea every morning');
    const stored = await waitFor(
      async () => (await memoryState()).memories.find((memory) => memory.content.includes('jasmine tea every morning')) ?? null,
      { what: 'the memory at the publisher' },
    );
    assert.equal(stored.memory_type, 'episodic');
    // Kept for the signed-in account.
    assert.match(stored.profile, /^user-mona(\/|$)/);
    // This account's call.
    const processed = (await memoryState()).calls.find((call) => call.operation === 'process_conversation' && /^user-mona(\/|$)/.test(call.profile));
    assert.equal(processed.body.source_uri, `tavro://desktop/conversations/${kConversation}`);
    assert.match(processed.body.source_external_id, /^desktop:orchestrator:/);

    const before = (await chatRequests()).length;
    await control('POST', '/test/chat-answers', { chunks: sse(content('Jasmine, as you told me.'), done) });
    await send('Which tea does Ana drink?');
    await storedReply('Jasmine, as you told me.');
    const recall = (await memoryState()).calls.filter((call) => call.operation === 'recall').at(-1);
    assert.equal(recall.body.query, 'Which tea does Ana drink?');
    assert.equal(recall.body.limit, 5);
    const request = (await chatRequests()).slice(before).at(-1);
    const system = request.messages.filter((message) => message.role === 'system').map(textOf);
    assert.ok(
      // The backend joins the leading system messages into one.
      system.some((text) => text.includes('## Relevant memories for this request\n- [episodic] Noted: Ana drinks jasmine tea every morning.')),
      `no recalled memory among the system messages: ${JSON.stringify(system)}`,
    );
  });

  it('"Recheck" reports a scripted outage, then the service back', async () => {
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-settings'))`);
    await waitFor(() => session.present(`${kSettings} .settings-nav`), { what: 'the settings panel', timeoutMs: 30000 });
    await session.click('.settings-nav-item[data-section="indexing"]');
    const recheck = `${kSettings} [data-memory-recheck]`;
    await waitFor(() => session.present(recheck), { what: 'the Recheck button' });
    const message = () => session.run(`return document.querySelector(arguments[0] + ' .memory-recheck-message')?.textContent ?? null`, kSettings);
    await control('POST', '/test/script', { method: 'POST', path: '/publishers/tavro-memory/recall', status: 503, body: { message: 'down for a moment' } });
    await session.click(recheck);
    await waitFor(async () => (await message()) === 'Memory service is still unavailable. Try again shortly.', { what: 'the outage message' });
    await session.click(recheck);
    await waitFor(async () => (await message()) === 'Memory service responded — recall is available again.', { what: 'the recovered message' });
  });
});
