// What Cloud Sync says about itself in the real window, signed in against the vendor stand-in whose
// hosted databases live on the real PostgreSQL of scripts/with-postgres: "Syncing…" and "Created at
// the first sync" while the first run provisions (the new database answers "not ready" for a while),
// an empty wipe field that names its word; then, with the database failing (the cluster refuses
// connections to it and the stand-in's query route answers "not ready"), the failure in a sentence
// and when the scheduled runs try again.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';
import { pageTexts } from './look_kit.mjs';

const execFileAsync = promisify(execFile);
const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
assert.ok(process.env.TAVRO_TEST_PG_PORT, 'run under scripts/with-postgres (scripts/test does)');
const control = standInControl(vendor);

const kAccount = {
  email: 'sol@sync-status.test',
  password: 'tell me why',
  user_id: 'user-sol',
  name: 'Sol Status',
  org_id: 'org-sync-status',
  org_name: 'Sync Status',
};
const kSettings = '.slide-panel[data-panel="settings"]';
const kSyncFailed = 'The last sync did not finish: TavroDB could not be reached or refused it. Check your connection and that you are signed in.';
const kManualFailed = 'Sync failed. Check your connection and that you are signed in, then try again.';

// The test cluster as its administrator.
async function adminSql(sql) {
  const { stdout } = await execFileAsync(
    'psql',
    ['-X', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-h', process.env.TAVRO_TEST_PG_HOST, '-p', process.env.TAVRO_TEST_PG_PORT, '-U', process.env.TAVRO_TEST_PG_USER, '-d', 'postgres', '-c', sql],
    { env: { ...process.env, PGPASSWORD: process.env.TAVRO_TEST_PG_PASSWORD, PGSSLMODE: 'require', PGCONNECT_TIMEOUT: '10' }, timeout: 20000 },
  );
  return stdout.trim();
}

describe('the Cloud Sync status', () => {
  let driver;
  let session;

  const text = (testId) => session.run(`return document.querySelector(arguments[0] + ' [data-testid="' + arguments[1] + '"]')?.textContent ?? null`, kSettings, testId);

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    // The new database answers "database not ready" for its first queries: the first run waits on it.
    await control('POST', '/test/tavro-db', { not_ready: 12 });
    driver = await Driver.start(freshEnv('sync-status'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.click('button[aria-label="Settings"]');
    const entry = `${kSettings} .settings-nav-item[data-section="sync"]`;
    await waitFor(() => session.present(entry), { what: 'the Cloud Sync entry', timeoutMs: 30000 });
    await session.click(entry);
    await waitFor(() => session.present(`${kSettings} [data-testid="cloud-sync"]`), { what: 'the Cloud Sync section' });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'sync_status.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    await adminSql("UPDATE pg_database SET datallowconn = true WHERE datname LIKE 'hist\\_%'").catch(() => {});
    await control('POST', '/test/tavro-db', { not_ready: 0 }).catch(() => {});
  });

  it('says "Syncing…" and "Created at the first sync" while the first run provisions, with the wipe field empty', async () => {
    await waitFor(async () => (await text('cloud-sync-status')) === 'Syncing…', { what: '"Syncing…"', timeoutMs: 20000 });
    assert.equal(await text('cloud-sync-project'), 'Project: Created at the first sync');
    assert.equal(await text('cloud-sync-branch'), 'Branch: Created at the first sync');
    const wipe = await session.run(
      `const field = document.querySelector(arguments[0] + ' [data-testid="cloud-sync-wipe-input"]');
       return { value: field.value, placeholder: field.placeholder, name: field.getAttribute('aria-label') };`,
      kSettings,
    );
    assert.deepEqual(wipe, { value: '', placeholder: '', name: 'Type tavro_desktop_history to confirm the wipe' });
    assert.deepEqual(await pageTexts(session), []);
    await waitFor(async () => (await text('cloud-sync-status'))?.startsWith('Last synced: '), { what: 'the first run', timeoutMs: 90000 });
    assert.doesNotMatch(await text('cloud-sync-project'), /Created at the first sync/);
  });

  it('with the database failing, says the run did not finish and when it tries again', async () => {
    await waitFor(async () => (await text('cloud-sync-status'))?.startsWith('Last synced: '), { what: 'the first run', timeoutMs: 90000 });
    const refused = await adminSql(
      "UPDATE pg_database SET datallowconn = false WHERE datname LIKE 'hist\\_%' RETURNING datname",
    );
    assert.notEqual(refused, '', 'no hosted database on the cluster');
    await adminSql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname LIKE 'hist\\_%'");
    // And the stand-in's query route answers "database not ready" from now on.
    await control('POST', '/test/tavro-db', { not_ready: 100000 });
    await session.click(`${kSettings} [data-testid="cloud-sync-now"]`);
    await waitFor(async () => (await text('cloud-sync-message')) === kManualFailed, { what: 'the manual failure', timeoutMs: 90000 });
    assert.equal(await text('cloud-sync-status'), kSyncFailed);
    // The next scheduled run fails the same way and says when the next one comes.
    const status = await waitFor(
      async () => {
        const shown = await text('cloud-sync-status');
        return shown?.includes('It tries again at') ? shown : null;
      },
      { what: 'the scheduled failure', timeoutMs: 90000 },
    );
    assert.match(status, new RegExp(`^${kSyncFailed.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} It tries again at \\d{1,2}:\\d{2}( ?[AP]M)?\\.$`));
    assert.deepEqual(await pageTexts(session), []);
  });
});
