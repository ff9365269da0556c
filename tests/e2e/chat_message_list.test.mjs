// The chat's message list in the real window, signed in against the stand-in: a running turn's
// waiting row and thinking block before the reply with its time and cost, a sectioned turn of an
// oversized prompt, a reply's memory row and panel with a change that outlives a reload, the stall
// notice of a silent stream, and the header's Sessions action with a session that outlives a reload.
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
  email: 'lina@list.test',
  password: 'rows and rows',
  user_id: 'user-lina',
  name: 'Lina List',
  org_id: 'org-list',
  org_name: 'List',
};
const kConversation = '4b4b4b4b-0000-4000-8000-000000001151';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kSessions = '.slide-panel[data-panel="sessions"]';
const env = freshEnv('chat-message-list');
const project = path.join(env.HOME, 'list-project');

const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const thinking = (text) => ({ choices: [{ delta: { thinking: text } }] });
const done = (cost) => ({ choices: [{ delta: {}, finish_reason: 'stop' }], ...(cost === undefined ? {} : { cost }) });
// A whole (not streamed) completion, as sectioned processing asks for.
const whole = (text) => JSON.stringify({ choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: text } }] });

const textIn = (session, selector) => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);

async function storedReply(session, text) {
  return waitFor(
    async () => {
      const rows = await session.call('get_messages', { conversationId: kConversation, limit: 1000 });
      return rows.find((row) => row.role === 'assistant' && row.content.includes(text)) ?? null;
    },
    { what: `the stored reply "${text}"`, timeoutMs: 60000 },
  );
}

async function openConversation(session) {
  await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar' });
  await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
  await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the conversation in a chat pane', timeoutMs: 30000 });
}

async function send(session, text) {
  await session.typeInto(`${kScreen} textarea`, text);
  await session.press(ENTER);
}

const clickButton = (session, scope, text) =>
  session.run(
    `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1]);
     if (!button) return false;
     button.click();
     return true;`,
    scope,
    text,
  );

