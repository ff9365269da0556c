// History sync from the page across a relaunch, against the stand-in's hosted databases on the real
// PostgreSQL of scripts/with-postgres: a conversation the user excluded from history sync stays off
// the remote copy when the app starts signed in (the first run waits for the privacy records), its
// rows stay queued; and turning sync on prints the counts of the run that really ran.
import assert from 'node:assert/strict';
import { copyFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
assert.ok(process.env.TAVRO_TEST_PG_PORT, 'run under scripts/with-postgres (scripts/test does)');
const control = standInControl(vendor);

const kAccount = {
  email: 'pia@sync-privacy.test',
  password: 'keep this one home',
  user_id: 'user-pia',
  name: 'Pia Private',
  org_id: 'org-sync-privacy',
  org_name: 'Sync Privacy',
};
const kExcluded = '6f6f6f6f-0000-4000-8000-00000000e0c1';
const kSection = '.slide-panel[data-panel="settings"]';

describe('history sync and the privacy records', () => {
  let env;
  let driver;
  let session;
  let profileId;

  const appSettings = async () => {
    const stored = await session.call('get_setting', { store: 'settings.json', key: 'app' });
    return (typeof stored === 'string' ? JSON.parse(stored) : stored) ?? {};
  };
  const remoteCount = async (sql) => {
    const destination = (await appSettings()).historySyncDestinations[profileId];
    const result = await session.call('claude_memory_run_sql', { profileId, ...destination, query: sql, readOnly: true });
    return Number(result.rows[0][0]);
  };
  // A scheduled run that ended after `since`.
  const runAfter = (since, what) =>
    waitFor(
      async () => {
        const app = await appSettings();
        return typeof app.historySyncLastSyncedAt === 'number' && app.historySyncLastSyncedAt > since ? app.historySyncLastSyncedAt : null;
      },
      { what, timeoutMs: 90000 },
    );
  const launch = async () => {
    session = await driver.session(binary);
    await session.waitForApp();
  };

  before(async () => {
    env = freshEnv('sync-privacy');
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    await launch();
    await session.signIn(kAccount);
    profileId = (await session.call('profiles_get_active')).id;
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'history-sync-privacy.png')).catch(() => {});
    // The app's log says why a run failed; the home goes with the file.
    if (env && artifacts) {
      await copyFile(path.join(env.XDG_STATE_HOME, 'ai.tavro.desktop', 'logs', 'TavroDesktop.log'), path.join(artifacts, 'history-sync-privacy.log')).catch(() => {});
    }
    await session?.close();
    driver?.stop();
  });

  it('keeps an excluded conversation off the remote copy when the app starts signed in', async () => {
    const provisioned = await runAfter(0, 'the first scheduled run');
    // Excluded before it exists, as a conversation the user marked on another day; the reload that
    // lists it starts a run at once.
    await session.call('set_setting', {
      store: 'privacy.json',
      key: 'conversations',
      value: JSON.stringify({ [kExcluded]: { excludeMemory: false, excludeHistorySync: true, privileged: false } }),
    });
    await session.createProjectChat({ id: kExcluded, title: 'Stays home', projectRoot: null });
    await session.call('save_message', {
      id: `${kExcluded}-m0`, conversationId: kExcluded, role: 'user', content: 'only on this device', model: null, timestamp: Date.now(), metadata: null, provider: null,
    });
    // A run while the page knows the exclusion leaves it queued.
    const before = await runAfter(provisioned, 'a run after the message');
    assert.equal(await remoteCount(`SELECT count(*) FROM tavro_desktop.conversations WHERE id = '${kExcluded}'`), 0);

    await session.close();
    await launch();
    // The first runs of the new launch start at the sign-in check, before the chat state is read.
    const first = await runAfter(before, 'the first run of the relaunch');
    await runAfter(first, 'the second run of the relaunch');
    assert.equal(await remoteCount(`SELECT count(*) FROM tavro_desktop.conversations WHERE id = '${kExcluded}'`), 0, 'the conversation stayed home');
    assert.equal(await remoteCount("SELECT count(*) FROM tavro_desktop.messages WHERE content = 'only on this device'"), 0);
    assert.ok((await session.call('history_sync_pending_count', { profileId })) > 0, 'its rows are still queued');
  });

  it('turning sync on shows the counts of the run that ran, never a line of zeros', async () => {
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-settings'))`);
    await waitFor(() => session.present(`${kSection} .settings-nav-item[data-section="sync"]`), { what: 'the Cloud Sync entry', timeoutMs: 30000 });
    await session.click(`${kSection} .settings-nav-item[data-section="sync"]`);
    const toggle = 'input[data-setting="historySyncEnabled"]';
    await waitFor(() => session.present(toggle), { what: 'the Cloud Sync section' });
    await session.click(toggle);
    await waitFor(async () => (await appSettings()).historySyncEnabled === false, { what: 'sync off' });
    // A chat written while sync is off is what the next run pushes.
    await session.createProjectChat({ id: '6f6f6f6f-0000-4000-8000-00000000e0c2', title: 'Goes out', projectRoot: null });
    await session.call('save_message', {
      id: '6f6f6f6f-0000-4000-8000-00000000e0c2-m0', conversationId: '6f6f6f6f-0000-4000-8000-00000000e0c2', role: 'user', content: 'sync me', model: null, timestamp: Date.now(), metadata: null, provider: null,
    });
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-settings'))`);
    await waitFor(() => session.present(`${kSection} .settings-nav-item[data-section="sync"]`), { what: 'the Cloud Sync entry again', timeoutMs: 30000 });
    await session.click(`${kSection} .settings-nav-item[data-section="sync"]`);
    await waitFor(() => session.present(toggle), { what: 'the Cloud Sync section again' });
    // The page logs why a run failed; a failure below shows it.
    await session.run(`window.__syncErrors = []; const logged = console.error; console.error = (...args) => { window.__syncErrors.push(args.map(String).join(' ')); logged(...args); };`);
    await session.click(toggle);
    const message = await waitFor(
      () => session.run(`return document.querySelector('[data-testid="cloud-sync-message"]')?.textContent || null`),
      { what: 'the run summary', timeoutMs: 90000 },
    );
    const pushed = Number(/^Pushed (\d+),/.exec(message)?.[1]);
    const errors = pushed >= 2 ? [] : await session.run('return window.__syncErrors');
    assert.ok(pushed >= 2, `the summary names the run that pushed the new chat: ${message} ${JSON.stringify(errors)}`);
  });
});
