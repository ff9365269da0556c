// A compacted chat past the backend's 1,000-message cap in the real window: the summary row is
// saved again once a load finds 900 newer rows, so after 1,010 newer messages and a restart the
// summary card is still there and the row still stored.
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

const kAccount = { email: 'cap@summary.test', password: 'a thousand and one', user_id: 'user-cap', name: 'Cap Summary', org_id: 'org-cap', org_name: 'Cap' };
const kConversation = '77777777-7777-4777-8777-777777777777';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kSummaryRow = `${kConversation}:compacted-summary`;
const env = freshEnv('compacted-cap');
const project = path.join(env.HOME, 'cap-project');

async function openConversation(session) {
  await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar', timeoutMs: 30000 });
  await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
  await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the conversation in a chat pane', timeoutMs: 30000 });
}

const messages = (from, count, at) =>
  Array.from({ length: count }, (_, i) => ({
    id: `cap-new-${from + i}`,
    conversationId: kConversation,
    role: (from + i) % 2 === 0 ? 'user' : 'assistant',
    content: `newer ${from + i}`,
    model: null,
    timestamp: at + i,
    metadata: null,
    provider: null,
  }));

describe('a compacted chat at the message cap', () => {
  let driver;
  let session;
  const start = async () => {
    session = await driver.session(binary);
    await session.waitForApp();
  };

  before(async () => {
    mkdirSync(project, { recursive: true });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    await start();
    await session.signIn(kAccount);
    const active = await session.call('profiles_get_active');
    await session.call('create_conversation', {
      profileId: active.id, id: kConversation, title: 'At the cap', selectedModel: 'auto', selectedProvider: 'tavro', projectRoot: project, employeeId: null, routingPreference: null, createdAt: Date.now(),
    });
    const base = Date.now() - 60_000;
    await session.saveMessages(
      Array.from({ length: 12 }, (_, index) => ({
        id: `cap-${String(index).padStart(2, '0')}`,
        conversationId: kConversation,
        role: index % 2 === 0 ? 'user' : 'assistant',
        content: `turn ${index} `.repeat(8_000),
        model: null,
        timestamp: base + index,
        metadata: null,
        provider: null,
      })),
    );
    await session.refresh();
    await session.waitForApp();
    await openConversation(session);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'compacted_cap.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('keeps the summary card after 1,010 newer messages and a restart', async () => {
    await waitFor(() => session.present(`${kScreen} .context-gauge button`), { what: 'the Compact button', timeoutMs: 30000 });
    await control('POST', '/test/chat-answers', {
      content_type: 'application/json',
      chunks: [JSON.stringify({ choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: 'ACTIVE_TASK: keep the summary' } }] })],
    });
    await session.run(`document.querySelector(arguments[0] + ' .context-gauge button').click()`, kScreen);
    await waitFor(() => session.present(`${kScreen} .compaction-summary-card`), { what: 'the summary card', timeoutMs: 60000 });
    const card = await session.run(`return document.querySelector(arguments[0] + ' .compaction-summary-head').textContent`, kScreen);

    // 950 newer rows, then a load of the conversation: the page saves the row again.
    await session.saveMessages(messages(0, 950, Date.now()));
    await session.refresh();
    await session.waitForApp();
    await openConversation(session);
    await waitFor(
      async () => {
        const rows = await session.call('get_messages', { conversationId: kConversation, limit: 1000 });
        return rows.at(-1)?.id === kSummaryRow;
      },
      { what: 'the summary row saved again as the newest', timeoutMs: 30000 },
    );

    // 60 more: 1,010 newer than the compaction, and the cap has cut the conversation to 1,000.
    await session.saveMessages(messages(950, 60, Date.now() + 1));
    await session.close();
    await start();
    await openConversation(session);
    const stored = await session.call('get_messages', { conversationId: kConversation, limit: -1 });
    const at = stored.findIndex((row) => row.id === kSummaryRow);
    const facts = JSON.stringify({ count: stored.length, at, first: stored.slice(0, 2).map((r) => [r.id, r.timestamp]), row: stored[at] && { ts: stored[at].timestamp, meta: String(stored[at].metadata).slice(0, 300) } });
    // The card heads the message list, which draws only the rows in view: scrolled to the top.
    await waitFor(
      () =>
        session.run(
          `for (const box of document.querySelectorAll(arguments[0] + ' *')) if (box.scrollHeight > box.clientHeight + 4) box.scrollTop = 0;
           return document.querySelector(arguments[0] + ' .compaction-summary-card') !== null;`,
          kScreen,
        ),
      { what: `the summary card after the restart ${facts}`, timeoutMs: 30000 },
    );
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .compaction-summary-head').textContent`, kScreen), card);
    const rows = await session.call('get_messages', { conversationId: kConversation, limit: -1 });
    assert.equal(rows.length, 1000);
    assert.ok(rows.some((row) => row.id === kSummaryRow), 'the summary row is still stored');
  });
});
