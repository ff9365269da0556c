// The coding agent's memory notes in the real window, signed in against the vendor stand-in whose
// hosted databases live on the real PostgreSQL of scripts/with-postgres: the sign-in provisions the
// profile's "claude-agent-prefs" database and starts the interceptor ("Watching …"), a note written
// under the test HOME's ~/.claude/projects/p/memory/ leaves the disk for its row in PostgreSQL, and
// with the switch off a note stays until "Migrate Existing Files" pushes it.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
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
  email: 'nia@notes.test',
  password: 'keep my notes safe',
  user_id: 'user-nia',
  name: 'Nia Notes',
  org_id: 'org-notes',
  org_name: 'Notes',
};
const kSettings = '.slide-panel[data-panel="settings"]';
const note = (name, body) => `---\nname: ${name}\ntype: feedback\ndescription: ${name} in one line\n---\n${body}\n`;

describe('the memory interceptor', () => {
  let env;
  let driver;
  let session;
  let profileId;
  let memoryFolder;

  const appSettings = async () => {
    const stored = (await session.call('get_setting', { store: 'settings.json', key: 'app' })) ?? {};
    return typeof stored === 'string' ? JSON.parse(stored) : stored;
  };
  const rows = async (sql) => {
    const destination = (await appSettings()).claudeMemoryProvisioningByProfile[profileId];
    return (await session.call('claude_memory_run_sql', { profileId, ...destination, query: sql, readOnly: true })).rows;
  };
  const block = (selector) => session.run(`return document.querySelector(arguments[0] + ' ' + arguments[1])?.textContent ?? null`, kSettings, selector);

  before(async () => {
    env = freshEnv('memory-interceptor');
    memoryFolder = path.join(env.HOME, '.claude', 'projects', 'p', 'memory');
    mkdirSync(memoryFolder, { recursive: true });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    profileId = (await session.call('profiles_get_active')).id;
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-settings'))`);
    await waitFor(() => session.present(`${kSettings} .settings-nav`), { what: 'the settings panel', timeoutMs: 30000 });
    await session.click('.settings-nav-item[data-section="indexing"]');
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'memory_interceptor.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('provisions the profile\'s memory database at sign-in and watches the projects', async () => {
    const destination = await waitFor(async () => (await appSettings()).claudeMemoryProvisioningByProfile?.[profileId] ?? null, {
      what: 'the provisioned destination',
      timeoutMs: 90000,
    });
    const model = await control('GET', '/test/tavro-db');
    const project = model.projects.find((entry) => entry.name === 'claude-agent-prefs');
    assert.ok(project, JSON.stringify(model));
    assert.equal(project.owner, kAccount.email, 'made by the signed-in account');
    assert.equal(project.id, destination.projectId);
    assert.equal(destination.databaseName, 'claude_agent_prefs');
    assert.ok(project.branches.some((branch) => branch.id === destination.branchId && branch.databases.includes('claude_agent_prefs')));
    const tables = await rows("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'claude_agent_preference%'");
    assert.equal(Number(tables[0][0]), 2);
    // The block reads the status when the screen opens: open it again once the start is through.
    await waitFor(
      async () => {
        await session.click('.settings-nav-item[data-section="general"]').catch(() => undefined);
        await session.click('.settings-nav-item[data-section="indexing"]');
        return (await block('[data-interceptor-status]'))?.startsWith('Watching ') ?? false;
      },
      { what: '"Watching …"', timeoutMs: 30000 },
    );
  });

  it('moves a note written to disk into its row in PostgreSQL', async () => {
    const file = path.join(memoryFolder, 'tea.md');
    writeFileSync(file, note('Tea', 'Ana drinks jasmine tea.'));
    await waitFor(() => !existsSync(file), { what: 'the note to leave the disk', timeoutMs: 30000 });
    const stored = await rows("SELECT pref_key, content, source_file FROM claude_agent_preferences WHERE project_path = 'p'");
    assert.equal(stored.length, 1, JSON.stringify(stored));
    assert.match(String(stored[0][1]), /Ana drinks jasmine tea\./);
    assert.equal(stored[0][2], 'tea.md');
  });

  it('with the switch off, leaves a note on disk until "Migrate Existing Files" pushes it', async () => {
    await session.click(`${kSettings} [data-setting="claudeMemoryInterceptEnabled"]`);
    await waitFor(async () => (await block('[data-interceptor-status]')) === 'Watcher is stopped.', { what: 'the stopped watcher' });
    const file = path.join(memoryFolder, 'coffee.md');
    writeFileSync(file, note('Coffee', 'Ben takes his coffee black.'));
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(existsSync(file), true);
    const migrate = await session.run(
      `return [...document.querySelectorAll(arguments[0] + ' button')].findIndex((b) => b.textContent.trim() === 'Migrate Existing Files')`,
      kSettings,
    );
    assert.ok(migrate >= 0);
    await session.run(`[...document.querySelectorAll(arguments[0] + ' button')][arguments[1]].click()`, kSettings, migrate);
    await waitFor(async () => (await block('.interceptor-message')) === 'Pushed 1 file to TavroDB and refreshed 1 MEMORY.md index.', {
      what: 'the migration message',
      timeoutMs: 30000,
    });
    assert.equal(existsSync(file), false);
    assert.equal(Number((await rows("SELECT count(*) FROM claude_agent_preferences WHERE project_path = 'p'"))[0][0]), 2);
  });
});
