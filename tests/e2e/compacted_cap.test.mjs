// A compacted chat past the backend's 1,000-message cap in the real window, with history sync on
// (the database the page provisions on the stand-in, made on the throw-away cluster, and runs
// asked for on that destination beside the page's own): the summary row is saved again
// once a load finds 900 newer rows, after every row it saw (these arrive with a clock an hour
// ahead), the sync runs that push it and, after a restart, pull it back leave it the newest, and
// after 1,010 newer messages and a restart the summary card is still there and the row still stored.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
assert.ok(process.env.TAVRO_TEST_PG_PORT, 'run under scripts/with-postgres (scripts/test does)');
const control = standInControl(vendor);

const kAccount = { email: 'cap@summary.test', password: 'a thousand and one', user_id: 'user-cap', name: 'Cap Summary', org_id: 'org-cap', org_name: 'Cap' };
const kConversation = randomUUID();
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
  let profileId;
  const start = async () => {
    session = await driver.session(binary);
    await session.waitForApp();
  };
  const stored = () => session.call('get_messages', { conversationId: kConversation, limit: -1 });
  const newestStored = async () => (await stored()).at(-1)?.id ?? null;
  // The page's own destination, once it has provisioned it: the page's scheduled runs and these
  // share one scope, one queue and one remote copy.
  const destination = async () => {
    const stored = await session.call('get_setting', { store: 'settings.json', key: 'app' });
    const app = (typeof stored === 'string' ? JSON.parse(stored) : stored) ?? {};
    return app.historySyncDestinations?.[profileId] ?? null;
  };
  const syncRun = async () => {
    const where = await waitFor(destination, { what: 'the history sync destination', timeoutMs: 120000 });
    return session.call('history_sync_run_now', { profileId, ...where, excludedConversationIds: [] });
  };
  const remoteCount = async (sql) => {
    const result = await session.call('claude_memory_run_sql', { profileId, ...(await destination()), query: sql, readOnly: true });
    return Number(result.rows[0][0]);
  };

  before(async () => {
    mkdirSync(project, { recursive: true });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    await start();
    await session.signIn(kAccount);
    profileId = (await session.call('profiles_get_active')).id;
    await session.call('create_conversation', {
      profileId,
      id: kConversation,
      title: 'At the cap',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: project,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    // Twelve long turns: far over the tail's share of the model's window, so compaction has a prefix.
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

  it('keeps the summary card after 1,010 newer messages, sync runs and restarts', async () => {
    await waitFor(() => session.present(`${kScreen} .context-gauge button`), { what: 'the Compact button', timeoutMs: 30000 });
    await control('POST', '/test/chat-answers', {
      content_type: 'application/json',
      chunks: [JSON.stringify({ choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: 'ACTIVE_TASK: keep the summary' } }] })],
    });
    await session.run(`document.querySelector(arguments[0] + ' .context-gauge button').click()`, kScreen);
    await waitFor(() => session.present(`${kScreen} .compaction-summary-card`), { what: 'the summary card', timeoutMs: 60000 });
    const card = await session.run(`return document.querySelector(arguments[0] + ' .compaction-summary-head').textContent`, kScreen);
    await waitFor(async () => (await stored()).some((row) => row.id === kSummaryRow), { what: 'the summary row stored', timeoutMs: 30000 });
    // The remote copy takes the row at its compaction's time, and keeps that time from then on.
    await syncRun();
    assert.equal(await remoteCount(`SELECT count(*) FROM tavro_desktop.messages WHERE id = '${kSummaryRow}'`), 1);

    // 950 newer rows from a device whose clock runs an hour ahead, then a load of the conversation:
    // the page saves the row again, after them.
    const ahead = Date.now() + 3_600_000;
    await session.saveMessages(messages(0, 950, ahead));
    await session.refresh();
    await session.waitForApp();
    await openConversation(session);
    await waitFor(async () => (await newestStored()) === kSummaryRow, { what: 'the summary row saved again as the newest', timeoutMs: 30000 });
    // The run pushes the row saved again; after a restart, the launch's first run reads every row
    // back from the remote copy, which kept the row's first time: it stays the newest here.
    await syncRun();
    await session.close();
    await start();
    await openConversation(session);
    await syncRun();
    assert.equal(await newestStored(), kSummaryRow);

    // 60 more: 1,010 newer than the compaction, and the cap has cut the conversation to 1,000.
    await session.saveMessages(messages(950, 60, ahead + 10_000));
    await session.close();
    await start();
    await openConversation(session);
    // The card heads the message list, which draws only the rows in view: scrolled to the top.
    await waitFor(
      () =>
        session.run(
          `for (const box of document.querySelectorAll(arguments[0] + ' *')) if (box.scrollHeight > box.clientHeight + 4) box.scrollTop = 0;
           return document.querySelector(arguments[0] + ' .compaction-summary-card') !== null;`,
          kScreen,
        ),
      { what: 'the summary card after the restart', timeoutMs: 30000 },
    );
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .compaction-summary-head').textContent`, kScreen), card);
    const rows = await stored();
    assert.equal(rows.length, 1000);
    assert.ok(rows.some((row) => row.id === kSummaryRow), 'the summary row is still stored');
  });
});
