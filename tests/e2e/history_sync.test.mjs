// History sync from the real window: the e2e vendor hands out the connection string of a database of
// its own on the throw-away PostgreSQL cluster (scripts/with-postgres), and a run started through the
// page's bridge pushes the chat written in the window there over TLS; a second run finds nothing to do.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = {
  email: 'hale@sync.test',
  password: 'keep it all',
  user_id: 'user-hale',
  name: 'Hale Brook',
  org_id: 'org-sync',
  org_name: 'Sync',
};
const kBranch = { project_id: 'prj-e2e', branch_id: 'br-main' };

describe('history sync', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    // Fails outside the cluster: this file tests nothing without a real PostgreSQL.
    await control('POST', '/test/history-sync', kBranch);
    driver = await Driver.start(freshEnv('history-sync'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'history-sync.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  const remoteCount = async (sql) => (await control('POST', '/test/history-sync/count', { ...kBranch, sql })).count;

  it('pushes a chat written in the window to the remote copy, once', async () => {
    const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
    await control('POST', '/test/chat-answers', {
      chunks: sse({ choices: [{ delta: { content: 'Noted.' } }] }, { choices: [{ delta: {}, finish_reason: 'stop' }] }),
    });
    const input = '.chat-screen[data-active="true"] textarea';
    await waitFor(() => session.present(input), { what: 'the chat input', timeoutMs: 30000 });
    await session.typeInto(input, 'remember the blue door');
    await session.press('\uE007');
    await waitFor(
      async () =>
        (await session.run(`return document.querySelector('.chat-screen[data-active="true"]')?.textContent ?? ''`)).includes('Noted.'),
      { what: 'the answer', timeoutMs: 30000 },
    );
    const profileId = (await session.call('profiles_get_active')).id;
    const args = { profileId, projectId: kBranch.project_id, branchId: kBranch.branch_id, databaseName: 'hist', excludedConversationIds: [] };
    const first = await session.call('history_sync_run_now', args);
    assert.ok(first.pushed >= 3, `pushed ${JSON.stringify(first)}`);
    assert.equal(await remoteCount("SELECT count(*) FROM tavro_desktop.messages WHERE content = 'remember the blue door'"), 1);
    assert.equal(await remoteCount("SELECT count(*) FROM tavro_desktop.messages WHERE content = 'Noted.'"), 1);
    // The chat is there once.
    assert.equal(
      await remoteCount(
        "SELECT count(*) FROM tavro_desktop.conversations c WHERE EXISTS (SELECT 1 FROM tavro_desktop.messages m WHERE m.conversation_id = c.id AND m.content = 'remember the blue door')",
      ),
      1,
    );
    assert.equal(await session.call('history_sync_pending_count', { profileId }), 0);
    const second = await session.call('history_sync_run_now', args);
    assert.equal(second.pushed, 0);
  });
});