describe('the chat message list', () => {
  let driver;
  let session;

  before(async () => {
    mkdirSync(project, { recursive: true });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kConversation, title: 'Rows', projectRoot: project });
    await openConversation(session);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'chat_message_list.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('waits, thinks, then shows the reply with its time and cost', async () => {
    // The turn's memory lookup is held a moment, so the row that waits for the first token is there to see.
    await control('POST', '/test/memory', { delay_ms: 2000 });
    await control('POST', '/test/chat-answers', {
      chunks: sse(thinking('Counting the apples first.'), content('There are four apples.'), done(1.25)),
      gate_after: 1,
    });
    await send(session, 'How many apples are in the basket?');
    const waiting = await waitFor(() => textIn(session, `${kScreen} .streaming-waiting-text`), { what: 'the waiting row', timeoutMs: 30000 });
    assert.match(waiting, /^(Thinking|Reasoning|Pondering|Analyzing|Considering|Processing|Reflecting|Evaluating|Working|Deliberating)\.\.\.$/);
    await waitFor(
      async () => ((await textIn(session, `${kScreen} .message-row.streaming .chat-thinking-text`)) ?? '').includes('Counting the apples first.'),
      { what: 'the open thinking block', timeoutMs: 60000 },
    );
    assert.match(await textIn(session, `${kScreen} .message-row.streaming .chat-thinking button`), /Thinking…/);
    await control('POST', '/test/chat-gate');
    const reply = await storedReply(session, 'There are four apples.');
    const line = await waitFor(() => textIn(session, `${kScreen} .message-row[data-message-id="${reply.id}"] .reply-duration`), {
      what: 'the duration line',
    });
    assert.match(line, /^✻ [A-Z][a-z]+ for (\d+m )?\d+s at \$1\.25$/);
    assert.equal(await session.present(`${kScreen} .streaming-waiting`), false);
  });

  it('processes an oversized prompt in sections and says how many', async () => {
    // The section classification, then the two sections; the first section's answer waits at the gate.
    await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [whole('Sequential')] });
    const first = whole('The first half lists apples.');
    await control('POST', '/test/chat-answers', {
      content_type: 'application/json',
      chunks: [first.slice(0, 20), first.slice(20)],
      gate_after: 1,
    });
    await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [whole('Both halves list apples.')] });
    // Over the default model's limit for one request, and short of needing a third section.
    const document = 'apple pear plum\n'.repeat(43_750);
    await session.run(
      `const box = document.querySelector(arguments[0]);
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, arguments[1]);
       box.dispatchEvent(new Event('input', { bubbles: true }));`,
      `${kScreen} textarea`,
      `${document}\nWhat fruit does it list?`,
    );
    await session.run(`document.querySelector(arguments[0]).focus()`, `${kScreen} textarea`);
    await session.press(ENTER);
    await waitFor(async () => (await textIn(session, `${kScreen} .streaming-waiting-text`)) === 'Processing large input…', {
      what: 'the large-input row',
      timeoutMs: 60000,
    });
    // The row shows before the first section's request is made: the gate opens once its answer waits.
    await waitFor(async () => (await control('GET', '/test/chat-gates')).waiting === 1, {
      what: "the first section's answer at the gate",
      timeoutMs: 60000,
    });
    await control('POST', '/test/chat-gate');
    await storedReply(session, 'Both halves list apples.');
    const sections = await waitFor(() => textIn(session, `${kScreen} .reply-sections > button`), { what: 'the sections line' });
    assert.equal(sections, 'Processed in 2 sections');
    await clickButton(session, `${kScreen} .reply-sections`, 'Processed in 2 sections');
    const heads = await session.run(`return [...document.querySelectorAll(arguments[0])].map((item) => item.textContent)`, `${kScreen} .reply-sections li strong`);
    assert.deepEqual(heads, ['Section 1 of 2', 'Section 2 of 2']);
  });

  it("shows a reply's recalled memory, explains it, and keeps it out of that answer after a reload", async () => {
    await control('POST', '/test/chat-answers', { chunks: sse(content('Noted: Lina keeps her bike in the blue shed.'), done()) });
    await send(session, 'Remember that Lina keeps her bike in the blue shed');
    await storedReply(session, 'blue shed');
    await waitFor(
      async () => (await control('GET', '/test/memory')).memories.find((memory) => memory.content.includes('blue shed')) ?? null,
      { what: 'the memory at the publisher' },
    );
    await control('POST', '/test/chat-answers', { chunks: sse(content('In the blue shed.'), done()) });
    await send(session, 'Where does Lina keep her bike shed?');
    const reply = await storedReply(session, 'In the blue shed.');
    const row = `${kScreen} .message-row[data-message-id="${reply.id}"]`;
    // The capture of this answer settles first, so the change below is the record's last.
    await waitFor(async () => (await textIn(session, `${row} .memory-captured`)) === 'Remembered for this project', {
      what: 'the captured memory line',
      timeoutMs: 30000,
    });
    const available = async () => Number(/^(\d+) remembered details? available/.exec((await textIn(session, `${row} .memory-row-line`)) ?? '')?.[1] ?? NaN);
    const offered = await available();
    assert.ok(offered >= 1, `the row offers ${offered} details`);
    assert.ok(await clickButton(session, row, 'Why?'));
    await waitFor(() => session.present(`${row} .memory-panel`), { what: 'the memory panel' });
    assert.equal(await textIn(session, `${row} .memory-panel h4`), 'Memory available to this answer');
    const pressed = await session.run(
      `const item = [...document.querySelectorAll(arguments[0])].find((entry) => entry.textContent.includes('blue shed'));
       const button = item && [...item.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Do not use here');
       if (!button) return false;
       button.click();
       return true;`,
      `${row} .memory-item`,
    );
    assert.ok(pressed, 'no recalled memory of the shed in the panel');
    await waitFor(async () => (await textIn(session, `${row} .memory-notice`)) === 'This answer will not use that detail.', { what: 'the notice' });
    await waitFor(
      async () => {
        const rows = await session.call('get_messages', { conversationId: kConversation, limit: 1000 });
        return rows.find((stored) => stored.id === reply.id)?.metadata?.includes('This answer will not use that detail.') ?? false;
      },
      { what: 'the stored record' },
    );
    await session.refresh();
    await session.waitForApp();
    await openConversation(session);
    await waitFor(async () => (await textIn(session, `${row} .memory-notice`)) === 'This answer will not use that detail.', {
      what: 'the notice after the reload',
      timeoutMs: 30000,
    });
    // The detail is gone from the answer's list (recall and bootstrap may both have offered it).
    assert.ok((await available()) < offered);
    assert.ok(await clickButton(session, row, 'Why?'));
    const summaries = await waitFor(
      async () => {
        const listed = await session.run(`return [...document.querySelectorAll(arguments[0])].map((item) => item.textContent)`, `${row} .memory-item`);
        return (await session.present(`${row} .memory-panel`)) ? listed : null;
      },
      { what: 'the memory panel after the reload' },
    );
    assert.equal(summaries.filter((summary) => summary.includes('blue shed')).length, 0, JSON.stringify(summaries));
  });

  it('says so when the stream goes silent, and carries on when it moves again', async () => {
    await control('POST', '/test/chat-answers', { chunks: sse(content('Starting the long part'), content(' and done.'), done()), gate_after: 1 });
    await send(session, 'Take your time with this one');
    await waitFor(async () => ((await textIn(session, `${kScreen} .message-row.streaming`)) ?? '').includes('Starting the long part'), {
      what: 'the streamed start',
      timeoutMs: 60000,
    });
    // The watchdog calls a turn stalled after 30 s without a token.
    await waitFor(
      async () => (await textIn(session, `${kScreen} .streaming-stalled`)) === "Still working - the runtime hasn't sent a token in a while.",
      { what: 'the stall notice', timeoutMs: 60000 },
    );
    await control('POST', '/test/chat-gate');
    await storedReply(session, 'Starting the long part and done.');
    await waitFor(async () => !(await session.present(`${kScreen} .streaming-stalled`)), { what: 'the stall notice gone' });
  });

  it("opens the Sessions panel from the chat's header, and a session made there lists after a reload", async () => {
    assert.ok(await clickButton(session, `${kScreen} .chat-header`, 'Sessions'));
    await waitFor(() => session.present(`${kSessions} .sessions-panel`), { what: 'the sessions panel' });
    assert.ok(await clickButton(session, `${kSessions} header`, '+ New'));
    await session.typeInto(`${kSessions} .sessions-new input`, 'Check the order form');
    assert.ok(await clickButton(session, `${kSessions} .sessions-new`, 'Create'));
    await waitFor(() => session.present(`${kSessions} .session-open`), { what: 'the open session', timeoutMs: 30000 });
    await session.refresh();
    await session.waitForApp();
    await openConversation(session);
    assert.ok(await clickButton(session, `${kScreen} .chat-header`, 'Sessions'));
    await waitFor(() => session.present(`${kSessions} .sessions-panel`), { what: 'the sessions panel after the reload' });
    // The panel may open on the session last open; its way back leads to the list.
    await clickButton(session, `${kSessions} .session-open`, '← All sessions');
    const titles = await waitFor(
      async () => {
        const listed = await session.run(`return [...document.querySelectorAll(arguments[0])].map((title) => title.textContent)`, `${kSessions} .session-title`);
        return listed.includes('Check the order form') ? listed : null;
      },
      { what: 'the session in the list', timeoutMs: 30000 },
    );
    assert.deepEqual(titles, ['Check the order form']);
  });
});
